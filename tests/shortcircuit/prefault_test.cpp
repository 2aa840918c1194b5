#include "shortcircuit/prefault.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "shortcircuit/sequence_solve.hpp"
#include "support/elements.hpp"
#include "support/networks.hpp"

namespace tarvolt::shortcircuit {
namespace {

using Complex = std::complex<double>;
using core::Value;
using network::DipoleIndex;
using network::Network;

constexpr double E = 12701.705922171768;  // 1.1 · 20 kV / √3
const Complex T30 = std::polar(1.0, std::numbers::pi / 6);

// The positive-sequence solve of a network from its factory, and the state before a fault at port `fault`.
Prefault stateBefore(const NetworkFactory& build, std::int64_t fault) {
    PositiveExtras extras{.E = E, .converters = {}, .prefault = std::nullopt, .transposed = std::nullopt};
    (void)solve_sequence(build, SequenceSettings{}, 1, 1, fault, 50.0, [](std::string) {}, nullptr, nullptr, {},
                         nullptr, nullptr, &extras);
    return *extras.prefault;
}

// The square A–B–D–C–A of lines 1 + j2 Ω whose side B → D is a 30° shifter (0.3 + j3 Ω, its ratio at B's side);
// where `closes`, the side A → C is one too (1 + j2 Ω, at A's side), so that both ways from A to D pass one shifter
// and the loop's ratios multiply to 1. An infeed Q (0.5 + j5 Ω) at A, or inverters at A and D where `island`; a
// load at D, and a second infeed G (0.2 + j2 Ω) there where `infeedAtD`. Elements in this order; element k has ports
// 2k + 1 and 2k + 2, Q's portOut (port 2) on A, but where `swapped` LAB's and LAC's ports at A exchange their Ids
// (LAB's 5, LAC's 3).
//
//   A ──[LAB]── B ──[TBD: 30°]── D
//   └───[LAC]── C ──[LCD]────────┤
//  [Q]                      [LD] ([PV] or [G])
struct SquareOptions {
    bool closes = false;
    bool island = false;
    bool infeedAtD = false;
    bool swapped = false;
};
enum Square : std::size_t { Q, LAB, LAC, TBD, LCD, LD, PV, G = PV };

NetworkFactory square(SquareOptions o) {
    return [o] {
        auto net = std::make_unique<Network>();
        net->setUbase(20.0);
        testing::Wiring w(*net);
        // From the neutral to `bus`: an inverter of Isk where `island`, else an infeed of Rd + jXd.
        const auto source = [&](const char* name, const char* bus, double Isk, double Rd, double Xd) {
            const DipoleIndex d =
                w.place(network::addPVbus(*net, Value(1.0), {}, Value(20.0), {}, {}, {}, {}, Value(name)), "N", bus);
            auto& extra = net->dipole(d).extra();
            if (o.island) {
                extra.set("scModel", Value("inverter"));
                extra.set("Isk", Value(Isk));
            } else {
                extra.set("Rd", Value(Rd));
                extra.set("Xd", Value(Xd));
            }
        };
        source("Q", "A", 100.0, 0.5, 5.0);
        const DipoleIndex lab = w.place(testing::addZ(*net, {1.0, 2.0}), "A", "B");
        const DipoleIndex lac = w.place(testing::addZ(*net, {1.0, 2.0}), "A", "C");
        if (o.closes) testing::setRatio(net->dipole(lac), 1.0, 30.0);
        testing::setRatio(net->dipole(w.place(testing::addZ(*net, {0.3, 3.0}), "B", "D")), 1.0, 30.0);
        (void)w.place(testing::addZ(*net, {1.0, 2.0}), "C", "D");
        (void)w.place(network::addPQbus(*net, Value(1.0), Value(0.5)), "D", "N");
        if (o.island || o.infeedAtD) source("PV", "D", 150.0, 0.2, 2.0);
        if (o.swapped) {
            net->port(network::portInIndex(lab)).setId(Value(5));
            net->port(network::portInIndex(lac)).setId(Value(3));
        }
        testing::numberElements(*net);
        w.neutralAt("N");
        net->findNodes();
        return net;
    };
}

// Port of element k's portIn (1) or portOut (2).
std::int64_t port(std::size_t k, int which) { return static_cast<std::int64_t>(2 * k) + which; }

// Seen from A, the loop is a branch of ratio t = e^(j30°) from A back to A, of 3.3 + j9 Ω: at E it carries
// E·|1 − 1/t| / |3.3 + j9| = 12701.705922 · 0.517638 / 9.585927 = 685.889499 A round the loop, and draws
// E·|1 − 1/t|² / |3.3 + j9| = E · (2 − √3) / 9.585927 = 355.042530 A from A, which Q gives.
TEST(Prefault, LoopWhoseRatiosDoNotCloseCarriesItsCirculatingCurrent) {
    const Prefault state = stateBefore(square({}), 2);
    ASSERT_FALSE(state.current.empty());
    for (const std::size_t k : {LAB, LAC, TBD, LCD}) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(std::abs(state.current[k]), 685.889499, 1e-6);  // six decimals of the hand figures
    }
    EXPECT_NEAR(std::abs(state.current[Q]), 355.042530, 1e-6);
    EXPECT_LT(std::abs(state.byPort.at(port(Q, 2)) - E), 1e-12 * E);  // the fault's bus at E: a few roundings
    EXPECT_EQ(state.byPort.at(port(Q, 1)), Complex{});                // the neutral
    // Ohm along the loop; Kirchhoff at B (LAB in, TBD out through its ratio: I / conj t at B's side), C and D.
    const std::vector<Complex> Z{{}, {1.0, 2.0}, {1.0, 2.0}, {0.3, 3.0}, {1.0, 2.0}};
    for (const std::size_t k : {LAB, LAC, TBD, LCD}) {
        EXPECT_LT(std::abs(state.voltage[k] - Z[k] * state.current[k]), 1e-9 * E);  // rounding
    }
    EXPECT_LT(std::abs(state.current[LAB] - state.current[TBD] / std::conj(T30)), 1e-9 * 685.9);  // rounding
    EXPECT_LT(std::abs(state.current[LAC] - state.current[LCD]), 1e-9 * 685.9);
    EXPECT_LT(std::abs(state.current[TBD] + state.current[LCD] - state.current[LD]), 1e-9 * 685.9);
    EXPECT_EQ(state.current[LD], Complex{});  // open in the positive sequence
}

// Both ways from A to D pass one 30° shifter: every bus stands at E carried across them (B at E, C and D at
// E·e^(−j30°)), and nothing flows.
TEST(Prefault, LoopWhoseRatiosCloseStandsAtTheWalksVoltagesWithoutCurrent) {
    const Prefault state = stateBefore(square({.closes = true}), 2);
    EXPECT_TRUE(state.current.empty());
    EXPECT_EQ(state.byPort.at(port(Q, 2)), Complex(E, 0.0));
    EXPECT_LT(std::abs(state.byPort.at(port(LAB, 2)) - E), 1e-12 * E);  // rounding
    for (const std::int64_t p : {port(LAC, 2), port(LCD, 1), port(TBD, 2), port(LD, 1)}) {
        SCOPED_TRACE(p);
        EXPECT_LT(std::abs(state.byPort.at(p) - E / T30), 1e-12 * E);
    }
    for (const std::size_t k : {LAB, LAC, TBD, LCD}) EXPECT_LT(std::abs(state.voltage[k]), 1e-12 * E);
    EXPECT_LT(std::abs(state.voltage[LD] - E / T30), 1e-12 * E);
}

// An island of inverters has no e.m.f. that could give what its loop draws from the fault's bus A: the loop carries
// the current of A's series state, which the fault's bus gives, and the inverters nothing. With A at E the loop
// carries I = E·(1 − t) / (3.3 + j9) out of A through LAB (685.889499 A, as above) and conj(t)·I back through LCD and
// LAC, so that C stands at E + (1 + j2)·conj(t)·I = 12141.379627 − j1427.675197 V (|12225.029886|) and D at
// E + 2·(1 + j2)·conj(t)·I = 11581.053332 − j2855.350394 V (|11927.859077|), whichever way round the loop its ports
// are numbered; A gives |I − conj(t)·I| = 355.042530 A.
TEST(Prefault, IslandOfInvertersCarriesItsSeriesStateFromTheFaultsBus) {
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "LAB's and LAC's ports at A swapped" : "as numbered");
        const Prefault state = stateBefore(square({.island = true, .swapped = swapped}), 2);
        ASSERT_FALSE(state.current.empty());
        for (const std::size_t k : {LAB, LAC, TBD, LCD}) {
            SCOPED_TRACE(k);
            EXPECT_NEAR(std::abs(state.current[k]), 685.889499, 1e-6);  // six decimals of the hand figures
        }
        EXPECT_NEAR(std::abs(state.current[LAB] + state.current[LAC]), 355.042530, 1e-6);
        EXPECT_EQ(state.current[Q], Complex{});
        EXPECT_EQ(state.current[PV], Complex{});
        EXPECT_LT(std::abs(state.byPort.at(port(PV, 2)) - Complex(11581.053332, -2855.350394)), 1e-6);
        EXPECT_LT(std::abs(state.byPort.at(port(LCD, 1)) - Complex(12141.379627, -1427.675197)), 1e-6);
    }
}

