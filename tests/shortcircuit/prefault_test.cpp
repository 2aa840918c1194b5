#include "shortcircuit/prefault.hpp"

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
// load at D. Elements in this order; element k has ports 2k + 1 and 2k + 2, Q's portOut (port 2) on A.
//
//   A ──[LAB]── B ──[TBD: 30°]── D
//   └───[LAC]── C ──[LCD]────────┤
//  [Q]                         [LD]
enum Square : std::size_t { Q, LAB, LAC, TBD, LCD, LD, PV };

NetworkFactory square(bool closes, bool island = false) {
    return [closes, island] {
        auto net = std::make_unique<Network>();
        net->setUbase(20.0);
        testing::Wiring w(*net);
        const DipoleIndex q = w.place(network::addPVbus(*net, Value(1.0), {}, Value(20.0), {}, {}, {}, {}, Value("Q")),
                                      "N", "A");
        if (island) {
            net->dipole(q).extra().set("scModel", Value("inverter"));
            net->dipole(q).extra().set("Isk", Value(100.0));
        } else {
            net->dipole(q).extra().set("Rd", Value(0.5));
            net->dipole(q).extra().set("Xd", Value(5.0));
        }
        (void)w.place(testing::addZ(*net, {1.0, 2.0}), "A", "B");
        const DipoleIndex lac = w.place(testing::addZ(*net, {1.0, 2.0}), "A", "C");
        if (closes) testing::setRatio(net->dipole(lac), 1.0, 30.0);
        testing::setRatio(net->dipole(w.place(testing::addZ(*net, {0.3, 3.0}), "B", "D")), 1.0, 30.0);
        (void)w.place(testing::addZ(*net, {1.0, 2.0}), "C", "D");
        (void)w.place(network::addPQbus(*net, Value(1.0), Value(0.5)), "D", "N");
        if (island) {
            const DipoleIndex pv =
                w.place(network::addPVbus(*net, Value(1.0), {}, Value(20.0), {}, {}, {}, {}, Value("PV")), "N", "D");
            net->dipole(pv).extra().set("scModel", Value("inverter"));
            net->dipole(pv).extra().set("Isk", Value(150.0));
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
    const Prefault state = stateBefore(square(false), 2);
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
    const Prefault state = stateBefore(square(true), 2);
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

// An island of inverters has no e.m.f. behind an impedance to hold a circulation: its buses keep the walk's
// voltages, D at E·e^(−j30°) through B (A's branches go in the order of their ports there: LAB's 3 before LAC's 5).
TEST(Prefault, IslandOfInvertersKeepsTheWalksVoltages) {
    const Prefault state = stateBefore(square(false, true), 2);
    EXPECT_TRUE(state.current.empty());
    EXPECT_LT(std::abs(state.byPort.at(port(PV, 2)) - E / T30), 1e-12 * E);  // rounding
    EXPECT_LT(std::abs(state.byPort.at(port(LCD, 1)) - E), 1e-12 * E);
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
