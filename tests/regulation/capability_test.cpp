// Generator reactive capability: the limits of each mode, the excitation, which generators have limits,
// and the switching loop between voltage control and fixed reactive power.
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "regulation/two_bus.hpp"
#include "support/expect_error.hpp"

#include "core/errors.hpp"
#include "core/value.hpp"
#include "loadflow/load_flow.hpp"
#include "network/network.hpp"
#include "regulation/capability.hpp"

namespace tarvolt::regulation::capability {
namespace {

using core::Value;
using network::DipoleIndex;
using network::Network;
using testing::expectError;
using testing::tagOf;
using testing::TwoBus;
using testing::twoBus;
constexpr double INF = std::numeric_limits<double>::infinity();

DipoleIndex addGenerator(TwoBus& tb, std::vector<std::pair<const char*, Value>> settings, double pgen = 0.0,
                         const char* name = "G3") {
    const DipoleIndex d = network::addPVbus(*tb.net, Value(pgen), Value(0.0), Value(10.0), {}, {}, {}, {}, Value(name));
    tb.net->dipole(d).setId(Value(7));
    for (const auto& [key, value] : settings) tb.net->dipole(d).extra().set(key, value);
    (void)tb.wiring.place(d, "B", "N");
    return d;
}

TEST(CapabilityCurve, LimitsOfTheRoundRotorMachine) {
    // Sn 100 MVA with the default reactance 1.8, excitation ceiling 2.5 and under-excitation line 0.4.
    struct Case {
        double pgen, v, qmin, qmax;
    };
    const Case cases[] = {{0.0, 1.0, -40.0, 83.333},   {80.0, 1.0, -40.0, 57.979}, {-80.0, 1.0, -40.0, 57.979},
                          {80.0, 0.95, -36.1, 51.235}, {120.0, 1.0, 0.0, 0.0},     {150.0, 1.0, 0.0, -55.556}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pgen);
        auto tb = twoBus(0.1, 0.0, 0.0);
        const DipoleIndex d = addGenerator(tb, {{"qlimMode", Value("curve")}, {"Sn", Value(100.0)}}, c.pgen);
        const Capability cap(*tb.net, d, 10.0, nullptr);
        const auto [qmin, qmax] = cap.limits(*tb.net, c.v);
        EXPECT_NEAR(qmin, c.qmin, 5e-4);  // the table is rounded to 3 decimals
        EXPECT_NEAR(qmax, c.qmax, 5e-4);
    }
}

// A rating or an excitation ceiling without limit (+inf). Per unit on an unlimited rating the active power
// is 0, so qs = v and, with the defaults, qf = (2.5·v − v²)/1.8 > 0: each limit is as far as the sign of
// its per-unit value goes, and a per-unit limit of 0 is 0 Mvar on any rating (not inf·0).
TEST(CapabilityCurve, RatingOrExcitationWithoutLimit) {
    struct Case {
        const char* label;
        double sn, efdmax, uel, pgen, v, qmin, qmax;
    };
    const Case cases[] = {
        // qs = √(1 − 0.8²) = 0.6 with no field limit: Qmax 60; Qmin max(−0.6, −0.4)·100.
        {"no excitation ceiling", 100.0, INF, 0.4, 80.0, 1.0, -40.0, 60.0},
        {"no excitation ceiling at 0 pu", 100.0, INF, 0.4, 80.0, 0.0, 0.0, 0.0},
        // Without the under-excitation line the stator circle alone bounds the absorbed power.
        {"no ceiling, no under-excitation limit", 100.0, INF, INF, 80.0, 1.0, -60.0, 60.0},
        {"no under-excitation limit at 0 pu", 100.0, 2.5, INF, 80.0, 0.0, 0.0, 0.0},
        {"no rating", INF, 2.5, 0.4, 80.0, 1.0, -INF, INF},
        {"no rating, no under-excitation line", INF, 2.5, 0.0, 80.0, 1.0, 0.0, INF},
        {"no rating at 0 pu", INF, 2.5, 0.4, 80.0, 0.0, 0.0, 0.0},
        {"neither at 0 pu", INF, INF, 0.4, 80.0, 0.0, 0.0, 0.0},
        // qf = (0.9 − 1)/1.8 < 0 pu: the machine would take up reactive power without end.
        {"no rating, ceiling under the voltage", INF, 0.9, 0.4, 80.0, 1.0, -INF, -INF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto tb = twoBus(0.1, 0.0, 0.0);
        const DipoleIndex d = addGenerator(
            tb, {{"qlimMode", Value("curve")}, {"Sn", Value(c.sn)}, {"Efdmax", Value(c.efdmax)}, {"uel", Value(c.uel)}},
            c.pgen);
        const auto [qmin, qmax] = Capability(*tb.net, d, 10.0, nullptr).limits(*tb.net, c.v);
        // Rounding of the square roots; an infinite limit is itself.
        for (const auto& [got, expected] : {std::make_pair(qmin, c.qmin), std::make_pair(qmax, c.qmax)}) {
            if (std::isinf(expected)) {
                EXPECT_EQ(got, expected);
            } else {
                EXPECT_NEAR(got, expected, 1e-12);
            }
        }
    }
}

TEST(CapabilityCurve, ExcitationFromThePhasorDiagram) {
    struct Case {
        const char* label;
        double pgen, qgen, sn, xd, vKv, efd;
    };
    const Case cases[] = {
        // |v + j·xd·conj(s/v)| = √((1 + 1.8·0.3)² + (1.8·0.8)²)
        {"80 + j30 on 100 MVA", 80.0, 30.0, 100.0, 1.8, 10.0, std::sqrt(1.54 * 1.54 + 1.44 * 1.44)},
        {"no reactance", 80.0, 30.0, 100.0, 0.0, 10.0, 1.0},
        {"no rating", 80.0, 30.0, 0.0, 1.8, 10.0, NAN},
        {"rating without limit: no current", 80.0, 30.0, INF, 1.8, 10.0, 1.0},
        {"no voltage", 80.0, 30.0, 100.0, 1.8, 0.0, NAN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto tb = twoBus(0.1, 0.0, 0.0);
        const DipoleIndex d =
            addGenerator(tb, {{"qlimMode", Value("fixed")}, {"Sn", Value(c.sn)}, {"Xdsync", Value(c.xd)}}, c.pgen);
        tb.net->dipole(d).setQgen(Value(c.qgen));
        tb.net->dipole(d).setV(Value(c.vKv));
        const Capability cap(*tb.net, d, 10.0, nullptr);
        if (std::isnan(c.efd)) {
            EXPECT_TRUE(std::isnan(cap.efd(*tb.net)));
        } else {
            EXPECT_NEAR(cap.efd(*tb.net), c.efd, 1e-12);
        }
    }
    EXPECT_NEAR(std::sqrt(1.54 * 1.54 + 1.44 * 1.44), 2.10836, 1e-5);
}

TEST(CapabilityLimits, FixedValuesUnchangedAndDoublyFedFromTheMachine) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    const DipoleIndex open = addGenerator(tb, {{"qlimMode", Value("fixed")}});
    const DipoleIndex inverted =
        addGenerator(tb, {{"qlimMode", Value("FIXED")}, {"Qmin", Value(5.0)}, {"Qmax", Value(-5.0)}});
    EXPECT_EQ(Capability(*tb.net, open, 10.0, nullptr).limits(*tb.net, 0.5), std::make_pair(-INF, INF));
    EXPECT_EQ(Capability(*tb.net, inverted, 10.0, nullptr).limits(*tb.net), std::make_pair(5.0, -5.0));

    const DipoleIndex dfig = addGenerator(tb, {{"qlimMode", Value("dfig")}, {"Sn", Value(0.0)}});
    const DfigLimits stub = [](const network::Dipole&, double vPu) { return std::make_pair(-10.0 * vPu, 20.0 * vPu); };
    EXPECT_EQ(Capability(*tb.net, dfig, 10.0, stub).limits(*tb.net, 0.5), std::make_pair(-5.0, 10.0));
    expectError<core::ServerError>([&] { (void)Capability(*tb.net, dfig, 10.0, nullptr); },
                                   "générateur G3 : limites de réactif d'une machine asynchrone à double "
                                   "alimentation non disponibles");
}

TEST(CapabilityRecord, CurveWithoutRatingIsAMalformedRequest) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    const DipoleIndex d = addGenerator(tb, {{"qlimMode", Value("curve")}});
    expectError<core::ValueError>([&] { (void)collect(*tb.net); },
                                  "générateur G3 : courbe de capacité sans puissance nominale Sn");
    tb.net->dipole(d).setName(Value(""));
    tb.net->dipole(d).extra().set("qlimMode", Value("fixed"));
    EXPECT_EQ(collect(*tb.net).at(0).name, "G7");
    tb.net->setUbase(0.0);
    EXPECT_EQ(collect(*tb.net).at(0).v(*tb.net), 1.0);
}

TEST(CapabilityCollect, GeneratorsWithALimitModeAndNoCompensatorRole) {
    struct Case {
        const char* type;
        std::optional<const char*> mode;
        const char* derType;
        bool selected;
    };
    const Case cases[] = {
        {"PVbus", "Curve", "", true},     {"SlackBus", "FIXED", "", true},      {"PVbus", "none", "", false},
        {"PVbus", "limits", "", false},   {"PVbus", std::nullopt, "", false},   {"PQbus", "fixed", "", false},
        {"PVbus", "fixed", "svc", false}, {"PVbus", "fixed", "STATCOM", false}, {"PVbus", " fixed", "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + c.mode.value_or("-") + c.derType);
        Network net;
        network::Dipole& d = net.dipole(net.addDipole(std::string(c.type)));
        if (c.mode) d.extra().set("qlimMode", Value(*c.mode));
        d.extra().set("derType", Value(c.derType));
        d.extra().set("Sn", Value(100.0));
        EXPECT_EQ(collect(net).size(), c.selected ? 1U : 0U);
    }
}

TEST(CapabilityCollect, SetPointsTakenBeforeTheChainWin) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    const DipoleIndex d = addGenerator(tb, {{"qlimMode", Value("fixed")}});
    const std::vector<double> points = set_points(*tb.net);
    tb.net->dipole(d).setV(Value(9.73));  // as a held generator is left after a pass
    EXPECT_EQ(collect(*tb.net).at(0).vset, 9.73);
    EXPECT_EQ(collect(*tb.net, Options{.set_points = points}).at(0).vset, 10.0);
}

// ---- the loop, around a scripted inner load flow ---------------------------------------------------

// The inner load flow writes what `script` gives for the generator's present kind: (V in pu, Qgen) while
// it is a PV bus, V alone while it is held.
struct Script {
    std::function<std::pair<double, double>(int pass)> asPv;
    std::function<double(int pass)> heldV;
    bool converges = true;
};

struct LoopRun {
    int result = 0;
    int calls = 0;
    std::vector<std::string> kinds;  // element kind seen at each call
};

LoopRun runLoop(Network& net, DipoleIndex g, const Script& script, const Options& options = {}) {
    LoopRun run;
    run.result = solve_load_flow(
        net, nullptr, 1e-6,
        [&](Network& n, loadflow::LoadFlowSolver, double) {
            network::Dipole& d = n.dipole(g);
            run.kinds.push_back(d.type().value_or(""));
            if (d.type() == "PVbus") {
                const auto [v, q] = script.asPv(run.calls);
                d.setV(Value(v * 10.0));
                d.setQgen(Value(q));
            } else {
                d.setV(Value(script.heldV(run.calls) * 10.0));
            }
            n.setConverged(script.converges);
            return 100 + run.calls++;
        },
        options);
    return run;
}

TEST(CapabilityLoop, NoLimitedGeneratorCallsInnerOnce) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    const DipoleIndex g = addGenerator(tb, {});
    const LoopRun run = runLoop(*tb.net, g, {.asPv = [](int) { return std::make_pair(1.0, 50.0); }, .heldV = {}});
    EXPECT_EQ(run.calls, 1);
    EXPECT_EQ(run.result, 100);
    EXPECT_FALSE(std::as_const(*tb.net).dipole(g).out_tags().has_value());
}

