/*
 * Checks how build_grid turns a network of dipoles into the graph used for smart-grid studies:
 * which elements become edges, how chains and parallel branches merge, what names the nodes get
 * and which inputs are refused. The BuildGrid tests start from a fresh feeder(), except the
 * resonance test, which wires its own two-branch network. Several of them then overwrite a name or
 * an extra setting through a fixed dipole index before calling build_grid, so the order in which
 * feeder() places its elements matters. Results are looked up by edge name with edge() and
 * compared without regard to direction by joins().
 */
#include "bridge/smartgrid/graph.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using der::flisr::GEdge;
using testing::expectError;

// In each case where a value is present, the fallback is the opposite of the expected answer, so a
// value wrongly treated as absent fails the test. Text "1.0" counts as yes but "1.00" does not:
// text is matched as a word, not read as a number.
TEST(Truthy, YesWordsOnlyAndTheDefaultOnlyWhenAbsent) {
    struct Case {
        std::string name;
        Value v;
        bool fallback;
        bool yes;
    };
    for (const Case& c :
         {Case{"absent, default yes", Value(), true, true}, Case{"absent", Value(), false, false},
          Case{"false", Value(false), true, false}, Case{"true", Value(true), false, true},
          Case{"TRUE", Value("TRUE"), false, true}, Case{"oui with blanks", Value("  oui "), false, true},
          Case{"Yes", Value("Yes"), false, true}, Case{"integer 1", Value(std::int64_t{1}), false, true},
          Case{"real 1.0", Value(1.0), false, true}, Case{"text 1.0", Value("1.0"), false, true},
          Case{"integer 0", Value(std::int64_t{0}), true, false},
          Case{"integer 2", Value(std::int64_t{2}), true, false}, Case{"empty text", Value(""), true, false},
          Case{"non", Value("non"), true, false}, Case{"1.00", Value("1.00"), true, false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(truthy(c.v, c.fallback), c.yes);
    }
}

// Impedance in ohms as the two-element list, resistance first, that addImpedance is given here.
Value rx(double r, double x) { return Value(Value::List{Value(r), Value(x)}); }

// 20 kV feeder, slack at A held at 21 kV:
//
//   A ─[L1]─[S1 breaker]─[L2]─ B ─[L3 - a]─[L3 - b]─ C ═[P1]═ D ─[SW2 open]─ E
//                                                     ╚[P2]╝
//   loads: B 5 kW, C 7 kW and a 300 kvar bank, D 1 kW and 1e-4 S to neutral, E 3 kW with 12 customers
struct Feeder {
    // Held by pointer so that the network keeps its address when a Feeder is moved.
    std::unique_ptr<network::Network> net = std::make_unique<network::Network>();
    network::Dipole& at(network::DipoleIndex d) { return net->dipole(d); }
};

// Placement order fixes the indices the tests below use: 0 is the slack, 1 is L1, 4 is the load B.
// An element inserted before one of these shifts them and makes those tests alter the wrong
// dipole.
Feeder feeder() {
    Feeder f;
    network::Network& net = *f.net;
    net.setUbase(20.0);
    testing::Wiring w(net);
    // 21 kV on the 20 kV base gives the 1.05 pu expected as v_source_pu.
    w.place(network::addSlackBus(net, Value(21.0), Value(0.0), {}, {}, {}, Value("A")), "A", "N");
    // The junctions a1 and a2 carry no slack or load to take a name from, so they come out as the
    // virtual nodes "~1" and "~2".
    const auto l1 = w.place(network::addImpedance(net, rx(1.0, 2.0), {}, Value("L1")), "A", "a1");
    const auto s1 = w.place(network::addSwitch(net, true, {}, Value("S1")), "a1", "a2");
    const auto l2 = w.place(network::addImpedance(net, rx(1.0, 1.0), {}, Value("L2")), "a2", "B");
    f.at(l1).extra().set("lengthKm", Value(2.5));
    f.at(s1).extra().set("swKind", Value("Breaker"));
    // An explicit zero, to tell a given rate apart from a missing one.
    f.at(l2).extra().set("failRate", Value(0.0));
    w.place(network::addPQbus(net, Value(0.005), Value(0.0), {}, Value("B")), "B", "N");
    // b1 joins nothing but the two halves, so they are expected back as one edge "L3" from B to C,
    // with impedance 2 × (0.5 + j0.5) = 1 + j1 Ω.
    const auto l3a = w.place(network::addImpedance(net, rx(0.5, 0.5), {}, Value("L3 - a")), "B", "b1");
    const auto l3b = w.place(network::addImpedance(net, rx(0.5, 0.5), {}, Value("L3 - b")), "b1", "C");
    f.at(l3a).extra().set("Imax", Value(400.0));
    // Given as text where the other half has a real: both forms must be read, and the smaller
    // limit, 250, holds for the whole section.
    f.at(l3b).extra().set("Imax", Value("250"));
    w.place(network::addPQbus(net, Value(0.007), Value(0.0), {}, Value("C")), "C", "N");
    const auto bank = w.place(network::addPQbus(net, Value(0.0), Value(-0.3), {}, Value("CB")), "C", "N");
    // This marking takes the bank out of the loads: it is expected among the shunts at C, and the
    // load list keeps four entries.
    f.at(bank).extra().set("derType", Value("capbank"));
    const auto p1 = w.place(network::addImpedance(net, rx(2.0, 2.0), {}, Value("P1")), "C", "D");
    const auto p2 = w.place(network::addImpedance(net, rx(2.0, 2.0), {}, Value("P2")), "C", "D");
    f.at(p1).extra().set("failRate", Value(0.1));
    f.at(p1).extra().set("Imax", Value(100.0));
    f.at(p2).extra().set("failRate", Value(0.2));
    f.at(p2).extra().set("Imax", Value(200.0));
    w.place(network::addPQbus(net, Value(0.001), Value(0.0), {}, Value("D")), "D", "N");
    w.place(network::addAdmittance(net, Value(1e-4), Value(0.0), {}, Value("Y")), "D", "N");
    const auto sw2 = w.place(network::addSwitch(net, true, {}, Value("SW2")), "D", "E");
    // SW2 is created with the same true argument as S1, yet is expected open: this text decides.
    f.at(sw2).extra().set("state", Value("OUVERT"));
    f.at(sw2).extra().set("remote", Value(" Oui "));
    const auto e = w.place(network::addPQbus(net, Value(0.003), Value(0.0), {}, Value("E")), "E", "N");
    f.at(e).extra().set("customers", Value(12.0));
    w.neutralAt("N");
    return f;
}

// A miss is a non-fatal failure and the test goes on with the first edge, so later expectations on
// it may fail too. The list must not be empty, and the reference is valid only while the grid
// lives.
const GEdge& edge(const der::flisr::DistGrid& g, const std::string& name) {
    for (const GEdge& e : g.edges) {
        if (e.name == name) return e;
    }
    ADD_FAILURE() << "no edge " << name;
    return g.edges.front();
}

bool joins(const GEdge& e, const std::string& a, const std::string& b) {
    return (e.a == a && e.b == b) || (e.a == b && e.b == a);
}

TEST(BuildGrid, SectionsSwitchesAndVirtualNodes) {
    Feeder f = feeder();
    const SmartGrid sg = build_grid(*f.net, testing::settingsTree({}));
    const der::flisr::DistGrid& g = sg.g;
    EXPECT_EQ(g.source, "A");
    EXPECT_DOUBLE_EQ(g.v_source_pu, 1.05);
    EXPECT_EQ(g.edges.front().name, "disjoncteur du poste");
    // substation breaker, L1, S1, L2, L3, the merged pair, SW2
    ASSERT_EQ(g.edges.size(), 7U);

    const GEdge& l1 = edge(g, "L1");
    const GEdge& s1 = edge(g, "S1");
    const GEdge& l2 = edge(g, "L2");
    // Which of the two junctions is numbered first is left open, here and for L2; only S1 must
    // join both.
    EXPECT_TRUE(joins(l1, "A", "~1") || joins(l1, "A", "~2"));
    EXPECT_TRUE(joins(s1, "~1", "~2"));
    EXPECT_TRUE(joins(l2, "B", "~1") || joins(l2, "B", "~2"));
    EXPECT_EQ(l1.z, std::complex<double>(1.0, 2.0));
    EXPECT_DOUBLE_EQ(l1.rate, 0.25);  // 2.5 km at 0.1 per km and year
    EXPECT_EQ(l2.rate, 0.0);          // a given zero rate is kept, no default
    ASSERT_TRUE(s1.switch_.has_value());
    EXPECT_EQ(s1.switch_->kind, "breaker");
    // S1 sets only swKind, so remote control and fault indication come with being a breaker. SW2
    // below gets remote from its own setting and has no fpi.
    EXPECT_TRUE(s1.switch_->closed && s1.switch_->remote && s1.switch_->fpi);
    EXPECT_EQ(s1.z, der::flisr::Z_SWITCH);
    // No Imax was given, which means no limit rather than zero.
    EXPECT_EQ(s1.ampacity, std::numeric_limits<double>::infinity());

    const GEdge& l3 = edge(g, "L3");
    EXPECT_TRUE(joins(l3, "B", "C"));
    EXPECT_EQ(l3.ampacity, 250.0);
    EXPECT_EQ(l3.rate, 0.05);  // none of the elements gives a rate: the section default, once
    EXPECT_EQ(l3.z, std::complex<double>(1.0, 1.0));

    // the network lists the second of the parallel chains first
    const GEdge& pair = edge(g, "P2 // P1");
    EXPECT_TRUE(joins(pair, "C", "D"));
    // equal branches in parallel halve the impedance: exact in binary
    EXPECT_EQ(pair.z, std::complex<double>(1.0, 1.0));
    // Either branch failing counts, so the rates add; the ampacities add too, 100 + 200 = 300.
    EXPECT_DOUBLE_EQ(pair.rate, 0.1 + 0.2);
    EXPECT_EQ(pair.ampacity, 300.0);

    const GEdge& sw2 = edge(g, "SW2");
    EXPECT_TRUE(joins(sw2, "D", "E"));
    ASSERT_TRUE(sw2.switch_.has_value());
    EXPECT_EQ(sw2.switch_->kind, "switch");
    EXPECT_FALSE(sw2.switch_->closed);
    EXPECT_TRUE(sw2.switch_->remote);
    EXPECT_FALSE(sw2.switch_->fpi);

    // Virtual nodes are expected at the end of the list, after the named ones.
    const std::vector<std::string> virtuals(g.nodes.end() - 2, g.nodes.end());
    EXPECT_EQ(virtuals, (std::vector<std::string>{"~1", "~2"}));
    EXPECT_EQ(g.nodes.front(), der::flisr::SRC);
}

TEST(BuildGrid, LoadsCustomersAndShunts) {
    Feeder f = feeder();
    const SmartGrid sg = build_grid(*f.net, testing::settingsTree({}));
    struct Expected {
        std::string node;
        double kw, customers;
    };
    // 5 kW → 2.5 → 2 (halves to even), 7 kW → 3.5 → 4, 1 kW → 0.5 → 0 → at least 1, a given count stays
    const std::vector<Expected> expected{{"B", 5.0, 2.0}, {"C", 7.0, 4.0}, {"D", 1.0, 1.0}, {"E", 3.0, 12.0}};
    // Fatal on a mismatch, because the loop indexes both lists by the same i. It also pins the
    // order of the loads.
    ASSERT_EQ(sg.g.loads.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].node);
        EXPECT_EQ(sg.g.loads[i].node, expected[i].node);
        EXPECT_NEAR(sg.g.loads[i].p_kw, expected[i].kw, 1e-12);  // MW × 1000 in binary
        EXPECT_EQ(sg.g.loads[i].customers, expected[i].customers);
    }
    // Summed per node, so the test does not depend on how many shunt entries a node has; a missing
    // shunt leaves zero and fails.
    std::complex<double> atC{}, atD{};
    for (const auto& [node, s] : sg.g.shunts) {
        if (node == "C") atC += s;
        if (node == "D") atD += s;
    }
    EXPECT_NEAR(atC.imag(), -300.0, 1e-9);  // the bank's −0.3 Mvar
    EXPECT_NEAR(atD.real(), 40.0, 1e-9);    // 1e-4 S × (20 kV)² = 40 kW
    int warnings = 0;
    for (const std::string& w : f.net->warnings()) {
        warnings += w == "nombre de clients non renseigné pour certaines charges : 1 client pour 2 kW" ? 1 : 0;
    }
    // B, C and D all lack a customer count, but the warning must appear once, not per load.
    EXPECT_EQ(warnings, 1);
}

