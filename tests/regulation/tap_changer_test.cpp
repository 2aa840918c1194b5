// On-load tap changers: settings, regulated node, the move they ask for, the initial ratio, and the
// regulation loop around a scripted or a real inner load flow.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "regulation/two_bus.hpp"

#include "core/errors.hpp"
#include "core/value.hpp"
#include "loadflow/load_flow.hpp"
#include "network/network.hpp"
#include "regulation/tap_changer.hpp"

namespace tarvolt::regulation::tapchanger {
namespace {

using core::Value;
using network::DipoleIndex;
using network::Network;
using testing::twoBus;
using testing::twoBusVoltage;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

double tag(const network::Dipole& d, std::string_view key) { return testing::tagOf(d, key); }

// Each row gives the settings and the whole expected record. The ratio is 1 + pos · pct / 100, so
// position 3 at 1.25 % gives 1.0375. The position rounds halves to even and is held between the
// stops, stops given in the wrong order are exchanged, and a negative step or band counts by its
// magnitude.
TEST(TapChangerRecord, SettingsWithTheirDefaultsRoundingAndClamping) {
    struct Case {
        const char* label;
        std::vector<std::pair<const char*, Value>> settings;
        std::int64_t pmin, pmax, pos;
        double pct, ratio, band;
    };
    // Without tapBand the band is one and a half steps: 0.01875 for 1.25 % and 0.03 for 2 %. It
    // has a floor: a step of 0.5 % would give 0.0075, and 0.015 is expected. Texts that are not
    // numbers give the defaults instead of an error.
    const Case cases[] = {
        {"defaults", {{"tapMode", Value("fixed")}}, -8, 8, 0, 1.25, 1.0, 0.01875},
        {"above the upper stop", {{"tapPos", Value(12.0)}}, -8, 8, 8, 1.25, 1.1, 0.01875},
        {"below the lower stop", {{"tapPos", Value(-20.0)}}, -8, 8, -8, 1.25, 0.9, 0.01875},
        // However far beyond a stop, a finite position lands on it, though no 64-bit integer holds it.
        {"far above the upper stop", {{"tapPos", Value(1e19)}}, -8, 8, 8, 1.25, 1.1, 0.01875},
        {"far below the lower stop", {{"tapPos", Value(-1e300)}}, -8, 8, -8, 1.25, 0.9, 0.01875},
        {"position 3", {{"tapPos", Value(3.0)}}, -8, 8, 3, 1.25, 1.0375, 0.01875},
        {"stops exchanged",
         {{"tapMin", Value(8.0)}, {"tapMax", Value(-8.0)}, {"tapPos", Value(3.0)}},
         -8,
         8,
         3,
         1.25,
         1.0375,
         0.01875},
        {"2.5 to even", {{"tapPos", Value(2.5)}}, -8, 8, 2, 1.25, 1.025, 0.01875},
        {"3.5 to even", {{"tapPos", Value(3.5)}}, -8, 8, 4, 1.25, 1.05, 0.01875},
        {"-2.5 to even", {{"tapPos", Value(-2.5)}}, -8, 8, -2, 1.25, 0.975, 0.01875},
        {"lower stop -8.4", {{"tapMin", Value(-8.4)}}, -8, 8, 0, 1.25, 1.0, 0.01875},
        {"negative step", {{"tapStepPct", Value(-2.0)}}, -8, 8, 0, 2.0, 1.0, 0.03},
        {"small step", {{"tapStepPct", Value(0.5)}}, -8, 8, 0, 0.5, 1.0, 0.015},
        {"negative band", {{"tapBand", Value(-0.02)}, {"tapPos", Value(0.0)}}, -8, 8, 0, 1.25, 1.0, 0.02},
        {"malformed texts", {{"tapPos", Value("deux")}, {"tapStepPct", Value("")}}, -8, 8, 0, 1.25, 1.0, 0.01875},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto tb = twoBus(0.1, 0.0, 0.0);
        for (const auto& [key, value] : c.settings) tb.net->dipole(tb.line).extra().set(key, value);
        (void)tb.net->getAdmittanceMatrix();
        const TapChanger tc(*tb.net, tb.line);
        EXPECT_EQ(tc.pmin, c.pmin);
        EXPECT_EQ(tc.pmax, c.pmax);
        EXPECT_EQ(tc.pos, c.pos);
        EXPECT_DOUBLE_EQ(tc.pct, c.pct);
        EXPECT_DOUBLE_EQ(tc.ratio(), c.ratio);
        EXPECT_DOUBLE_EQ(tc.band, c.band);
        EXPECT_DOUBLE_EQ(tc.vset, 1.0);
        // The voltage stays NaN until a calculation supplies one, and a changer in that state asks
        // for no move.
        EXPECT_TRUE(std::isnan(tc.v));
    }
}

// Half the default band lies on either side of the set point 1.0: 0.01875 / 2 = 0.009375. A
// position alone makes the element a changer, but a fixed one, and the regulated side is then the
// secondary.
TEST(TapChangerRecord, DefaultBandLimits) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    tb.net->dipole(tb.line).extra().set("tapPos", Value(0.0));
    (void)tb.net->getAdmittanceMatrix();
    const TapChanger tc(*tb.net, tb.line);
    EXPECT_DOUBLE_EQ(tc.lo(), 0.990625);
    EXPECT_DOUBLE_EQ(tc.hi(), 1.009375);
    EXPECT_FALSE(tc.primary);
    EXPECT_FALSE(tc.automatic);
}

// Capitals and surrounding blanks do not matter in either word. A mode that is not recognized,
// such as "regulate" or an empty text, leaves the changer fixed; a side that is not recognized,
// such as "primaires" or a number, means the secondary.
TEST(TapChangerRecord, ModeAndSideWords) {
    struct Case {
        Value mode, side;
        bool automatic, primary;
    };
    const Case cases[] = {
        {Value("  AUTO "), Value("secondary"), true, false},
        {Value("V"), Value("Primaire"), true, true},
        {Value("voltage"), Value(" primary "), true, true},
        {Value("Fixed"), Value("primaires"), false, false},
        {Value(""), Value(""), false, false},
        {Value("regulate"), Value(1.0), false, false},
    };
    for (const Case& c : cases) {
        // valueText also turns the numeric side of the last row into text, so one label works for
        // rows of both kinds.
        SCOPED_TRACE(core::valueText(c.mode) + "/" + core::valueText(c.side));
        auto tb = twoBus(0.1, 0.0, 0.0);
        tb.net->dipole(tb.line).extra().set("tapMode", c.mode);
        tb.net->dipole(tb.line).extra().set("tapNode", c.side);
        (void)tb.net->getAdmittanceMatrix();
        const TapChanger tc(*tb.net, tb.line);
        EXPECT_EQ(tc.automatic, c.automatic);
        EXPECT_EQ(tc.primary, c.primary);
    }
}

// A mode, a position, a stop or a step size makes an element a changer, and one of them is enough.
// A ratio alone does not, so a transformer with a constant ratio keeps it; nor do the set point,
// the band and the side.
TEST(TapChangerRecord, WhichElementsAreChangers) {
    struct Case {
        std::vector<const char*> keys;
        bool changer;
    };
    const Case cases[] = {{{"tapRatio"}, false},
                          {{"tapVset", "tapBand", "tapNode"}, false},
                          {{"tapMode"}, true},
                          {{"tapPos"}, true},
                          {{"tapMin"}, true},
                          {{"tapMax"}, true},
                          {{"tapStepPct", "tapRatio"}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.front());
        Network net;
        network::Dipole& d = net.dipole(network::addImpedance(net));
        // The same number goes under text keys such as tapMode: the presence of the key decides,
        // not its value.
        for (const char* key : c.keys) d.extra().set(key, Value(1.05));
        EXPECT_EQ(is_changer(d), c.changer);
    }
}

// The secondary side is the end reached through the element's portOut, however the branch is walked.
TEST(TapChangerRecord, RegulatedNodeFollowsThePortsOfTheElement) {
    struct Case {
        const char* label;
        bool reversed, primary;
        const char* regulatedPoint;
    };
    // Reversed rows place the line from B to A, so its portOut lies at A and the secondary side is
    // the slack's bus. The circuit is the same in the four rows; the direction of the element and
    // the chosen side differ.
    for (const Case c : {Case{"forward secondary", false, false, "B"}, Case{"forward primary", false, true, "A"},
                         Case{"reversed secondary", true, false, "A"}, Case{"reversed primary", true, true, "B"}}) {
        SCOPED_TRACE(c.label);
        Network net;
        testing::Wiring w(net);
        (void)w.place(network::addSlackBus(net, Value(10.0), Value(0.0)), "A", "N");
        const auto line = network::addImpedance(net, Value(Value::List{Value(0.0), Value(0.1)}));
        (void)(c.reversed ? w.place(line, "B", "A") : w.place(line, "A", "B"));
        (void)w.place(network::addPQbus(net, Value(1.0), Value(0.0)), "B", "N");
        w.neutralAt("N");
        net.dipole(line).extra().set("tapMode", Value("auto"));
        if (c.primary) net.dipole(line).extra().set("tapNode", Value("primary"));
        (void)net.getAdmittanceMatrix();
        const TapChanger tc(net, line);
        // ASSERT ends the row if no node was found, because the next line dereferences the
        // optional.
        ASSERT_TRUE(tc.node.has_value());
        EXPECT_EQ(*tc.node, net.port(w.point(c.regulatedPoint)).numNode());
        EXPECT_TRUE(tc.automatic);
        EXPECT_TRUE(tc.in_branch);
    }
}

// Both elements ask for automatic mode, but neither has a usable node voltage to hold, so the
// record itself has to switch regulation off. Callers can then rely on the automatic flag alone.
TEST(TapChangerRecord, NoBranchOrNeutralSideSwitchesRegulationOff) {
    auto tb = twoBus(0.1, 1.0, 0.0);
    // The load element is a bus element outside every branch; a second line from B to N regulates N.
    tb.net->dipole(tb.load).extra().set("tapMode", Value("auto"));
    // Placed from B to N, this line has its portOut on the neutral, and the secondary is the
    // default side.
    const auto toNeutral =
        tb.wiring.place(network::addImpedance(*tb.net, Value(Value::List{Value(5.0), Value(0.0)})), "B", "N");
    tb.net->dipole(toNeutral).extra().set("tapMode", Value("auto"));
    (void)tb.net->getAdmittanceMatrix();
    for (const auto d : {tb.load, toNeutral}) {
        TapChanger tc(*tb.net, d);
        EXPECT_FALSE(tc.automatic);
        // A regulating changer would ask for a step at 0.5 pu. Here neither a step nor a gap may
        // come out, so such an element cannot be chosen to move.
        tc.v = 0.5;
        EXPECT_EQ(tc.move().inc, 0);
        EXPECT_EQ(tc.move().gap, 0.0);
    }
}

// A lower ratio raises the secondary voltage, so a low secondary asks for -1 and a low primary for
// +1. The gap is the distance to the crossed edge: 0.990625 - 0.98 = 0.010625, and the same for
// 1.02 above 1.009375. At a stop the step becomes 0 but the gap remains.
TEST(TapChangerMove, StepAndGapBySideAndStop) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    tb.net->dipole(tb.line).extra().set("tapMode", Value("auto"));
    (void)tb.net->getAdmittanceMatrix();
    const TapChanger base(*tb.net, tb.line);
    struct Case {
        const char* label;
        double v;
        bool primary;
        std::int64_t pos;
        bool automatic;
        int inc;
        double gap;
    };
    // The edge rows take lo() and hi() from the record itself, since a decimal literal might
    // differ from them in the last bit and fall outside the band.
    const Case cases[] = {
        {"low, secondary", 0.98, false, 0, true, -1, 0.010625},
        {"low, primary", 0.98, true, 0, true, +1, 0.010625},
        {"low, secondary at the lower stop", 0.98, false, -8, true, 0, 0.010625},
        {"high, secondary", 1.02, false, 0, true, +1, 0.010625},
        {"high, secondary at the upper stop", 1.02, false, 8, true, 0, 0.010625},
        {"high, primary", 1.02, true, 0, true, -1, 0.010625},
        {"at lo", base.lo(), false, 0, true, 0, 0.0},
        {"at hi", base.hi(), false, 0, true, 0, 0.0},
        {"NaN", NaN, false, 0, true, 0, 0.0},
        {"fixed", 0.9, false, 0, false, 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Working on a copy keeps the changes of one row out of the next, with no need to build
        // the network again.
        TapChanger tc = base;
        tc.v = c.v;
        tc.primary = c.primary;
        tc.pos = c.pos;
        tc.automatic = c.automatic;
        EXPECT_EQ(tc.move().inc, c.inc);
        EXPECT_NEAR(tc.move().gap, c.gap, 1e-15);  // band edges computed in binary
    }
}

// The initial ratio is written whatever the problem type. The problem type decides the warning:
// linearSystem and shortCircuit leave an automatic changer at its initial position and say so,
// while the other three rows expect no message.
TEST(TapChangerNormalize, InitialRatioForEveryChangerAndWarningOutsideLoadFlow) {
    struct Case {
        const char* problemType;
        bool warned;
    };
    for (const Case c :
         {Case{"linearSystem", true}, Case{"shortCircuit", true}, Case{"loadFlow", false}, Case{"ivvc", false},
          Case{"dynamics", false}}) {
        SCOPED_TRACE(c.problemType);
        Network net;
        // Each element is given its settings before the next one is added, so no reference is used
        // after the network has grown.
        auto& automatic = net.dipole(network::addImpedance(net, {}, {}, Value("")));
        // With an empty name the id serves in messages, hence T7 in the expected warning.
        automatic.setId(Value(7));
        automatic.extra().set("tapMode", Value("auto"));
        automatic.extra().set("tapPos", Value(3.0));
        auto& fixed = net.dipole(network::addImpedance(net, {}, {}, Value("TF")));
        // The position wins over a ratio given beside it: 1.05 is replaced by the ratio of
        // position 0, which is 1.0.
        fixed.extra().set("tapPos", Value(0.0));
        fixed.extra().set("tapRatio", Value(1.05));
        auto& plain = net.dipole(network::addImpedance(net));
        plain.extra().set("tapRatio", Value(1.05));
        // Large steps take the ratio to zero and below: 1 - 8 · 0.125 = 0 for this element and 1 -
        // 8 · 0.25 = -1 for the next.
        auto& zero = net.dipole(network::addImpedance(net));
        zero.extra().set("tapStepPct", Value(12.5));
        zero.extra().set("tapPos", Value(-8.0));
        auto& negative = net.dipole(network::addImpedance(net));
        negative.extra().set("tapStepPct", Value(25.0));
        negative.extra().set("tapPos", Value(-8.0));
        net.setProblemType(c.problemType);
        normalize(net);
        // Indexes follow the order in which the elements were added above, from the automatic
        // changer at 0 to the negative ratio at 4.
        const auto ratio = [&](std::size_t k) { return net.networkComponents()[k].extra().get("tapRatio").asReal(); };
        EXPECT_DOUBLE_EQ(ratio(0), 1.0375);
        EXPECT_DOUBLE_EQ(ratio(1), 1.0);
        EXPECT_DOUBLE_EQ(ratio(2), 1.05);  // not a changer: its ratio is left alone
        EXPECT_DOUBLE_EQ(ratio(3), 0.0);   // written all the same; the branch then takes 1
        EXPECT_DOUBLE_EQ(ratio(4), -1.0);
        // One warning at most: the other four elements are not in automatic mode, so the loss of
        // regulation does not concern them.
        const std::vector<std::string> expected =
            c.warned ? std::vector<std::string>{"T7 : régulation automatique de la prise disponible en load flow et "
                                                "IVVC seulement (cran initial 3 utilisé)"}
                     : std::vector<std::string>{};
        EXPECT_EQ(net.warnings(), expected);
    }
}

// Finite positions land on a stop however large they are, but infinity is an error. The text
// starts with the element's name and then gives the setting, so the entry can be found in the
// request.
TEST(TapChangerNormalize, InfinitePositionIsARequestErrorNamingElementAndTag) {
    Network net;
    auto& d = net.dipole(network::addImpedance(net, {}, {}, Value("TR1")));
    d.extra().set("tapPos", Value(std::numeric_limits<double>::infinity()));
    try {
        normalize(net);
        // Without this line a normalize that does not throw would let the test pass.
        ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "TR1 : réglage tapPos : valeur non finie (inf)");
    }
}

