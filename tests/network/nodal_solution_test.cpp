#include "network/nodal_solution.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "network/branch.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "network/topology.hpp"
#include "support/networks.hpp"
#include "support/random_grid.hpp"

namespace tarvolt::network {
namespace {

using namespace std::complex_literals;
using core::Value;
using testing::Wiring;

// The refusal of a part fed by current sources that do not balance there: the source and an element of the
// part.
std::string floatingRefusal(std::string_view source, std::string_view part) {
    return fmt::format("système singulier : potentiel flottant : la partie du réseau au bout de la source de courant "
                       "{} n'est reliée au reste que par des sources de courant, dont les courants ne s'y équilibrent "
                       "pas (élément de cette partie : {})",
                       source, part);
}

// Largest current imbalance over the nodes: each element's current leaves the node of its portIn and
// enters the node of its portOut.
double kclResidual(const Network& net) {
    std::vector<std::complex<double>> sum(static_cast<std::size_t>(net.numNodes()));
    for (const Dipole& d : net.networkComponents()) {
        if (const auto k = d.portIn().numNode()) sum[*k] += d.I();
        if (const auto k = d.portOut().numNode()) sum[*k] -= d.I();
    }
    double worst = 0.0;
    for (const auto& s : sum) worst = std::max(worst, std::abs(s));
    return worst;
}

// The tap divider with voltmeters on A and B, so that both are nodes of the nodal system.
void addVoltmeters(testing::TapDivider& c) {
    Network& net = *c.net;
    const DipoleIndex va = addVoltmeter(net);
    const DipoleIndex vb = addVoltmeter(net);
    net.connect(portOutIndex(c.source), portInIndex(va));
    net.connect(portInIndex(c.r2), portInIndex(vb));
    net.connect(portInIndex(c.source), portOutIndex(va));
    net.connect(portInIndex(c.source), portOutIndex(vb));
}

TEST(NodalSolution, DividerBehindAnIdealTransformer) {
    for (const bool withNodes : {false, true}) {
        SCOPED_TRACE(withNodes ? "A and B are nodes" : "one series loop");
        testing::TapDivider c = testing::tapDivider();
        if (withNodes) addVoltmeters(c);
        Network& net = *c.net;
        (void)net.potentials();
        ASSERT_EQ(net.errorMessage(), "");
        // Referred to B: 50 V behind 1 Ω into 4 Ω. Tolerances: a few roundings of numbers near 100.
        EXPECT_LT(std::abs(net.dipole(c.r2).U() - 40.0), 1e-12);
        EXPECT_LT(std::abs(net.dipole(c.r2).I() - 10.0), 1e-12);
        EXPECT_LT(std::abs(net.dipole(c.r1).I() - 10.0), 1e-12);
        EXPECT_LT(std::abs(net.dipole(c.source).I() - 5.0), 1e-12);
        if (withNodes) {
            EXPECT_LT(std::abs(net.port(portInIndex(c.r2)).V() - 40.0), 1e-12);
            EXPECT_LT(std::abs(net.port(portOutIndex(c.source)).V() - 100.0), 1e-12);
        }
    }
}

// An ideal transformer of ratio 2 with no impedance: B sits at half of A, and the current doubles.
TEST(NodalSolution, ZeroImpedanceBranchHonoursItsRatio) {
    testing::TapDivider c = testing::tapDivider();
    addVoltmeters(c);
    Network& net = *c.net;
    net.dipole(c.r1).writeR(0.0);
    (void)net.potentials();
    ASSERT_EQ(net.errorMessage(), "");
    EXPECT_LT(std::abs(net.port(portInIndex(c.r2)).V() - 50.0), 1e-12);
    EXPECT_LT(std::abs(net.dipole(c.r2).I() - 12.5), 1e-12);
    EXPECT_LT(std::abs(net.dipole(c.source).I() - 6.25), 1e-12);
    // Power through the ideal transformer is conserved.
    EXPECT_LT(std::abs(100.0 * net.dipole(c.source).I() - 50.0 * net.dipole(c.r2).I()), 1e-10);
}

// A current source of 1 A behind its own transformer (ratio 0.5 at its portIn side): the chain takes 2 A
// from N and delivers the source's 1 A into B, so 3 V across 3 Ω. Injecting the input-side current at both
// ends would put 2 A into B and break KCL against the element currents.
TEST(NodalSolution, CurrentSourceBehindARatioIsReferredThroughIt) {
    Network net(0.0);
    Wiring w(net);
    const DipoleIndex j = w.place(addDCcurrentSource(net, Value(1.0)), "N", "B");
    net.dipole(j).extra().set("tapRatio", Value(0.5));
    const DipoleIndex r = w.place(addResistor(net, Value(3.0)), "B", "N");
    w.place(addVoltmeter(net), "B", "N");
    w.neutralAt("N");
    const std::vector<std::complex<double>> v = net.potentials();
    ASSERT_EQ(net.errorMessage(), "");
    EXPECT_LT(std::abs(v[1] - 3.0), 1e-12);
    EXPECT_LT(std::abs(net.dipole(r).I() - 1.0), 1e-12);
    EXPECT_LT(std::abs(net.dipole(j).I() - 1.0), 1e-12);
    EXPECT_LT(kclResidual(net), 1e-12);
}

TEST(NodalSolution, IdealSourceFeedingTwoResistors) {
    Network net;
    Wiring w(net);
    const DipoleIndex e = w.place(addACvoltageSource(net, Value(230.0), Value(50.0), Value(0.3)), "N", "A");
    w.place(addResistor(net, Value(10.0)), "A", "N");
    w.place(addResistor(net, Value(40.0)), "A", "N");
    w.neutralAt("N");
    const std::vector<std::complex<double>> v = net.potentials();
    ASSERT_EQ(net.errorMessage(), "");
    ASSERT_EQ(v.size(), 2U);
    EXPECT_EQ(v[0], 0.0);
    EXPECT_NEAR(std::abs(v[1]), 230.0, 1e-12);
    EXPECT_NEAR(std::abs(net.dipole(e).I()), 230.0 * (0.1 + 0.025), 1e-12);
    EXPECT_LT(kclResidual(net), 1e-12);
}

TEST(NodalSolution, CoupledReactancesFollowTheSense) {
    struct Case {
        const char* sense;
        bool reverseSecond;
        std::complex<double> v;
    };
    const Case cases[] = {{"auto", false, 2.0i}, {"auto", true, 2.0i}, {"same", false, 2.0i},
                          {"opposite", false, 1.0i}, {"same", true, 1.0i}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sense << (c.reverseSecond ? " reversed" : ""));
        testing::CoupledPair p = testing::coupledReactances(c.sense, c.reverseSecond);
        Network& net = *p.net;
        enable(net, net);
        const std::vector<std::complex<double>> v = net.potentials();
        ASSERT_EQ(net.errorMessage(), "");
        ASSERT_EQ(net.mutualGroups().size(), 1U);
        EXPECT_LT(std::abs(v[1] - c.v), 1e-12);
        EXPECT_LT(std::abs(std::abs(net.dipole(p.l1).I()) - 0.5), 1e-12);
        EXPECT_LT(std::abs(std::abs(net.dipole(p.l2).I()) - 0.5), 1e-12);
        EXPECT_LT(kclResidual(net), 1e-12);
        EXPECT_TRUE(net.warnings().empty());
    }
    // Without enable the same tags do nothing: j3 ∥ j3 fed 1 A gives j1.5 V.
    testing::CoupledPair p = testing::coupledReactances("same", false);
    EXPECT_LT(std::abs(p.net->potentials()[1] - 1.5i), 1e-12);
}

// A 1 V source in series with one of two coupled j3 Ω sections between A and N, A otherwise open: the
// sections carry a circulating current i with (j3 − j1)·i = E/2 across each, so |i| = 0.25 A (1/6 A
// uncoupled) and A sits at half the e.m.f. either way.
TEST(NodalSolution, CoupledBranchWithASourceInjectsThroughTheBlock) {
    for (const bool coupled : {true, false}) {
        SCOPED_TRACE(coupled ? "coupled" : "uncoupled");
        Network net;
        Wiring w(net);
        const Value j3(Value::List{Value(0.0), Value(3.0)});
        w.place(addDCvoltageSource(net, Value(1.0)), "A", "M");
        const DipoleIndex l1 = w.place(addImpedance(net, j3), "M", "N");
        const DipoleIndex l2 = w.place(addImpedance(net, j3), "A", "N");
        w.place(addVoltmeter(net), "A", "N");
        w.neutralAt("N");
        net.dipole(l1).extra().set("lineId", Value("L1"));
        net.dipole(l2).extra().set("lineId", Value("L2"));
        if (coupled) net.dipole(l1).extra().set("mutual0", Value("L2;0;1;same"));
        enable(net, net);
        const std::vector<std::complex<double>> v = net.potentials();
        ASSERT_EQ(net.errorMessage(), "");
        EXPECT_EQ(net.mutualGroups().size(), coupled ? 1U : 0U);
        EXPECT_LT(std::abs(std::abs(v[1]) - 0.5), 1e-12);
        EXPECT_LT(std::abs(std::abs(net.dipole(l2).I()) - (coupled ? 0.25 : 1.0 / 6.0)), 1e-12);
        EXPECT_LT(std::abs(net.dipole(l1).I() + net.dipole(l2).I()), 1e-12);  // circulating
    }
}

// A chain of elements between A and the neutral, fed from a 10 V source through 1 Ω. Whether the chain is
// open, a current source or a short decides its stamp: open blocks even an imposed current, a zero sum is a
// short, and a current source draws its current whatever sits in series with it (hand values).
TEST(NodalSolution, SeriesChainsAreOpenCurrentSourcesOrShorts) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Element {
        bool source;  // a 2 A current source pushing from A towards the neutral, else a resistor
        double R;
    };
    struct Case {
        const char* name;
        std::vector<Element> chain;
        double VA;  // V
        double I;   // A, along the chain from A
    };
    const Case cases[] = {
        {"two zero resistors: a short", {{false, 0.0}, {false, 0.0}}, 0.0, 10.0},
        {"two resistors", {{false, 2.0}, {false, 3.0}}, 10.0 * 5.0 / 6.0, 10.0 / 6.0},
        {"zero then infinite resistance: open", {{false, 0.0}, {false, inf}}, 10.0, 0.0},
        {"open element ahead of a current source", {{false, inf}, {true, 0.0}}, 10.0, 0.0},
        {"current source ahead of an open element", {{false, 0.0}, {true, 0.0}, {false, inf}}, 10.0, 0.0},
        {"current source then a zero resistor", {{true, 0.0}, {false, 0.0}}, 8.0, 2.0},
        {"current source then a resistor", {{true, 0.0}, {false, 5.0}}, 8.0, 2.0},
    };
    for (const Case& c : cases) {
        for (const SolvePath path : {SolvePath::Dense, SolvePath::Sparse}) {
            SCOPED_TRACE(::testing::Message() << c.name << (path == SolvePath::Dense ? ", dense" : ", sparse"));
            Network net(0.0);
            Wiring w(net);
            w.place(addDCvoltageSource(net, Value(10.0)), "N", "S");
            w.place(addResistor(net, Value(1.0)), "S", "A");
            const DipoleIndex meter = w.place(addVoltmeter(net), "A", "N");
            std::vector<DipoleIndex> chain;
            for (std::size_t k = 0; k < c.chain.size(); ++k) {
                const std::string from = k == 0 ? "A" : fmt::format("M{}", k);
                const std::string to = k + 1 == c.chain.size() ? "N" : fmt::format("M{}", k + 1);
                const Element& e = c.chain[k];
                chain.push_back(w.place(e.source ? addDCcurrentSource(net, Value(2.0)) : addResistor(net, Value(e.R)),
                                        from, to));
            }
            w.neutralAt("N");
            (void)net.potentials(path);
            ASSERT_EQ(net.errorMessage(), "");
            // Rounding of one small solve.
            EXPECT_NEAR(std::abs(net.dipole(meter).U()), c.VA, 1e-12);
            for (const DipoleIndex d : chain) EXPECT_NEAR(std::abs(net.dipole(d).I()), c.I, 1e-12);
            EXPECT_LT(kclResidual(net), 1e-12);
        }
    }
}