TEST(CapabilityLoop, HeldAtTheUpperLimitWithItsWarningAndDeliveredCurrent) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    const DipoleIndex g = addGenerator(tb, {{"qlimMode", Value("fixed")}, {"Qmax", Value(57.979124)}}, 80.0);
    tb.net->dipole(g).setV(Value(10.2));
    const LoopRun run = runLoop(
        *tb.net, g, {.asPv = [](int) { return std::make_pair(1.02, 70.0); }, .heldV = [](int) { return 0.981; }});
    EXPECT_EQ(run.calls, 2);
    EXPECT_EQ(run.result, 101);
    EXPECT_EQ(run.kinds, (std::vector<std::string>{"PVbus", "PQbus"}));
    const network::Dipole& d = tb.net->dipole(g);
    EXPECT_EQ(d.type(), "PVbus");
    EXPECT_EQ(d.Qgen(), 57.979124);
    EXPECT_EQ(tagOf(d, "gen-limit"), 1.0);
    EXPECT_EQ(tagOf(d, "gen-qmax"), 57.979124);
    EXPECT_EQ(tagOf(d, "gen-qmin"), -1e9);
    EXPECT_TRUE(std::isnan(tagOf(d, "gen-efd")));  // no Sn
    // S = √3·U·conj(I) with U = 9.81 kV at angle 0.
    const std::complex<double> expected =
        std::conj(std::complex<double>(80.0, 57.979124) * 1e6 / (std::sqrt(3.0) * 9810.0));
    EXPECT_NEAR(std::abs(d.I() - expected), 0.0, 1e-9);
    EXPECT_EQ(tb.net->warnings(), std::vector<std::string>{"G3 : réactif en butée haute (57.979 Mvar) : tension "
                                                           "0.981 pu au lieu de 1.020 pu"});
}