TEST(BuildGrid, SettingsOfTheRequestAndRefusals) {
    {
        Feeder f = feeder();
        const SmartGrid sg =
            build_grid(*f.net, testing::settingsTree({{"rel-rate-km", "0.2"}, {"rel-rate-default", "0.5"}}));
        // The two rates reach 0.5 by different ways: L1 has a length, 2.5 km × 0.2, while L3 has
        // none and takes rel-rate-default.
        EXPECT_DOUBLE_EQ(edge(sg.g, "L1").rate, 0.5);
        EXPECT_EQ(edge(sg.g, "L3").rate, 0.5);
    }
    {
        Feeder f = feeder();
        expectError<core::BridgeError>(
            [&] {
                (void)build_grid(*f.net, testing::settingsTree({{"rel-rate-km", "inf"}}));
            },
            "<rel-rate-km> : valeur non finie (inf)");
    }
    {
        Feeder f = feeder();
        // "nan" does parse as a number and is refused for not being finite, with a BridgeError.
        // The text "deux" in the next block is no number at all and gives a ValueError.
        f.net->dipole(network::DipoleIndex{1}).extra().set("failRate", Value("nan"));
        expectError<core::BridgeError>([&] { (void)build_grid(*f.net, testing::settingsTree({})); },
                                       "réglage failRate du dipole L1 : valeur non finie (nan)");
    }
    {
        Feeder f = feeder();
        f.net->dipole(network::DipoleIndex{1}).extra().set("lengthKm", Value("deux"));
        expectError<core::ValueError>([&] { (void)build_grid(*f.net, testing::settingsTree({})); },
                                      "réglage lengthKm du dipole L1 : nombre attendu, 'deux' reçu");
    }
}