TEST(NodalSolution, FailuresAndTheirTexts) {
    struct Case {
        const char* name;
        void (*build)(Network&);
        std::string message;
    };
    const Case cases[] = {
        {"two different current sources in series",
         [](Network& n) {
             Wiring w(n);
             w.place(addDCcurrentSource(n, Value(1.0), {}, Value("J1")), "N", "M");
             w.place(addDCcurrentSource(n, Value(2.0), {}, Value("J2")), "M", "A");
             w.place(addResistor(n, Value(1.0)), "A", "N");
             w.place(addResistor(n, Value(1.0)), "A", "N");
             w.neutralAt("N");
         },
         "sources de courant différentes en série (branche J1)"},
        {"voltage source shorted on its node",
         [](Network& n) {
             Wiring w(n);
             w.place(addResistor(n, Value(1.0)), "A", "N");
             w.place(addResistor(n, Value(1.0)), "A", "N");
             w.place(addDCvoltageSource(n, Value(5.0), {}, Value("E1")), "A", "A");
             w.neutralAt("N");
         },
         "source de tension court-circuitée (E1)"},
        // Two constraints on one node pair: the current that circulates between the sources is free.
        {"ideal voltage sources in parallel",
         [](Network& n) {
             Wiring w(n);
             w.place(addDCvoltageSource(n, Value(5.0), {}, Value("E1")), "N", "A");
             w.place(addDCvoltageSource(n, Value(6.0), {}, Value("E2")), "N", "A");
             w.place(addResistor(n, Value(1.0)), "A", "N");
             w.neutralAt("N");
         },
         "système singulier : boucle d'éléments d'impédance nulle fermée par E2 (DCvoltageSource0) : le courant qui "
         "y circule n'est pas déterminé"},
        // A NaN impedance must not come out as potentials under an empty error text.
        {"NaN resistance",
         [](Network& n) {
             Wiring w(n);
             w.place(addDCvoltageSource(n, Value(5.0)), "N", "A");
             w.place(addResistor(n, Value(1.0)), "A", "B");
             w.place(addResistor(n, Value(std::numeric_limits<double>::quiet_NaN()), {}, Value("Rx")), "B", "N");
             w.place(addResistor(n, Value(1.0)), "B", "N");
             w.neutralAt("N");
         },
         "système singulier : coefficients non finis (NaN ou infinis) dans les équations de la branche de Rx "
         "(Resistor0)"},
        // Physically impossible: 1 A pushed into an island that has no return path. The reduced system
        // would solve it with the island's own balance left out.
        {"floating island fed by a net current",
         [](Network& n) {
             Wiring w(n);
             w.place(addResistor(n, Value(1.0)), "A", "N");
             w.place(addResistor(n, Value(1.0)), "A", "N");
             w.place(addDCcurrentSource(n, Value(1.0), {}, Value("J")), "A", "F");
             w.place(addResistor(n, Value(2.0), {}, Value("RF")), "F", "G");
             w.place(addResistor(n, Value(2.0)), "F", "G");
             w.place(addResistor(n, Value(2.0)), "F", "G");
             w.neutralAt("N");
         },
         floatingRefusal("J (DCcurrentSource0)", "RF (Resistor0)")},
    };
    for (const Case& c : cases) {
        for (const SolvePath path : {SolvePath::Dense, SolvePath::Sparse}) {
            SCOPED_TRACE(::testing::Message() << c.name << (path == SolvePath::Dense ? ", dense" : ", sparse"));
            Network net(0.0);
            c.build(net);
            EXPECT_TRUE(net.potentials(path).empty());
            EXPECT_EQ(net.errorMessage(), c.message);
            ASSERT_TRUE(net.nodePotentials().has_value());
            EXPECT_EQ(net.nodePotentials()->size(), static_cast<std::size_t>(net.numNodes()));
            for (const Dipole& d : net.networkComponents()) EXPECT_EQ(d.I(), 0.0);
        }
    }
}