// A voltage that cannot be read is NaN, not zero: before any potentials exist, for a number past
// the last node, and for a negative number. Zero would look like a very low voltage and ask for a
// step, while NaN asks for none.
TEST(TapChangerNodeVoltage, PerUnitFromThePhaseToNeutralPotential) {
    Network net;
    EXPECT_TRUE(std::isnan(node_voltage(net, 1)));  // no potentials yet
    // 10000 / √3 is the phase-to-neutral voltage of a 10 kV network, so it must give exactly 1 pu.
    // It is placed on the imaginary axis, so the result has to come from the magnitude and not
    // from the real part.
    net.setNodePotentials(std::vector<std::complex<double>>{{0.0, 0.0}, {0.0, 10000.0 / std::sqrt(3.0)}});
    EXPECT_DOUBLE_EQ(node_voltage(net, 1), 1.0);
    EXPECT_TRUE(std::isnan(node_voltage(net, 2)));
    EXPECT_TRUE(std::isnan(node_voltage(net, -1)));
}

// ---- the loop ------------------------------------------------------------------------------------

// Two changers from A: T1 to B and T2 to C, each with a load, automatic on their secondary side.
//   A ──[T1]── B ──[load]── N
//   A ──[T2]── C ──[load]── N
//   A ──[slack]── N
struct TwoChangers {
    // The network is held by pointer, so it keeps its address when the struct is returned or
    // moved. The changers are kept as indices, not as references into it.
    std::unique_ptr<Network> net;
    DipoleIndex t1, t2;
    int nodeB = 0, nodeC = 0;
};