// With a second infeed G at D the square's state before the fault is the same whichever of LAB and LAC has the
// lower port Id at A (every element's voltage and current, to rounding); every line keeps U = Z·I, and every bus,
// A included, Kirchhoff's law: Q and G, their e.m.f.s at the series network's voltages, give what the loop draws.
TEST(Prefault, LoopWhoseRatiosDoNotCloseIsTheSameWhicheverWayItsPortsAreNumbered) {
    std::vector<Prefault> states;
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "LAB's and LAC's ports at A swapped" : "as numbered");
        const NetworkFactory build = square({.infeedAtD = true, .swapped = swapped});
        const std::unique_ptr<Network> net = build();
        const Prefault& state = states.emplace_back(stateBefore(build, 2));
        ASSERT_EQ(state.current.size(), net->size());
        for (const std::size_t k : {LAB, LAC, TBD, LCD}) {
            SCOPED_TRACE(k);
            const network::Dipole& line = net->networkComponents()[k];
            EXPECT_GT(std::abs(state.current[k]), 100.0);
            EXPECT_LT(std::abs(state.voltage[k] - line.Z() * state.current[k]), 1e-9 * E);  // rounding
        }
        EXPECT_GT(std::abs(state.current[Q]), 10.0);
        EXPECT_GT(std::abs(state.current[G]), 10.0);
        // Each element's current runs through its impedance, at its portOut's side; at its portIn's side, behind
        // its own ratio t, it is I / conj(t).
        std::vector<Complex> into(static_cast<std::size_t>(net->numNodes()));
        for (std::size_t k = 0; k < net->size(); ++k) {
            const network::Dipole& d = net->networkComponents()[k];
            into[static_cast<std::size_t>(*d.portOut().numNode())] += state.current[k];
            into[static_cast<std::size_t>(*d.portIn().numNode())] -=
                state.current[k] / std::conj(network::dipole_ratio(d));
        }
        for (std::size_t node = 1; node < into.size(); ++node) {
            SCOPED_TRACE(node);
            EXPECT_LT(std::abs(into[node]), 1e-9 * 1000.0);  // rounding of currents of some hundred amperes
        }
    }
    for (std::size_t k = 0; k < states[0].voltage.size(); ++k) {
        SCOPED_TRACE(k);
        // The two numberings walk the network in another order and solve the same system: rounding, relative to
        // each value (to 1 V or 1 A where the value is nought but for rounding).
        const auto near = [](Complex a, Complex b) { return std::abs(a - b) <= 1e-9 * std::max(std::abs(a), 1.0); };
        EXPECT_PRED2(near, states[0].voltage[k], states[1].voltage[k]);
        EXPECT_PRED2(near, states[0].current[k], states[1].current[k]);
    }
}