// An island joined to the rest only through current sources floats at 0 V at its lowest node; with a
// balanced feed it is solved relative to that node.
TEST(NodalSolution, BalancedFloatingIslandIsSolvedFromItsReference) {
    Network net(0.0);
    Wiring w(net);
    w.place(addResistor(net, Value(1.0)), "A", "N");
    w.place(addResistor(net, Value(1.0)), "A", "N");
    w.place(addResistor(net, Value(1.0)), "A", "N");
    w.place(addDCcurrentSource(net, Value(2.0)), "A", "F");  // 2 A into F
    w.place(addDCcurrentSource(net, Value(2.0)), "G", "A");  // 2 A out of G
    w.place(addResistor(net, Value(5.0)), "F", "G");
    w.place(addResistor(net, Value(5.0)), "F", "G");
    w.place(addResistor(net, Value(5.0)), "F", "G");
    w.neutralAt("N");
    const std::vector<std::complex<double>> v = net.potentials();
    ASSERT_EQ(net.errorMessage(), "");
    EXPECT_EQ(net.referenceNodes(), (std::vector<int>{0, 2}));
    EXPECT_EQ(v[2], 0.0);
    EXPECT_LT(std::abs(v[3] - (-2.0 * 5.0 / 3.0)), 1e-12);
    EXPECT_LT(std::abs(v[1]), 1e-12);  // the two sources cancel at A
    EXPECT_LT(kclResidual(net), 1e-12);
}