// Both lines run away from A, so their secondary sides are B and C, and the two changers have the
// same default set point and band. A difference in what they ask for therefore comes from the
// voltages a test writes.
TwoChangers twoChangers() {
    TwoChangers c{.net = std::make_unique<Network>(), .t1 = {}, .t2 = {}};
    Network& net = *c.net;
    net.setProblemType("loadFlow");
    testing::Wiring w(net);
    (void)w.place(network::addSlackBus(net, Value(10.0), Value(0.0)), "A", "N");
    const Value x(Value::List{Value(0.0), Value(0.1)});
    c.t1 = w.place(network::addImpedance(net, x, {}, Value("T1")), "A", "B");
    c.t2 = w.place(network::addImpedance(net, x, {}, Value("T2")), "A", "C");
    (void)w.place(network::addPQbus(net, Value(1.0), Value(0.0)), "B", "N");
    (void)w.place(network::addPQbus(net, Value(1.0), Value(0.0)), "C", "N");
    w.neutralAt("N");
    net.dipole(c.t1).extra().set("tapMode", Value("auto"));
    net.dipole(c.t2).extra().set("tapMode", Value("auto"));
    (void)net.getAdmittanceMatrix();
    // Node numbers are read after the admittance matrix has been built, and are stored as plain
    // numbers because the wiring helper, which knows the points by name, ends with this function.
    c.nodeB = *net.port(w.point("B")).numNode();
    c.nodeC = *net.port(w.point("C")).numNode();
    return c;
}