TEST(CapabilityLoop, ExactlyAtTheMarginStaysRegulating) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    const DipoleIndex g = addGenerator(tb, {{"qlimMode", Value("fixed")}, {"Qmax", Value(5.0)}});
    const LoopRun run = runLoop(*tb.net, g, {.asPv = [](int) { return std::make_pair(1.0, 5.0 + 1e-6); }, .heldV = {}});
    EXPECT_EQ(run.calls, 1);
    EXPECT_EQ(tagOf(tb.net->dipole(g), "gen-limit"), 0.0);
    EXPECT_EQ(tagOf(tb.net->dipole(g), "gen-qmax"), 5.0);
    EXPECT_TRUE(tb.net->warnings().empty());
}

TEST(CapabilityLoop, HeldLowThenReleasedWhenTheVoltageFallsBelowItsSetPoint) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    const DipoleIndex g = addGenerator(tb, {{"qlimMode", Value("fixed")}, {"Qmin", Value(-6.0)}});
    const LoopRun run = runLoop(*tb.net, g,
                                {.asPv = [](int pass) { return std::make_pair(1.0, pass == 0 ? -8.0 : -4.0); },
                                 .heldV = [](int) { return 0.99; }});
    EXPECT_EQ(run.kinds, (std::vector<std::string>{"PVbus", "PQbus", "PVbus"}));
    EXPECT_EQ(tagOf(tb.net->dipole(g), "gen-limit"), 0.0);
    EXPECT_TRUE(tb.net->warnings().empty());
}