// The balance of a floating island counts the currents through its ideal transformers: 1 A into A through
// a ratio of 2 comes out of the winding at B as 2 A, which the second source takes back to N. The island
// {A, B} is fed consistently and floats at A = 0 V; B sits 2 A · R below A / 2 (R = 1 Ω, or an ideal
// transformer with no impedance).
TEST(NodalSolution, FloatingIslandBalancedThroughATransformer) {
    for (const double R : {1.0, 0.0}) {
        Network net(0.0);
        Wiring w(net);
        const DipoleIndex j1 = w.place(addDCcurrentSource(net, Value(1.0)), "N", "A");  // 1 A into A
        const DipoleIndex r = w.place(addResistor(net, Value(R)), "A", "B");
        net.dipole(r).extra().set("tapRatio", Value(2.0));
        const DipoleIndex j2 = w.place(addDCcurrentSource(net, Value(2.0)), "B", "N");  // 2 A out of B
        w.place(addVoltmeter(net), "A", "N");
        w.place(addVoltmeter(net), "B", "N");
        w.neutralAt("N");
        for (const SolvePath path : {SolvePath::Dense, SolvePath::Sparse}) {
            SCOPED_TRACE(::testing::Message() << "R = " << R << (path == SolvePath::Dense ? ", dense" : ", sparse"));
            (void)net.potentials(path);
            ASSERT_EQ(net.errorMessage(), "");
            const int a = *net.port(portOutIndex(j1)).numNode();
            const int b = *net.port(portInIndex(j2)).numNode();
            const std::vector<std::complex<double>>& v = *net.nodePotentials();
            // Tolerances: a handful of roundings of numbers near 1.
            EXPECT_EQ(v[a], 0.0);
            EXPECT_LT(std::abs(v[b] - (-2.0 * R)), 1e-12);
            EXPECT_LT(std::abs(net.dipole(r).I() - 2.0), 1e-12);
            EXPECT_LT(std::abs(net.dipole(j2).I() - 2.0), 1e-12);
        }
        // The same island fed unevenly (1 A in, 1 A out: the winding delivers 2 A) has no steady state.
        net.dipole(j2).writeJ(1.0);
        net.dipole(j1).setName(Value("J1"));
        net.dipole(r).setName(Value("T"));
        (void)net.potentials();
        EXPECT_EQ(net.errorMessage(), floatingRefusal("J1 (DCcurrentSource0)", "T (Resistor0)"));
    }
}

// A transformer that closes a loop on an ideal source with a ratio other than 1 holds its island's level:
// with no current, C/T = E = C + 3 V, so C = 3 V and E = 6 V at T = 0.5, although no branch with admittance
// joins {C, E} to N. Pinning C at 0 V would drive 6 A round the loop and break the balance of C.
TEST(NodalSolution, IslandHeldByAMismatchedTransformerLoopIsNotPinned) {
    Network net(0.0);
    Wiring w(net);
    const DipoleIndex e = w.place(addDCvoltageSource(net, Value(3.0)), "C", "E");
    const DipoleIndex r = w.place(addResistor(net, Value(1.0)), "C", "E");
    net.dipole(r).extra().set("tapRatio", Value(0.5));
    w.place(addVoltmeter(net), "C", "N");
    w.place(addVoltmeter(net), "E", "N");
    w.neutralAt("N");
    for (const SolvePath path : {SolvePath::Dense, SolvePath::Sparse}) {
        SCOPED_TRACE(path == SolvePath::Dense ? "dense" : "sparse");
        (void)net.potentials(path);
        ASSERT_EQ(net.errorMessage(), "");
        const std::vector<std::complex<double>>& v = *net.nodePotentials();
        // Tolerances: a handful of roundings of numbers near 1.
        EXPECT_LT(std::abs(v[*net.port(portInIndex(e)).numNode()] - 3.0), 1e-12);
        EXPECT_LT(std::abs(v[*net.port(portOutIndex(e)).numNode()] - 6.0), 1e-12);
        EXPECT_LT(std::abs(net.dipole(r).I()), 1e-12);
        EXPECT_LT(std::abs(net.dipole(e).I()), 1e-12);
    }
}