// Writes node voltages in pu as potentials of a 10 kV network.
void setVoltages(Network& net, const std::vector<std::pair<int, double>>& voltages) {
    // One entry more than the number of nodes, so that the highest node number is still a valid
    // index. Nodes that a test does not list stay at zero potential.
    std::vector<std::complex<double>> potentials(static_cast<std::size_t>(net.numNodes()) + 1);
    for (const auto& [node, vPu] : voltages)
        potentials[static_cast<std::size_t>(node)] = vPu * 10000.0 / std::sqrt(3.0);
    net.setNodePotentials(potentials);
}

// The loop takes a solver and hands it to the inner run. The scripted runs ignore it, so its empty
// result has no effect.
loadflow::LoadFlowResult unusedSolver(Network&, double) { return {}; }

TEST(TapLoop, NoChangerRunsTheInnerLoadFlowOnce) {
    auto tb = twoBus(0.1, 1.0, 0.0);
    (void)tb.net->getAdmittanceMatrix();
    int runs = 0;
    // The last argument replaces the inner load flow. It receives the network, the solver and the
    // precision, and must set the converged flag, which decides whether the loop goes on.
    const int moves = solve_load_flow(*tb.net, &unusedSolver, 1e-6, [&](Network& n, auto, double) {
        ++runs;
        n.setConverged(true);
        return 0;
    });
    EXPECT_EQ(moves, 0);
    EXPECT_EQ(runs, 1);
    // An element that is not a changer gets no position or ratio tag.
    EXPECT_FALSE(std::as_const(*tb.net).dipole(tb.line).out_tags().has_value());
}