// Curve at 150 MW on 100 MVA: Qmin 0 above Qmax −55.556 Mvar. Both tests hold; the upper one is made first.
TEST(CapabilityLoop, InvertedRangeHoldsAtTheUpperValue) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    const DipoleIndex g = addGenerator(tb, {{"qlimMode", Value("curve")}, {"Sn", Value(100.0)}}, 150.0);
    const LoopRun run =
        runLoop(*tb.net, g, {.asPv = [](int) { return std::make_pair(1.0, -10.0); }, .heldV = [](int) { return 1.0; }});
    EXPECT_EQ(tagOf(tb.net->dipole(g), "gen-limit"), 1.0);
    EXPECT_NEAR(tb.net->dipole(g).Qgen(), -55.556, 5e-4);
    EXPECT_EQ(run.calls, 2);
}

TEST(CapabilityLoop, DoublyFedWithoutFeasiblePointIsHeldAtZero) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    const DipoleIndex g = addGenerator(tb, {{"qlimMode", Value("dfig")}});
    const DfigLimits none = [](const network::Dipole&, double) { return std::make_pair(0.0, 0.0); };
    (void)runLoop(*tb.net, g,
                  {.asPv = [](int) { return std::make_pair(1.0, 2e-6); }, .heldV = [](int) { return 0.99; }},
                  Options{.dfig_limits = none, .set_points = {}});
    EXPECT_EQ(tagOf(tb.net->dipole(g), "gen-limit"), 1.0);
    EXPECT_EQ(tb.net->dipole(g).Qgen(), 0.0);
}