// A chain that closes on its own node through a transformer is no open loop: it takes I in and gives
// conj(T)·I back, the rest returning through the neutral. With 1 Ω behind a ratio of 2 on A it is a shunt of
// |1 − 1/T|² = 0.25 S, so the 10 V source behind 1 Ω puts A at 8 V and drives 2 A.
TEST(NodalSolution, SelfLoopThroughATransformerActsAsAShunt) {
    for (const SolvePath path : {SolvePath::Dense, SolvePath::Sparse}) {
        SCOPED_TRACE(path == SolvePath::Dense ? "dense" : "sparse");
        Network net(0.0);
        Wiring w(net);
        w.place(addDCvoltageSource(net, Value(10.0)), "N", "B");
        const DipoleIndex feed = w.place(addResistor(net, Value(1.0)), "B", "A");
        const DipoleIndex loop = w.place(addResistor(net, Value(1.0)), "A", "A");
        net.dipole(loop).extra().set("tapRatio", Value(2.0));
        w.place(addVoltmeter(net), "A", "N");
        w.neutralAt("N");
        (void)net.potentials(path);
        ASSERT_EQ(net.errorMessage(), "");
        // Tolerances: a handful of roundings of numbers near 10.
        EXPECT_LT(std::abs(net.port(w.point("A")).V() - 8.0), 1e-12);
        EXPECT_LT(std::abs(net.dipole(feed).I() - 2.0), 1e-12);
        // The loop's own branch current (input side): (A/T − A)·1 S / conj(T) = −2 A, 4 A at the winding.
        EXPECT_LT(std::abs(net.dipole(loop).I() - (-4.0)), 1e-12);
    }
}

TEST(NodalSolution, DegenerateCircuits) {
    {
        SCOPED_TRACE("node fed from node 0 by current sources only");
        Network net(0.0);
        Wiring w(net);
        w.place(addDCcurrentSource(net, Value(1.0)), "N", "A");
        w.place(addDCcurrentSource(net, Value(2.0)), "N", "A");
        w.place(addDCcurrentSource(net, Value(-3.0)), "N", "A");
        w.neutralAt("N");
        const std::vector<std::complex<double>> v = net.potentials();
        EXPECT_EQ(net.errorMessage(), "");
        EXPECT_EQ(v, (std::vector<std::complex<double>>{0.0, 0.0}));
    }
    {
        SCOPED_TRACE("ammeter with both ends on one node carries nothing");
        Network net(0.0);
        Wiring w(net);
        w.place(addDCvoltageSource(net, Value(10.0)), "N", "A");
        w.place(addResistor(net, Value(5.0)), "A", "N");
        const DipoleIndex a = w.place(addAmperemeter(net), "A", "A");
        w.neutralAt("N");
        (void)net.potentials();
        EXPECT_EQ(net.errorMessage(), "");
        EXPECT_EQ(net.dipole(a).I(), 0.0);
        EXPECT_EQ(net.dipole(a).U(), 0.0);
    }
    {
        SCOPED_TRACE("no nodes");
        Network net;
        const DipoleIndex r = addResistor(net, Value(1.0));
        net.dipole(r).setI(std::complex<double>(3.0));
        EXPECT_TRUE(net.potentials().empty());
        EXPECT_EQ(net.errorMessage(), "");
        EXPECT_EQ(net.dipole(r).I(), 0.0);
    }
}

// A ladder of 300 nodes, each with 10 Ω to the neutral and 1 Ω to the next, fed by 200 current sources of
// 10 mA; the source J137 feeds instead a node X that an open switch S cuts off from the ladder, with a
// voltmeter on X. Nothing carries J137's current back: the refusal names it and S, the first element of X.
TEST(NodalSolution, ACurrentSourceIntoACutOffPartIsNamed) {
    Network net(0.0);
    Wiring w(net);
    constexpr int nodes = 300;
    for (int k = 0; k < nodes; ++k) {
        const std::string here = fmt::format("n{}", k);
        w.place(addResistor(net, Value(10.0)), here, "N");
        if (k + 1 < nodes) w.place(addResistor(net, Value(1.0)), here, fmt::format("n{}", k + 1));
    }
    for (int k = 0; k < 200; ++k) {
        const std::string name = fmt::format("J{}", k);
        const DipoleIndex j = addDCcurrentSource(net, Value(0.01), {}, Value(name));
        w.place(j, "N", k == 137 ? "X" : fmt::format("n{}", k));
    }
    const DipoleIndex s = addSwitch(net, false, {}, Value("S"));
    w.place(s, "X", "n137");
    w.place(addVoltmeter(net, {}, Value("VX")), "X", "N");
    w.neutralAt("N");
    for (const SolvePath path : {SolvePath::Automatic, SolvePath::Dense, SolvePath::Sparse}) {
        SCOPED_TRACE(static_cast<int>(path));
        EXPECT_TRUE(net.potentials(path).empty());
        EXPECT_EQ(net.errorMessage(), floatingRefusal("J137 (DCcurrentSource0)", "S (Switch0)"));
    }
    // Closed, the switch gives the current its way back: the ladder solves, and KCL holds at every node (within
    // 1e-10 A: roundings of the branch currents, up to the 2 A the sources feed in, over 300 nodes).
    net.dipole(s).writeR(SWITCH_R);
    (void)net.potentials();
    ASSERT_EQ(net.errorMessage(), "");
    EXPECT_LT(kclResidual(net), 1e-10);
}