TEST(TapLoop, ChoosesTheChangerFarthestOutsideItsBandFirstInOrderOnATie) {
    struct Case {
        double vB, vC;
        bool t1Moves;
    };
    // Both changers have their lower edge at 0.990625. In the first row the gaps are 0.020005 for
    // T1 and 0.030005 for T2, so T2 moves; in the second they are equal and T1, the first in
    // order, moves; in the third T1 is the farther one.
    for (const Case c : {Case{0.97062, 0.96062, false}, Case{0.96062, 0.96062, true}, Case{0.96062, 0.97062, true}}) {
        SCOPED_TRACE(c.vC);
        TwoChangers tc = twoChangers();
        int runs = 0;
        // The run after the first move fails: the positions show the first choice.
        const int moves = solve_load_flow(*tc.net, &unusedSolver, 1e-6, [&](Network& n, auto, double) {
            // The comparison is true for the first call alone: the first run converges and leads
            // to a move, the second fails and ends the loop.
            n.setConverged(runs++ == 0);
            setVoltages(n, {{tc.nodeB, c.vB}, {tc.nodeC, c.vC}});
            return 0;
        });
        // The move still counts and its position is kept although the calculation after it failed;
        // the loop does not step back.
        EXPECT_EQ(moves, 1);
        EXPECT_EQ(tag(tc.net->dipole(tc.t1), "tap-pos"), c.t1Moves ? -1.0 : 0.0);
        EXPECT_EQ(tag(tc.net->dipole(tc.t2), "tap-pos"), c.t1Moves ? 0.0 : -1.0);
        EXPECT_DOUBLE_EQ(tag(tc.net->dipole(c.t1Moves ? tc.t1 : tc.t2), "tap-ratio"), 0.9875);
        EXPECT_TRUE(tc.net->warnings().empty());  // not converged: no warning
    }
}