// A voltage source S behind its transformer T (tapRatio 2 at S's side) in one chain from the neutral to B, which
// the numbering reads from the neutral: without current the point between them stands at 2·E, and S holds it all.
//
//   A ──[1 + j2 Ω]── B ──[T: 0.1 + j1 Ω, 2 at X's side]── X ──[S]── N
TEST(Prefault, SourceBehindItsTransformerHoldsTheRatiosVoltage) {
    for (const bool fromNeutral : {true, false}) {
        SCOPED_TRACE(fromNeutral);
        const NetworkFactory build = [fromNeutral] {
            auto net = std::make_unique<Network>();
            net->setUbase(20.0);
            testing::Wiring w(*net);
            const DipoleIndex q = w.place(network::addSlackBus(*net, Value(20.0)), "N", "A");
            net->dipole(q).extra().set("Xd", Value(5.0));
            (void)w.place(testing::addZ(*net, {1.0, 2.0}), "A", "B");
            const DipoleIndex s = network::addACvoltageSource(*net, Value(1000.0), Value(50.0), Value(0.0));
            fromNeutral ? w.place(s, "N", "X") : w.place(s, "X", "N");
            testing::setRatio(net->dipole(w.place(testing::addZ(*net, {0.1, 1.0}), "X", "B")), 2.0);
            testing::numberElements(*net);
            w.neutralAt("N");
            net->findNodes();
            return net;
        };
        const Prefault state = stateBefore(build, 2);
        EXPECT_TRUE(state.current.empty());
        EXPECT_LT(std::abs(state.byPort.at(port(3, 1)) - 2.0 * E), 1e-12 * E);  // T's portIn: rounding
        EXPECT_LT(std::abs(state.byPort.at(port(2, fromNeutral ? 2 : 1)) - 2.0 * E), 1e-12 * E);
        EXPECT_LT(std::abs(state.voltage[3]), 1e-12 * E);
        EXPECT_LT(std::abs(state.voltage[2] - (fromNeutral ? -2.0 : 2.0) * E), 1e-12 * E);
    }
}

}  // namespace
}  // namespace tarvolt::shortcircuit