// Refusals after the solve say what the solver found, naming an element of the part at fault.
TEST(NodalSolution, ASingularSolveNamesWhatItFound) {
    {
        // B hangs on A by 1e20 Ω alone (its voltmeters are open): the system's condition is the 2 S at A over
        // the 1e-20 S at B, and B's potential is what it fixes least.
        Network net(0.0);
        Wiring w(net);
        w.place(addDCvoltageSource(net, Value(1.0)), "N", "M");
        w.place(addResistor(net, Value(1.0)), "M", "A");
        w.place(addResistor(net, Value(1.0)), "A", "N");
        const DipoleIndex rb = w.place(addResistor(net, Value(1e20), {}, Value("RB")), "A", "B");
        w.place(addVoltmeter(net), "B", "N");
        w.place(addVoltmeter(net), "B", "N");
        w.neutralAt("N");
        for (const SolvePath path : {SolvePath::Dense, SolvePath::Sparse}) {
            SCOPED_TRACE(path == SolvePath::Dense ? "dense" : "sparse");
            EXPECT_TRUE(net.potentials(path).empty());
            EXPECT_EQ(net.errorMessage(),
                      fmt::format("système singulier : conditionnement 2.0e+20 au-delà de 1e14 : les équations "
                                  "déterminent le moins bien le potentiel du noeud du port {} de RB (Resistor0)",
                                  net.port(portOutIndex(rb)).Id()));
        }
    }
    {
        // Two zero-impedance elements of ratio 2, both named T, in parallel across the source's node: their two
        // constraints are one, and the current shared between them is free. Behind ratios the loop is not
        // judged by its shape: the solver finds it.
        Network net(0.0);
        Wiring w(net);
        w.place(addDCvoltageSource(net, Value(1.0)), "N", "M");
        w.place(addResistor(net, Value(1.0)), "M", "A");
        for (int k = 0; k < 2; ++k) {
            const DipoleIndex t = w.place(addResistor(net, Value(0.0), {}, Value("T")), "A", "N");
            net.dipole(t).extra().set("tapRatio", Value(2.0));
        }
        w.neutralAt("N");
        // The dense LU meets the dependent constraint as a pivot at the rounding level of the sums it forms, so
        // the condition it shows comes from rounding alone: only its being beyond the bound is checked; the sparse
        // one meets it as an exact zero.
        {
            SCOPED_TRACE("dense");
            EXPECT_TRUE(net.potentials(SolvePath::Dense).empty());
            const std::string message = net.errorMessage();
            const std::string head = "système singulier : conditionnement ";
            const std::string tail =
                " au-delà de 1e14 : les équations déterminent le moins bien le courant de T (Resistor0)";
            ASSERT_TRUE(message.starts_with(head) && message.ends_with(tail)) << message;
            const std::string condition = message.substr(head.size(), message.size() - head.size() - tail.size());
            EXPECT_GT(std::stod(condition), 1e14) << condition;
        }
        {
            SCOPED_TRACE("sparse");
            EXPECT_TRUE(net.potentials(SolvePath::Sparse).empty());
            EXPECT_EQ(net.errorMessage(),
                      "système singulier : matrice singulière : les équations ne déterminent pas le courant de T "
                      "(Resistor0)");
        }
    }
}

// An inductance with no bound is still a short at 0 Hz, as every finite one is: 10 V across 5 Ω drive 2 A through it,
// all of the 10 V across the resistor.
TEST(NodalSolution, AnInfiniteInductanceCarriesDirectCurrent) {
    for (const SolvePath path : {SolvePath::Dense, SolvePath::Sparse}) {
        SCOPED_TRACE(path == SolvePath::Dense ? "dense" : "sparse");
        Network net(0.0);
        Wiring w(net);
        const DipoleIndex e = w.place(addDCvoltageSource(net, Value(10.0)), "N", "A");
        const DipoleIndex r = w.place(addResistor(net, Value(5.0)), "A", "B");
        const DipoleIndex l = w.place(addInductor(net, Value(INF)), "B", "N");
        w.place(addVoltmeter(net), "B", "N");
        w.neutralAt("N");
        (void)net.potentials(path);
        ASSERT_EQ(net.errorMessage(), "");
        // Tolerances: a few roundings of numbers near 10.
        EXPECT_LT(std::abs(net.dipole(l).I() - 2.0), 1e-12);
        EXPECT_EQ(net.dipole(l).U(), 0.0);
        EXPECT_LT(std::abs(net.dipole(r).U() - 10.0), 1e-12);
        EXPECT_LT(std::abs(std::abs(net.dipole(e).I()) - 2.0), 1e-12);
    }
}

TEST(NodalSolution, RepeatedCallsAndRecoveryAfterAFailure) {
    Network net(0.0);
    Wiring w(net);
    const DipoleIndex e1 = w.place(addDCvoltageSource(net, Value(5.0)), "N", "A");
    const DipoleIndex e2 = w.place(addDCvoltageSource(net, Value(6.0), {}, Value("E2")), "N", "A");
    w.place(addResistor(net, Value(1.0)), "A", "N");
    w.neutralAt("N");
    const std::string loop = "système singulier : boucle d'éléments d'impédance nulle fermée par E2 "
                             "(DCvoltageSource0) : le courant qui y circule n'est pas déterminé";
    (void)net.potentials();
    EXPECT_EQ(net.errorMessage(), loop);
    net.dipole(e2).writeE(5.0);  // equal sources in parallel are still two ideal constraints on one node
    (void)net.potentials();
    EXPECT_EQ(net.errorMessage(), loop);
    net.dipole(e2).writeR(1.0);
    const std::vector<std::complex<double>> first = net.potentials();
    EXPECT_EQ(net.errorMessage(), "");
    EXPECT_EQ(net.potentials(), first);
    EXPECT_NEAR(first[1].real(), 5.0, 1e-12);
    EXPECT_NEAR(net.dipole(e1).I().real(), 5.0, 1e-12);  // 5 A into the resistor, nothing from e2
}