TEST(TapLoop, EndStopWarningUsesTheBandWidenedByOneNanoVolt) {
    struct Case {
        double above;  // pu over hi
        bool warned;
    };
    // The first row is half of 1e-9 pu above the edge, which is rounding and not a fault of the
    // network, so no warning may appear. The second is clearly outside: 1.009375 + 0.05 =
    // 1.059375, printed as 1.059.
    for (const Case c : {Case{0.5e-9, false}, Case{0.05, true}}) {
        SCOPED_TRACE(c.above);
        TwoChangers tc = twoChangers();
        // T1 starts at its upper stop. A high secondary voltage would need position 9, so neither
        // row can produce a move and the warning alone tells them apart.
        tc.net->dipole(tc.t1).extra().set("tapPos", Value(8.0));
        tc.net->dipole(tc.t2).extra().set("tapMode", Value("fixed"));
        // A separate record supplies the exact upper edge; typing 1.009375 plus the excess would
        // depend on how the edge is rounded.
        const TapChanger probe(*tc.net, tc.t1);
        int runs = 0;
        const int moves = solve_load_flow(*tc.net, &unusedSolver, 1e-6, [&](Network& n, auto, double) {
            ++runs;
            n.setConverged(true);
            setVoltages(n, {{tc.nodeB, probe.hi() + c.above}, {tc.nodeC, 1.0}});
            return 0;
        });
        EXPECT_EQ(moves, 0);
        EXPECT_EQ(runs, 1);
        if (c.warned) {
            ASSERT_EQ(tc.net->warnings().size(), 1U);
            EXPECT_EQ(
                tc.net->warnings()[0],
                "T1 : tension 1.059 pu hors de la bande [0.991 ; 1.009] pu, prise en butée (cran 8, plage -8 à 8)");
        } else {
            EXPECT_TRUE(tc.net->warnings().empty());
        }
    }
}