TEST(BuildGrid, NodeNamedLikeTheVirtualSourceIsRefused) {
    Feeder f = feeder();
    // Dipole 0 is the slack, whose name becomes that of its node.
    f.net->dipole(network::DipoleIndex{0}).setName(Value("__poste__"));
    expectError<core::BridgeError>([&] { (void)build_grid(*f.net, testing::settingsTree({})); },
                                   "noeud \"__poste__\" : nom réservé au poste source virtuel, renommer l'élément");
}

// A node of the network named "~1" keeps its name; the virtual nodes go round it.
TEST(BuildGrid, VirtualNamesSkipNamesInUse) {
    Feeder f = feeder();
    // Dipole 4 is the load at B, so that node is now "~1" and the junctions around S1 must take
    // "~2" and "~3".
    f.net->dipole(network::DipoleIndex{4}).setName(Value("~1"));
    const SmartGrid sg = build_grid(*f.net, testing::settingsTree({}));
    const GEdge& s1 = edge(sg.g, "S1");
    EXPECT_TRUE(joins(s1, "~2", "~3"));
    EXPECT_TRUE(joins(edge(sg.g, "L3"), "~1", "C"));
}

// Parallel sections in exact resonance (j1 Ω and −j1 Ω) have no finite combination.
TEST(BuildGrid, ParallelSectionsWhoseAdmittancesCancelAreRefused) {
    network::Network net;
    net.setUbase(20.0);
    testing::Wiring w(net);
    w.place(network::addSlackBus(net, Value(20.0), Value(0.0), {}, {}, {}, Value("A")), "A", "N");
    // 1/(j1) = −j and 1/(−j1) = +j, so the admittances sum to exactly zero and the combined
    // impedance would be a division by zero.
    w.place(network::addImpedance(net, rx(0.0, 1.0), {}, Value("X1")), "A", "B");
    w.place(network::addImpedance(net, rx(0.0, -1.0), {}, Value("X2")), "A", "B");
    w.place(network::addPQbus(net, Value(0.001), Value(0.0), {}, Value("B")), "B", "N");
    w.neutralAt("N");
    // Caught by hand because the order of the two names in the message is left open, and
    // expectError is used here with a single text.
    try {
        (void)build_grid(net, testing::settingsTree({}));
        ADD_FAILURE() << "no error";
    } catch (const core::BridgeError& e) {
        const std::string text = e.what();
        EXPECT_TRUE(
            text == "tronçons en parallèle de somme d'admittances nulle (X1 // X2) : non supporté par ce calcul" ||
            text == "tronçons en parallèle de somme d'admittances nulle (X2 // X1) : non supporté par ce calcul")
            << text;
    }
}

}  // namespace
}  // namespace tarvolt::bridge