// A feeder ladder with meshes, solved by both paths: the same potentials, and KCL at every node.
TEST(NodalSolution, SparseAndDensePathsAgree) {
    const auto build = [](Network& net) {
        Wiring w(net);
        w.place(addACvoltageSource(net, Value(1000.0), Value(50.0), Value(0.0)), "N", "P0");
        w.place(addImpedance(net, Value(Value::List{Value(0.01), Value(0.05)})), "P0", "B0");
        for (int k = 0; k < 40; ++k) {
            const std::string here = fmt::format("B{}", k);
            const std::string next = fmt::format("B{}", k + 1);
            w.place(addImpedance(net, Value(Value::List{Value(0.1 + 0.01 * k), Value(0.3)})), here, next);
            w.place(addImpedance(net, Value(Value::List{Value(20.0 + k), Value(5.0)})), here, "N");
            if (k % 7 == 3) w.place(addImpedance(net, Value(Value::List{Value(0.5), Value(1.0)})), here, "B0");
            if (k % 11 == 5) w.place(addACcurrentSource(net, Value(2.0), Value(50.0), Value(0.5)), "N", here);
        }
        w.neutralAt("N");
    };
    Network dense;
    Network sparse;
    build(dense);
    build(sparse);
    const std::vector<std::complex<double>> vd = dense.potentials(SolvePath::Dense);
    const std::vector<std::complex<double>> vs = sparse.potentials(SolvePath::Sparse);
    ASSERT_EQ(dense.errorMessage(), "");
    ASSERT_EQ(sparse.errorMessage(), "");
    ASSERT_EQ(vd.size(), vs.size());
    for (std::size_t k = 0; k < vd.size(); ++k) {
        SCOPED_TRACE(k);
        // Two direct solves of a well-conditioned system of potentials near 1000 V.
        EXPECT_LT(std::abs(vd[k] - vs[k]), 1e-9);
    }
    EXPECT_LT(kclResidual(dense), 1e-9);
    EXPECT_LT(kclResidual(sparse), 1e-9);
}

// Above the dense limit the solution goes sparse by itself; Tellegen's theorem (the complex powers that all
// elements absorb sum to zero) and KCL hold on the result.
TEST(NodalSolution, LargeNetworkTakesTheSparsePathAndConservesPower) {
    Network net;
    Wiring w(net);
    w.place(addACvoltageSource(net, Value(20000.0), Value(50.0), Value(0.0)), "N", "B0");
    for (int k = 0; k < 1500; ++k) {
        const std::string here = fmt::format("B{}", k);
        w.place(addImpedance(net, Value(Value::List{Value(0.05), Value(0.12)})), here, fmt::format("B{}", k + 1));
        w.place(addImpedance(net, Value(Value::List{Value(800.0 + k % 13), Value(300.0)})), here, "N");
        if (k % 25 == 10) {
            w.place(addImpedance(net, Value(Value::List{Value(0.4), Value(0.9)})), here, fmt::format("B{}", k - 9));
        }
    }
    w.neutralAt("N");
    // 1502 nodes: 1501 free potentials and the source's current, above the dense limit.
    ASSERT_GT(net.potentials().size(), static_cast<std::size_t>(DENSE_SOLVE_LIMIT));
    ASSERT_EQ(net.errorMessage(), "");
    std::complex<double> absorbed = 0.0;
    double scale = 0.0;
    for (const Dipole& d : net.networkComponents()) {
        absorbed += d.U() * std::conj(d.I());
        scale += std::abs(d.U() * std::conj(d.I()));
    }
    // Rounding relative to the total power moved through the network.
    EXPECT_LT(std::abs(absorbed), 1e-9 * scale);
    EXPECT_LT(kclResidual(net), 1e-8);
}

// The worst share of Kirchhoff's current law that the elements' currents leave unbalanced at a junction: the sum
// of the currents leaving the junction into its elements over the current through it (half the sum of their
// moduli). An element's current flows in its impedance, behind its ratio t: at its portIn it is I/conj(t). The
// neutral's junction is left out, as ideal transformers return the difference of their two currents through
// the neutral, which no element carries.
double worstJunctionImbalance(const Network& net) {
    const Topology& topology = net.topology();
    const std::int32_t neutral = topology.nodeJunction[0];
    double worst = 0.0;
    for (std::int32_t j = 0; j + 1 < static_cast<std::int32_t>(topology.junctionStart.size()); ++j) {
        if (j == neutral) continue;
        std::complex<double> sum = 0.0;
        double moduli = 0.0;
        for (std::int32_t p = topology.junctionStart[j]; p < topology.junctionStart[j + 1]; ++p) {
            const PortIndex port = topology.junctionPorts[p];
            const Dipole& d = net.dipole(slotOwner(port));
            const std::complex<double> leaving = isPortInSlot(port) ? d.I() / std::conj(dipole_ratio(d)) : -d.I();
            sum += leaving;
            moduli += std::abs(leaving);
        }
        if (moduli > 0.0) worst = std::max(worst, std::abs(sum) / (moduli / 2.0));
    }
    return worst;
}