// With no solved voltage there is nothing to regulate on, so no move is made. The tags are still
// written and show the state that was calculated: position 2, ratio 1 + 2 · 0.0125 = 1.025.
TEST(TapLoop, FirstInnerRunFailingKeepsTheRequestPositions) {
    TwoChangers tc = twoChangers();
    tc.net->dipole(tc.t1).extra().set("tapPos", Value(2.0));
    const int moves = solve_load_flow(*tc.net, &unusedSolver, 1e-6, [&](Network& n, auto, double) {
        n.setConverged(false);
        return 0;
    });
    EXPECT_EQ(moves, 0);
    EXPECT_EQ(tag(tc.net->dipole(tc.t1), "tap-pos"), 2.0);
    EXPECT_DOUBLE_EQ(tag(tc.net->dipole(tc.t1), "tap-ratio"), 1.025);
    EXPECT_TRUE(tc.net->warnings().empty());
}

// End stops of ±1e12 would give a budget of 4e12 moves: the cap stops the loop as a budget stop.
TEST(TapLoop, BudgetFromTheRequestIsCapped) {
    TwoChangers tc = twoChangers();
    // With stops this far apart the changer cannot reach one within the allowed moves, so the loop
    // must end for another reason.
    tc.net->dipole(tc.t1).extra().set("tapMin", Value(-1e12));
    tc.net->dipole(tc.t1).extra().set("tapMax", Value(1e12));
    // With T2 fixed, the moves all fall to T1 and its position can be compared with their number.
    tc.net->dipole(tc.t2).extra().set("tapMode", Value("fixed"));
    int runs = 0;
    const int moves = solve_load_flow(*tc.net, &unusedSolver, 1e-6, [&](Network& n, auto, double) {
        ++runs;
        n.setConverged(true);
        setVoltages(n, {{tc.nodeB, 0.5}, {tc.nodeC, 1.0}});
        return 0;
    });
    EXPECT_EQ(moves, MOVE_CAP);
    EXPECT_EQ(runs, MOVE_CAP + 1);
    // The voltage stays at 0.5 pu, so T1 goes down by one position after each run but the last,
    // starting from 0. The direction does not reverse; the message is the one also used for
    // pumping.
    EXPECT_EQ(tag(tc.net->dipole(tc.t1), "tap-pos"), -static_cast<double>(MOVE_CAP));
    EXPECT_EQ(tc.net->warnings(),
              std::vector<std::string>{"prises de transformateur : pompage entre deux crans (bande morte plus étroite "
                                       "que l'effet d'un cran) : élargissez la bande morte"});
}