// The slack S at 1.0 pu outside its range: the warning shows each end, an end without limit as such and a
// limit of 0 as 0. On a curve on a rating without limit the active power is 0 pu of it: the stator circle
// gives ±1 pu, the field limit (Efdmax − 1)/1.8 pu and the under-excitation line −uel pu, each times +inf
// unless 0: Efdmax 2.5 and uel 0 give [−0 ; +inf]; Efdmax 0.9 gives an upper limit of −inf, which a machine
// above its excitation ceiling would have to absorb without end.
TEST(CapabilityLoop, SlackOutsideItsRangeShowsEachEnd) {
    struct Case {
        const char* label;
        std::vector<std::pair<const char*, Value>> settings;
        double qgen;  // Mvar
        std::string range;
    };
    const Case cases[] = {
        {"finite", {{"qlimMode", Value("fixed")}, {"Qmin", Value(-5.0)}, {"Qmax", Value(10.0)}}, 12.0,
         "[-5.000 ; 10.000]"},
        {"no upper limit", {{"qlimMode", Value("fixed")}, {"Qmin", Value(0.0)}}, -19.519, "[0.000 ; sans limite]"},
        {"no lower limit", {{"qlimMode", Value("fixed")}, {"Qmax", Value(10.0)}}, 12.0, "[sans limite ; 10.000]"},
        // On 100 MVA: qs 1 pu, qf (2.5 − 1)/1.8 = 0.833333 pu, and −0 pu without the line.
        {"curve on 100 MVA, no under-excitation line",
         {{"qlimMode", Value("curve")}, {"Sn", Value(100.0)}, {"uel", Value(0.0)}}, -19.519, "[0.000 ; 83.333]"},
        {"curve on no rating, no under-excitation line",
         {{"qlimMode", Value("curve")}, {"Sn", Value(INF)}, {"uel", Value(0.0)}}, -19.519, "[0.000 ; sans limite]"},
        {"curve on no rating, ceiling under the voltage",
         {{"qlimMode", Value("curve")}, {"Sn", Value(INF)}, {"Efdmax", Value(0.9)}}, 3.0,
         "[sans limite ; infinie en absorption]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto tb = twoBus(0.1, 0.0, 0.0);
        for (const auto& [key, value] : c.settings) tb.net->dipole(tb.slack).extra().set(key, value);
        (void)solve_load_flow(*tb.net, nullptr, 1e-6, [&](Network& n, loadflow::LoadFlowSolver, double) {
            n.dipole(tb.slack).setV(Value(10.0));
            n.dipole(tb.slack).setQgen(Value(c.qgen));
            n.setConverged(true);
            return 0;
        });
        EXPECT_EQ(tb.net->warnings(),
                  std::vector<std::string>{fmt::format(
                      "S (balancier) : réactif {:.3f} Mvar hors de sa courbe de capacité {} Mvar", c.qgen, c.range)});
    }
}

// A held value that follows its voltage-dependent limit: each move of more than 1e-7 Mvar is another pass,
// until a state comes back; 9.9000001 and 9.9 are one state once rounded to 6 decimals.
TEST(CapabilityLoop, MovingLimitStopsOnARepeatedState) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    const DipoleIndex g = addGenerator(tb, {{"qlimMode", Value("dfig")}});
    const DfigLimits rising = [](const network::Dipole&, double vPu) { return std::make_pair(-10.0, 10.0 * vPu); };
    const double heldVoltages[] = {0.99, 0.98, 0.99000001, 0.97};
    const LoopRun run = runLoop(*tb.net, g,
                                {.asPv = [](int) { return std::make_pair(1.0, 20.0); },
                                 .heldV = [&](int pass) { return heldVoltages[pass - 1]; }},
                                Options{.dfig_limits = rising, .set_points = {}});
    EXPECT_EQ(run.calls, 4);
    EXPECT_EQ(run.kinds, (std::vector<std::string>{"PVbus", "PQbus", "PQbus", "PQbus"}));
    // The last check moved the held value to the limit at 0.99000001 pu, which no load flow ran with.
    EXPECT_NEAR(tagOf(tb.net->dipole(g), "gen-qmax"), 9.9000001, 1e-12);
    EXPECT_EQ(tb.net->dipole(g).Qgen(), 9.8);
}