// Random grids whose 1e-4 Ω switches sit beside 100 Ω loads, with ammeters, ideal transformers and chains of
// ratios: a sparse factorisation that pivots for sparsity loses digits here (unchecked, its answer leaves 4e-6
// of a junction's current unbalanced and voltages off by 1.4e-7 of the largest). The sparse answer must be the
// dense path's and balance at every junction.
TEST(NodalSolution, IllConditionedGridSolvedSparseAsDense) {
    for (const std::uint64_t seed : {3, 5, 21}) {
        SCOPED_TRACE(seed);
        const std::unique_ptr<Network> sparse = testing::randomGrid(300, seed);
        const std::unique_ptr<Network> dense = testing::randomGrid(300, seed);
        // As many free potentials as nodes but one, and more than the dense limit: the solution goes sparse.
        ASSERT_GT(sparse->potentials().size(), static_cast<std::size_t>(DENSE_SOLVE_LIMIT) + 1);
        (void)dense->potentials(SolvePath::Dense);
        ASSERT_EQ(sparse->errorMessage(), "");
        ASSERT_EQ(dense->errorMessage(), "");

        double largest = 0.0;
        for (const Dipole& d : dense->networkComponents()) largest = std::max(largest, std::abs(d.U()));
        double worst = 0.0;
        std::string where;
        for (std::size_t k = 0; k < dense->networkComponents().size(); ++k) {
            const double off = std::abs(sparse->networkComponents()[k].U() - dense->networkComponents()[k].U());
            if (off > worst) {
                worst = off;
                where = dense->networkComponents()[k].text();
            }
        }
        // The dense path itself is within 1e-11 of the largest voltage (the condition number is near 1e9).
        EXPECT_LT(worst, 1e-9 * largest) << "at " << where;
        // A switch's current is its voltage of some 1e-5 V, the difference of two potentials near 400 V, times
        // 1e4 S: their rounding alone leaves up to 2e-10 of the current through a junction (the dense path's
        // figure here); 1e-9 holds that with a margin.
        EXPECT_LT(worstJunctionImbalance(*dense), 1e-9);
        EXPECT_LT(worstJunctionImbalance(*sparse), 1e-9);
    }
}

// A caller that drops the network after the solution may leave the admittance matrices unbuilt: the
// results, the failure texts and the exceptions (which the matrix build would have met first) are the same.
TEST(NodalSolution, SolutionWithoutStoredMatricesIsTheSame) {
    struct Case {
        const char* name;
        std::unique_ptr<Network> (*build)();
    };
    const Case cases[] = {
        {"divider behind a ratio", [] { return testing::tapDivider().net; }},
        {"infinite phase shift",
         [] {
             testing::TapDivider c = testing::tapDivider();
             c.net->dipole(c.r1).extra().set("phaseShift", Value(std::numeric_limits<double>::infinity()));
             return std::move(c.net);
         }},
        {"two infinite phase shifts",
         [] {
             testing::TapDivider c = testing::tapDivider();
             c.net->dipole(c.r2).extra().set("phaseShift", Value(std::numeric_limits<double>::infinity()));
             c.net->dipole(c.r1).extra().set("phaseShift", Value(-std::numeric_limits<double>::infinity()));
             return std::move(c.net);
         }},
        {"infinite phase shift on an open element",
         [] {
             testing::TapDivider c = testing::tapDivider();
             const DipoleIndex open = addResistor(*c.net, Value(std::numeric_limits<double>::infinity()));
             c.net->connect(portInIndex(open), portOutIndex(c.r1));
             c.net->connect(portOutIndex(open), portInIndex(c.source));
             c.net->dipole(open).extra().set("phaseShift", Value(std::numeric_limits<double>::infinity()));
             return std::move(c.net);
         }},
        {"zero base power",
         [] {
             testing::TapDivider c = testing::tapDivider();
             c.net->setSbase(0.0);
             return std::move(c.net);
         }},
        {"coupled lines",
         [] {
             testing::CoupledPair p = testing::coupledReactances("same", false);
             enable(*p.net, *p.net);
             return std::move(p.net);
         }},
        {"voltage sources in parallel",
         [] {
             auto n = std::make_unique<Network>(0.0);
             Wiring w(*n);
             w.place(addDCvoltageSource(*n, Value(5.0)), "N", "A");
             w.place(addDCvoltageSource(*n, Value(6.0)), "N", "A");
             w.place(addResistor(*n, Value(1.0)), "A", "N");
             w.neutralAt("N");
             return n;
         }},
    };
    // What a solution leaves: the exception's text, or the error text, node potentials and element values.
    const auto outcome = [](Network& net, StoredMatrices matrices) {
        std::string out;
        try {
            const std::vector<std::complex<double>> v = potentials(net, SolvePath::Automatic, matrices);
            out = "error: " + net.errorMessage() + "\n";
            for (const std::complex<double> x : v) out += fmt::format("V {} {}\n", x.real(), x.imag());
            for (const Dipole& d : net.networkComponents()) {
                out += fmt::format("I {} {} U {} {}\n", d.I().real(), d.I().imag(), d.U().real(), d.U().imag());
            }
        } catch (const core::ValueError& e) {
            out = std::string("ValueError: ") + e.what();
        } catch (const core::ServerError& e) {
            out = std::string("ServerError: ") + e.what();
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Network> rebuilt = c.build();
        const std::unique_ptr<Network> left = c.build();
        const std::string expected = outcome(*rebuilt, StoredMatrices::Rebuilt);
        EXPECT_EQ(outcome(*left, StoredMatrices::NotNeeded), expected);
    }
}

TEST(NodalSolution, InfinitePhaseShiftIsARequestError) {
    testing::TapDivider c = testing::tapDivider();
    c.net->dipole(c.r1).extra().set("phaseShift", Value(std::numeric_limits<double>::infinity()));
    EXPECT_THROW((void)c.net->potentials(), core::ValueError);
}

}  // namespace
}  // namespace tarvolt::network