// Default stops -8..8: a budget of 36 moves, more than the 8 a changer at a stop needs.
TEST(TapLoop, VoltageThatStaysLowRunsToTheStopAndWarns) {
    // T1 sees a low secondary and goes down from 0 to -8, one position per run. The ninth run
    // still gives 0.9 pu, but at the stop no step is left, so the loop ends there, and the message
    // speaks of the stop instead of pumping.
    TwoChangers tc = twoChangers();
    tc.net->dipole(tc.t2).extra().set("tapMode", Value("fixed"));
    int runs = 0;
    const int moves = solve_load_flow(*tc.net, &unusedSolver, 1e-6, [&](Network& n, auto, double) {
        ++runs;
        n.setConverged(true);
        setVoltages(n, {{tc.nodeB, 0.9}, {tc.nodeC, 1.0}});
        return 0;
    });
    EXPECT_EQ(moves, 8);
    EXPECT_EQ(runs, 9);
    EXPECT_EQ(tc.net->warnings(),
              std::vector<std::string>{
                  "T1 : tension 0.900 pu hors de la bande [0.991 ; 1.009] pu, prise en butée (cran -8, plage -8 à 8)"});
}

// A real load flow: 40 MW + 15 Mvar behind j0.1 pu, set point 0.99 pu in a 0.005 pu band. One step
// (1.25 %) moves the voltage by about 0.013 pu, more than the band: the changer steps once and the way
// back is refused.
TEST(TapLoop, NarrowBandPumpsOnceAgainstTheHandCalculation) {
    auto tb = twoBus(0.1, 40.0, 15.0);
    // The band runs from 0.9875 to 0.9925 pu. Position 0 gives 0.98393, which is too low; position
    // -1 gives 0.99681, which is too high. The changer would then ask for the position it has just
    // left.
    auto& ex = tb.net->dipole(tb.line).extra();
    ex.set("tapMode", Value("auto"));
    ex.set("tapVset", Value(0.99));
    ex.set("tapBand", Value(0.005));
    // Called after the settings and before the matrix is built, so that the ratio of the initial
    // position is in the element when the network is first calculated.
    normalize(*tb.net);
    (void)tb.net->getAdmittanceMatrix();
    std::vector<double> voltages;
    // This inner run calls the real solver and notes the load's voltage in pu after each
    // calculation: entry 0 belongs to position 0, entry 1 to position -1.
    const int moves = solve_load_flow(*tb.net, &loadflow::newtonRaphson, 1e-10, [&](Network& n, auto s, double p) {
        (void)s(n, p);
        voltages.push_back(n.dipole(tb.load).V() / 10.0);
        return 0;
    });
    EXPECT_EQ(moves, 1);
    // ASSERT protects the reads of the two entries below.
    ASSERT_EQ(voltages.size(), 2U);
    EXPECT_NEAR(voltages[0], twoBusVoltage(0.1, 0.4, 0.15), 1e-9);  // solver at 1e-10 pu
    // At position -1 the ratio is 0.9875, and the hand calculation takes its inverse, about
    // 1.0127.
    EXPECT_NEAR(voltages[1], twoBusVoltage(0.1, 0.4, 0.15, 1.0 / 0.9875), 1e-9);
    // The figures written out check the helper too: an error shared by twoBusVoltage and the
    // solver would pass the two comparisons above.
    EXPECT_NEAR(voltages[0], 0.9839283, 1e-7);
    EXPECT_NEAR(voltages[1], 0.9968149, 1e-7);
    EXPECT_EQ(tag(tb.net->dipole(tb.line), "tap-pos"), -1.0);
    // The element keeps the ratio of the final position, so the network left behind matches the
    // reported tag and the last calculation.
    EXPECT_DOUBLE_EQ(tb.net->dipole(tb.line).extra().get("tapRatio").asReal(), 0.9875);
    EXPECT_EQ(tb.net->warnings(),
              std::vector<std::string>{"prises de transformateur : pompage entre deux crans (bande morte plus étroite "
                                       "que l'effet d'un cran) : élargissez la bande morte"});
}

}  // namespace
}  // namespace tarvolt::regulation::tapchanger