// Regulating, the generator gives 50 Mvar against its 5; held at 5, its voltage rises past its set point:
// no state satisfies both tests, and the passes go round (regulating, held). With positions recorded by the
// inner devices the loop tries again with them kept from pass to pass; here they change nothing, and the
// answer names the generator beyond its limit instead of giving a result. Without recorded positions there is
// nothing to keep, and no second run.
TEST(CapabilityLoop, CycleWithAGeneratorBeyondItsLimitIsNoResult) {
    struct Case {
        const char* label;
        bool withPositions;
        bool recorded;  // the inner load flow records a position, as a bank does
        bool resumed;   // a call of inner asked to keep them
    };
    const Case cases[] = {
        {"alone", false, false, false},
        {"no inner device", true, false, false},
        {"inner positions kept on a second run", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto tb = twoBus(0.1, 0.0, 0.0);
        const DipoleIndex g = addGenerator(tb, {{"qlimMode", Value("fixed")}, {"Qmax", Value(5.0)}});
        CarriedPositions positions;
        bool resumed = false;
        (void)solve_load_flow(
            *tb.net, nullptr, 1e-6,
            [&](Network& n, loadflow::LoadFlowSolver, double) {
                network::Dipole& d = n.dipole(g);
                resumed = resumed || positions.resume;
                if (c.recorded) positions.positions = {0};
                if (d.type() == "PVbus") {
                    d.setV(Value(10.0));
                    d.setQgen(Value(50.0));
                } else {
                    d.setV(Value(10.1));
                }
                n.setConverged(true);
                return 0;
            },
            Options{
                .dfig_limits = nullptr, .set_points = {}, .inner_positions = c.withPositions ? &positions : nullptr});
        EXPECT_EQ(resumed, c.resumed);
        EXPECT_FALSE(positions.resume);  // given back as the chain's other calls expect it
        EXPECT_EQ(tb.net->converged(), false);
        EXPECT_EQ(tb.net->errorMessage(),
                  "G3 : les régulations ne se stabilisent pas : réactif 50.000 Mvar au-delà de sa limite haute "
                  "(5.000 Mvar)");
        EXPECT_TRUE(tb.net->warnings().empty());
        EXPECT_EQ(tb.net->dipole(g).type(), "PVbus");
    }
}

// Regulating at 1.0 pu the generator gives 19 Mvar, above a Qmax of −inf (a curve on a rating without
// limit, Efdmax 0.9 under the voltage): no power to hold it at.
TEST(CapabilityLoop, InfiniteLimitToHoldAtIsRefused) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    const DipoleIndex g =
        addGenerator(tb, {{"qlimMode", Value("curve")}, {"Sn", Value(INF)}, {"Efdmax", Value(0.9)}}, 10.0);
    expectError<core::ValueError>(
        [&] { (void)runLoop(*tb.net, g, {.asPv = [](int) { return std::make_pair(1.0, 19.0); }, .heldV = {}}); },
        "générateur G3 : réglage Sn sans limite : la courbe de capacité donne une limite haute de réactif infinie "
        "en absorption à 1.000 pu, tension au-dessus d'Efdmax (0.9)");
}

// On a rating without limit and Efdmax 1.0 the field limit is v·(1 − v)/1.8 pu of an infinite rating: 0 Mvar
// at 1.0 pu, where the generator is held, and no limit at all (+inf) once its bus sags to 0.98 pu: the limit
// it was held at is gone and it regulates again, which brings it back to 1.0 pu and beyond its limit. No
// state satisfies both, and the answer says so; it never holds the generator at an infinite power.
TEST(CapabilityLoop, LimitThatBecomesInfiniteReleases) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    const DipoleIndex g =
        addGenerator(tb, {{"qlimMode", Value("curve")}, {"Sn", Value(INF)}, {"Efdmax", Value(1.0)}}, 10.0);
    const LoopRun run = runLoop(
        *tb.net, g, {.asPv = [](int) { return std::make_pair(1.0, 19.0); }, .heldV = [](int) { return 0.98; }});
    EXPECT_EQ(run.kinds, (std::vector<std::string>{"PVbus", "PQbus", "PVbus"}));
    EXPECT_EQ(tb.net->errorMessage(),
              "G3 : les régulations ne se stabilisent pas : réactif 19.000 Mvar au-delà de sa limite haute "
              "(0.000 Mvar)");
}

TEST(CapabilityLoop, SlackIsOnlyCheckedAndTagged) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    network::Dipole& slack = tb.net->dipole(tb.slack);
    slack.setName(Value("G1@1"));
    slack.extra().set("qlimMode", Value("fixed"));
    slack.extra().set("Qmax", Value(10.0));
    slack.extra().set("Qmin", Value(0.0));
    int calls = 0;
    (void)solve_load_flow(*tb.net, nullptr, 1e-6, [&](Network& n, loadflow::LoadFlowSolver, double) {
        ++calls;
        n.dipole(tb.slack).setQgen(Value(-16.5493));
        n.setConverged(true);
        return 0;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(tagOf(tb.net->dipole(tb.slack), "gen-limit"), 0.0);
    EXPECT_EQ(tb.net->warnings(), std::vector<std::string>{"G1@1 (balancier) : réactif -16.549 Mvar hors de sa courbe "
                                                           "de capacité [0.000 ; 10.000] Mvar"});
}

TEST(CapabilityLoop, ActivePowerAndStatorCurrentWarnings) {
    struct Case {
        double s;
        bool stator;
    };
    for (const Case c : {Case{100.011, true}, Case{100.01, false}, Case{100.005, false}}) {
        SCOPED_TRACE(c.s);
        auto tb = twoBus(0.1, 0.0, 0.0);
        network::Dipole& slack = tb.net->dipole(tb.slack);
        slack.setName(Value("G1"));
        slack.extra().set("qlimMode", Value("curve"));
        slack.extra().set("Sn", Value(100.0));
        slack.extra().set("Pmax", Value(90.0));
        (void)solve_load_flow(*tb.net, nullptr, 1e-6, [&](Network& n, loadflow::LoadFlowSolver, double) {
            n.dipole(tb.slack).setPgen(Value(c.s));
            n.dipole(tb.slack).setQgen(Value(0.0));
            n.setConverged(true);
            return 0;
        });
        std::vector<std::string> expected{
            fmt::format("G1 : puissance active {:.3f} MW supérieure à Pmax = 90.000 MW", c.s)};
        if (c.stator) {
            expected.push_back(
                "G1 : courant statorique supérieur au courant nominal (S = 100.011 MVA, Sn = 100.000 MVA)");
        }
        EXPECT_EQ(tb.net->warnings(), expected);
        EXPECT_TRUE(std::isfinite(tagOf(tb.net->dipole(tb.slack), "gen-efd")));
    }
}

TEST(CapabilityLoop, NonConvergedRunStopsRestoresAndWarnsNothing) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    const DipoleIndex g = addGenerator(tb, {{"qlimMode", Value("fixed")}, {"Qmax", Value(5.0)}});
    int calls = 0;
    const int result = solve_load_flow(*tb.net, nullptr, 1e-6, [&](Network& n, loadflow::LoadFlowSolver, double) {
        network::Dipole& d = n.dipole(g);
        d.setQgen(Value(50.0));
        n.setConverged(calls == 0);
        if (calls == 1) d.setU(std::complex<double>(1.0, 0.0));
        return ++calls;
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(result, 2);
    const network::Dipole& d = tb.net->dipole(g);
    EXPECT_EQ(d.type(), "PVbus");
    EXPECT_EQ(d.U(), std::complex<double>(1.0, 0.0));  // not recomputed
    EXPECT_EQ(tagOf(d, "gen-limit"), 1.0);
    EXPECT_TRUE(tb.net->warnings().empty());
}

}  // namespace
}  // namespace tarvolt::regulation::capability
