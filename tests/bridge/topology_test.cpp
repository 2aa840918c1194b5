/*
 * Builds small networks by hand and checks what Topology derives from them: node names, series
 * groups, shunts, parents, limits and the exact wording of its refusals. Dipoles are placed
 * between named points through Wiring, the neutral is wired, and then a Topology is constructed,
 * which also numbers the nodes of the network. Node numbers are therefore read back through
 * Fixture::node after that construction. Some refusals come from the constructor, others when
 * series_impedance, series_tap, ampacity or find_node is called. The last tests cover the split
 * between numbering the nodes and assembling the admittance matrices.
 */
#include "bridge/topology.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using network::DipoleIndex;
using network::Network;
using testing::expectError;
using testing::Wiring;

// The list holds resistance first, then reactance: rx(2.0, 4.0) stands for 2 + 4j.
Value rx(double r, double x) { return Value(Value::List{Value(r), Value(x)}); }

// A slack at A, named; every test adds what it needs and wires the neutral at N.
struct Fixture {
    // The declaration order matters: members are initialised in this order, w is built on net, and
    // the initialiser of slack uses both.
    Network net;
    Wiring w{net};
    DipoleIndex slack = w.place(network::addSlackBus(net, Value(20.0), {}, {}, {}, {}, Value("S")), "A", "N");
    Fixture() { net.setUbase(20.0); }
    // Valid after a Topology has been built on net: before that the point has no number to
    // dereference. The point must also not be the neutral or an inner point of a branch.
    int node(std::string_view point) { return *net.port(w.point(point)).numNode(); }
};

// All the refusals here are thrown by the constructor, so the lambdas build a Topology and do
// nothing else with it.
TEST(Topology, RefusesWhatTheStudiesCannotRepresent) {
    {
        // The base voltage stays at its default, which the 10 kV block below shows to be accepted,
        // so the missing slack is the sole reason for a refusal.
        Network net;
        Wiring w(net);
        (void)w.place(network::addPQbus(net, Value(1.0), {}, {}, Value("L")), "A", "N");
        w.neutralAt("N");
        expectError<core::BridgeError>([&] { Topology t(net); },
                                       "un SlackBus (poste source ou générateur de référence) est nécessaire");
    }
    // NaN fails every ordered comparison, so a check written as "ubase <= 0" would let it through;
    // it is listed beside zero and a negative base for that reason.
    for (const double ubase : {0.0, -20.0, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(ubase);
        Fixture f;
        f.w.neutralAt("N");
        // Replaces the 20 kV set by the Fixture constructor.
        f.net.setUbase(ubase);
        expectError<core::BridgeError>([&] { Topology t(f.net); },
                                       "tension nominale inconnue : renseigner <grid-voltage>");
    }
    {
        Network net;  // no grid voltage: the default base of 10 kV
        Wiring w(net);
        (void)w.place(network::addSlackBus(net, Value(10.0)), "A", "N");
        w.neutralAt("N");
        EXPECT_EQ(Topology(net).kv(), 10.0);
    }
    {
        // Just two dipoles meet at X, so J and K form a single branch, reported by their joined
        // names. The switch is open (false), yet the source in the branch is still refused.
        Fixture f;
        (void)f.w.place(network::addDCcurrentSource(f.net, Value(1.0), {}, Value("J")), "A", "X");
        (void)f.w.place(network::addSwitch(f.net, false, {}, Value("K")), "X", "B");
        (void)f.w.place(network::addPQbus(f.net, Value(1.0)), "B", "N");
        f.w.neutralAt("N");
        expectError<core::BridgeError>([&] { Topology t(f.net); },
                                       "source dans la branche J+K : non supportée par ce calcul");
    }
    {
        Fixture f;  // a NaN e.m.f. is a source like any other
        (void)f.w.place(network::addACvoltageSource(f.net, Value(std::nan("")), Value(50.0), {}, {}, Value("E")), "A", "B");
        (void)f.w.place(network::addPQbus(f.net, Value(1.0)), "B", "N");
        f.w.neutralAt("N");
        expectError<core::BridgeError>([&] { Topology t(f.net); },
                                       "source dans la branche E : non supportée par ce calcul");
    }
    {
        // An ammeter alone between A and B leaves a branch of zero impedance, whose admittance 1/z
        // would be undefined.
        Fixture f;
        (void)f.w.place(network::addAmperemeter(f.net, {}, Value("A1")), "A", "B");
        (void)f.w.place(network::addPQbus(f.net, Value(1.0)), "B", "N");
        f.w.neutralAt("N");
        expectError<core::BridgeError>([&] { Topology t(f.net); }, "branche d'impédance nulle (A1) : non supportée");
    }
}

// The counterpart of the source refusals above: a source is accepted when it drives nothing
// between two nodes.
TEST(Topology, SourcesThatDoNotCount) {
    Fixture f;
    // A zero e.m.f. in series with a line, and a source looping on one node.
    (void)f.w.place(network::addDCvoltageSource(f.net, Value(0.0), {}, Value("E0")), "A", "X");
    (void)f.w.place(network::addImpedance(f.net, rx(1.0, 1.0), {}, Value("Z")), "X", "B");
    (void)f.w.place(network::addDCcurrentSource(f.net, Value(1.0), {}, Value("loop")), "B", "B");
    (void)f.w.place(network::addPQbus(f.net, Value(1.0)), "B", "N");
    f.w.neutralAt("N");
    const Topology t(f.net);
    // The assertion must stop the test on failure, because the next line indexes group 0. The
    // looping source starts and ends on B and so adds no group, while the load goes to the neutral
    // and is not a series element either.
    ASSERT_EQ(t.series().size(), 1U);
    // The zero e.m.f. is accepted but remains part of the branch, so its name still appears in the
    // label.
    EXPECT_EQ(t.series_name(0), "E0+Z");
}

// A node takes the name of a generator on it, then that of a load, and falls back to N followed by
// its number when the name is empty, already used or absent. At B the load is placed before the
// generator, so the expected Gen1 shows that the kind of bus decides and not the order of
// placement.
TEST(Topology, NodeNamesPreferGeneratorsAndStayDistinct) {
    Fixture f;
    (void)f.w.place(network::addImpedance(f.net, rx(1.0, 1.0), {}, Value("Z1")), "A", "B");
    (void)f.w.place(network::addPQbus(f.net, Value(1.0), {}, {}, Value("Load1")), "B", "N");
    (void)f.w.place(network::addPVbus(f.net, Value(1.0), {}, {}, {}, {}, {}, {}, Value("Gen1")), "B", "N");
    (void)f.w.place(network::addImpedance(f.net, rx(1.0, 1.0), {}, Value("Z2")), "B", "C");
    (void)f.w.place(network::addPQbus(f.net, Value(1.0), {}, {}, Value("Gen1")), "C", "N");
    (void)f.w.place(network::addImpedance(f.net, rx(1.0, 1.0), {}, Value("Z3")), "C", "D");
    (void)f.w.place(network::addPQbus(f.net, Value(1.0), {}, {}, Value("")), "D", "N");
    (void)f.w.place(network::addImpedance(f.net, rx(1.0, 1.0), {}, Value("Z4")), "C", "E");
    (void)f.w.place(network::addImpedance(f.net, rx(1.0, 1.0), {}, Value("Z5")), "C", "E");
    (void)f.w.place(network::addImpedance(f.net, rx(1.0, 1.0), {}, Value("Z6")), "C", "E");
    f.w.neutralAt("N");
    const Topology t(f.net);
    const auto& names = t.names();
    EXPECT_EQ(names[f.node("A")], "S");
    EXPECT_EQ(names[f.node("B")], "Gen1");
    // Two nodes with the same name could not be told apart by find_node, so the load called Gen1
    // on C does not pass its name on.
    EXPECT_EQ(names[f.node("C")], fmt::format("N{}", f.node("C")));  // Gen1 is taken
    EXPECT_EQ(names[f.node("D")], fmt::format("N{}", f.node("D")));  // empty name
    // Three impedances end at E, which keeps it a node. A point where just two non-bus dipoles
    // meet, like X between E0 and Z above, is absorbed into one branch and gets no number.
    EXPECT_EQ(names[f.node("E")], fmt::format("N{}", f.node("E")));  // no bus element
}

// The number in a fallback name is not known before the network is numbered, so the test builds a
// first Topology to learn it, renames the slack, then builds a second one. The wiring does not
// change in between.
TEST(Topology, FallbackNameAlreadyTakenIsSuffixed) {
    Fixture f;
    (void)f.w.place(network::addImpedance(f.net, rx(1.0, 1.0)), "A", "B");
    // This load has no name, which forces B to use its fallback name.
    const DipoleIndex load = f.w.place(network::addPQbus(f.net, Value(1.0)), "B", "N");
    f.w.neutralAt("N");
    // Name the slack after the node that will fall back: the two must not merge into one feeder bus.
    (void)Topology(f.net);
    const int b = f.node("B");
    f.net.dipole(f.slack).setName(Value(fmt::format("N{}", b)));
    const Topology t(f.net);
    EXPECT_EQ(t.names()[f.node("A")], fmt::format("N{}", b));
    // The suffix starts at 2. If B had number 1, the slack on A would hold "N1" and B would become
    // "N1#2".
    EXPECT_EQ(t.names()[b], fmt::format("N{}#2", b));
    // The suffixed name is a full node name: looking it up leads to B and not to the slack that
    // holds the plain form.
    EXPECT_EQ(t.find_node(Value(fmt::format("N{}#2", b))), b);
    (void)load;
}

TEST(Topology, ShuntsAndParallelGroups) {
    Fixture f;
    // L1 is drawn from B to A and L2 from A to B, so the test also covers two opposite directions
    // within one group.
    const DipoleIndex l1 = f.w.place(network::addImpedance(f.net, rx(2.0, 4.0), {}, Value("L1")), "B", "A");
    const DipoleIndex l2 = f.w.place(network::addImpedance(f.net, rx(1.0, 3.0), {}, Value("L2")), "A", "B");
    (void)f.w.place(network::addResistor(f.net, Value(100.0), {}, Value("R")), "B", "N");
    (void)f.w.place(network::addCapacitor(f.net, Value(1e-6), {}, Value("C")), "B", "N");
    f.w.neutralAt("N");
    const Topology t(f.net);
    ASSERT_EQ(t.series().size(), 1U);
    const SeriesGroup& g = t.series()[0];
    // The ends of a group are stored with the lower node number first, independent of how the
    // lines were drawn.
    EXPECT_LT(g.a, g.b);
    // Both branches, in the network's branch order, whatever their drawing direction.
    const auto& branches = f.net.branches();
    // The network's branch order need not be the order of placement, so the expected label is
    // worked out from the dipole found in the group's first branch.
    const std::string first = branches[g.branches[0]].dipoles()[0] == l1 ? "L1" : "L2";
    EXPECT_EQ(t.series_name(0), first == "L1" ? "L1+L2" : "L2+L1");
    EXPECT_EQ(g.branches.size(), 2U);
    // (2 + 4j) ∥ (1 + 3j), by hand.
    const std::complex<double> z1(2.0, 4.0), z2(1.0, 3.0);
    // The product is -10 + 10j and the sum 3 + 7j, which gives (40 + 100j)/58, about 0.690 +
    // 1.724j ohm.
    const std::complex<double> zp = z1 * z2 / (z1 + z2);
    EXPECT_NEAR(std::abs(t.series_impedance(0) - zp), 0.0, 1e-12);  // round-off only
    // The resistor and the capacitor both join B to the neutral, and their admittances are added
    // into one entry for B.
    ASSERT_EQ(t.shunt().size(), 1U);
    EXPECT_EQ(t.shunt()[0].first, f.node("B"));
    // The conductance is 1/100 = 0.01 S and the susceptance 2π·50·1e-6, about 3.14e-4 S. The test
    // sets no frequency, so the 50 Hz is the network's default.
    const std::complex<double> y(1.0 / 100.0, 2.0 * std::numbers::pi * 50.0 * 1e-6);
    EXPECT_NEAR(std::abs(t.shunt()[0].second - y), 0.0, 1e-15);  // round-off only
    (void)l1;
    (void)l2;
}

// The admittances 1/(2j) = -0.5j and 1/(-2j) = +0.5j cancel, so the group's impedance would be one
// divided by zero.
TEST(Topology, ResonantParallelGroupIsRefused) {
    Fixture f;
    (void)f.w.place(network::addImpedance(f.net, rx(0.0, 2.0), {}, Value("X+")), "A", "B");
    (void)f.w.place(network::addImpedance(f.net, rx(0.0, -2.0), {}, Value("X-")), "A", "B");
    (void)f.w.place(network::addPQbus(f.net, Value(1.0)), "B", "N");
    f.w.neutralAt("N");
    // Construction succeeds and the group exists; the refusal comes when its impedance is asked
    // for. A caller that does not need the impedance can still use the topology.
    ASSERT_EQ(Topology(f.net).series().size(), 1U);
    const Topology t(f.net);
    expectError<core::BridgeError>([&] { (void)t.series_impedance(0); },
                                   fmt::format("branches en parallèle de somme d'admittances nulle ({}) : non supporté "
                                               "par ce calcul",
                                               t.series_name(0)));
}

// An open switch gives no series group, so C cannot be reached from the slack although its load
// still makes it a numbered node.
TEST(Topology, OpenSwitchCutsNodesOffTheParentTree) {
    Fixture f;
    (void)f.w.place(network::addImpedance(f.net, rx(1.0, 1.0), {}, Value("Z")), "A", "B");
    (void)f.w.place(network::addPQbus(f.net, Value(1.0)), "B", "N");
    (void)f.w.place(network::addSwitch(f.net, false, {}, Value("K")), "B", "C");
    (void)f.w.place(network::addPQbus(f.net, Value(1.0)), "C", "N");
    f.w.neutralAt("N");
    const Topology t(f.net);
    EXPECT_EQ(t.series().size(), 1U);
    const auto& parents = t.parents();
    // An empty parent has two meanings: A has none because the slack is the root, and C has none
    // because it is cut off. A walk up the tree that ends on an empty parent must therefore check
    // that it ended on the slack.
    EXPECT_FALSE(parents[f.node("A")].has_value());
    EXPECT_EQ(parents[f.node("B")], f.node("A"));
    EXPECT_FALSE(parents[f.node("C")].has_value());
}

TEST(Topology, TapChangerAtUnityRatioIsTappedAndRefusedInParallel) {
    Fixture f;
    const DipoleIndex tr = f.w.place(network::addImpedance(f.net, rx(0.4, 4.0), {}, Value("T1")), "A", "B");
    // Position 0 changes nothing in the ratio. The group must still count as tapped, so the
    // presence of the setting matters and not its value.
    f.net.dipole(tr).extra().set("tapPos", Value(0));
    (void)f.w.place(network::addPQbus(f.net, Value(1.0)), "B", "N");
    f.w.neutralAt("N");
    {
        // The scope ends this Topology before a second line is added, and a new one is built below
        // to take the change into account.
        const Topology t(f.net);
        EXPECT_NE(t.series_tap(0), nullptr);
    }
    (void)f.w.place(network::addImpedance(f.net, rx(1.0, 1.0), {}, Value("L")), "A", "B");
    // Adding L between the same two points turns group 0 into a parallel group. Building the
    // topology still works, and series_tap is what refuses it.
    const Topology t(f.net);
    expectError<core::BridgeError>([&] { (void)t.series_tap(0); },
                                   fmt::format("transformateurs ou lignes en parallèle avec prise ({}) : non supporté "
                                               "par ce calcul ; utiliser le load flow classique",
                                               t.series_name(0)));
    // The label may be T1+L or L+T1 depending on the branch order, so the test looks for the
    // transformer's name anywhere in it.
    EXPECT_NE(t.series_name(0).find("T1"), std::string::npos);
}

// A limit of zero, like an absent one, means that no limit is set, and a group without any limit
// gets infinity. The limits 0 and 80 thus give 80 and not 0.
TEST(Topology, AmpacityIsTheSmallestNonZeroImax) {
    struct Case {
        std::vector<Value> limits;
        double expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{{Value(300.0), Value(250.0)}, 250.0}, Case{{Value(0.0)}, inf}, Case{{}, inf},
                          Case{{Value(0.0), Value(80)}, 80.0}, Case{{Value(inf), Value(0.0)}, inf}}) {
        Fixture f;
        // An empty list of limits must still place one impedance, otherwise there would be no
        // group 0 to query. That impedance then carries no Imax at all.
        for (std::size_t k = 0; k < std::max<std::size_t>(c.limits.size(), 1); ++k) {
            const DipoleIndex z = f.w.place(network::addImpedance(f.net, rx(1.0, 1.0)), "A", "B");
            if (k < c.limits.size()) f.net.dipole(z).extra().set("Imax", c.limits[k]);
        }
        (void)f.w.place(network::addPQbus(f.net, Value(1.0)), "B", "N");
        f.w.neutralAt("N");
        // The comparison is exact: the result is one of the given limits or infinity, with no
        // arithmetic that could round it.
        EXPECT_EQ(Topology(f.net).ampacity(0), c.expected);
    }
    Fixture f;
    const DipoleIndex z = f.w.place(network::addImpedance(f.net, rx(1.0, 1.0)), "A", "B");
    // Text that is not a number gives a ValueError, whereas the non-finite and negative numbers of
    // the next test give a BridgeError. The impedance has no name, hence None in the message.
    f.net.dipole(z).extra().set("Imax", Value("beaucoup"));
    (void)f.w.place(network::addPQbus(f.net, Value(1.0)), "B", "N");
    f.w.neutralAt("N");
    const Topology t(f.net);
    expectError<core::ValueError>([&] { (void)t.ampacity(0); },
                                  "réglage Imax du dipole None : nombre attendu, 'beaucoup' reçu");
}

// An undefined limit is no limit that anyone set: taking it as none would report a line at 0 % loading and let
// every loading check pass; a negative one would give a negative loading, which passes them too. Either is
// refused wherever it stands among the group's limits.
TEST(Topology, AnUndefinedOrNegativeImaxIsRefused) {
    const Value nan(std::nan(""));
    const std::string undefined = "réglage Imax du dipole Z : valeur non finie (nan)";
    const std::string negative = "réglage Imax du dipole Z : valeur -5.0 refusée : elle doit être positive ou nulle";
    struct Case {
        std::vector<Value> limits;
        std::string message;
    };
    // NaN is tried on both sides of 300 because a plain minimum depends on the order:
    // std::min(300, nan) gives 300 and std::min(nan, 300) gives nan. The text "nan" must end in
    // the same message as the number, and minus infinity is reported as non-finite rather than as
    // negative.
    for (const Case& c : {Case{{nan}, undefined}, Case{{Value(300.0), nan}, undefined},
                          Case{{nan, Value(300.0)}, undefined}, Case{{Value("nan")}, undefined},
                          Case{{Value(300.0), Value(-5.0)}, negative},
                          Case{{Value(-std::numeric_limits<double>::infinity())},
                               "réglage Imax du dipole Z : valeur non finie (-inf)"}}) {
        SCOPED_TRACE(c.message + " " + std::to_string(c.limits.size()));
        Fixture f;
        for (const Value& limit : c.limits) {
            // All the impedances are named Z, so the expected message does not depend on which one
            // holds the bad limit.
            const DipoleIndex z = f.w.place(network::addImpedance(f.net, rx(1.0, 1.0), {}, Value("Z")), "A", "B");
            f.net.dipole(z).extra().set("Imax", limit);
        }
        (void)f.w.place(network::addPQbus(f.net, Value(1.0)), "B", "N");
        f.w.neutralAt("N");
        // This construction must succeed: limits are read when ampacity is called.
        const Topology t(f.net);
        expectError<core::BridgeError>([&] { (void)t.ampacity(0); }, c.message);
    }
}

// A lookup tries node names before dipole identifiers; with the second argument true, the value is
// a port identifier instead.
TEST(Topology, FindNodeByNameIdentifierOrPort) {
    Fixture f;
    (void)f.w.place(network::addImpedance(f.net, rx(1.0, 1.0)), "A", "B");
    const DipoleIndex load = f.w.place(network::addPQbus(f.net, Value(1.0), {}, {}, Value("7")), "B", "N");
    const DipoleIndex pv = f.w.place(network::addPVbus(f.net, Value(1.0), {}, {}, {}, {}, {}, {}, Value("G")), "C", "N");
    (void)f.w.place(network::addImpedance(f.net, rx(1.0, 1.0)), "A", "C");
    f.w.neutralAt("N");
    // The identifier 7 on the slack competes with the load named "7", so the lookup of "7" below
    // would lead to A if identifiers came first.
    f.net.dipole(f.slack).setId(Value(7));
    f.net.dipole(pv).setId(Value(5));
    const Topology t(f.net);
    const int b = f.node("B");
    const int c = f.node("C");
    const auto pvId = f.net.dipole(pv).Id();
    EXPECT_EQ(t.find_node(Value("  G ")), c);                        // node name, blanks trimmed
    EXPECT_EQ(t.find_node(Value(static_cast<double>(pvId))), c);     // 3.0 looked up as 3
    EXPECT_EQ(t.find_node(Value("7")), b);                           // a node name wins over an identifier
    // Port ids of the wiring are 2d + 1 (portIn) and 2d + 2 (portOut); the load's portIn stands on B.
    const auto loadPort = 2 * static_cast<std::int64_t>(load) + 1;
    EXPECT_EQ(t.find_node(Value(loadPort), true), b);
    // This port exists, but it stands on the neutral, which is not a node that can be returned, so
    // the error is the same as for an unknown port.
    const auto neutralPort = 2 * static_cast<std::int64_t>(load) + 2;
    expectError<core::BridgeError>([&] { (void)t.find_node(Value(neutralPort), true); },
                                   fmt::format("noeud \"{}\" introuvable", neutralPort));
    expectError<core::BridgeError>([&] { (void)t.find_node(Value()); }, "noeud non indiqué");
    expectError<core::BridgeError>([&] { (void)t.find_node(Value("X9")); }, "noeud \"X9\" introuvable");
    // 1e300 does not fit a 64-bit integer, and converting it to one would be undefined behaviour.
    // It must be reported as not found, written out with all its digits.
    expectError<core::BridgeError>([&] { (void)t.find_node(Value(1e300)); },
                                   fmt::format("noeud \"{:.0f}\" introuvable", 1e300));
}

// Both ends of this load are on the neutral, so its name is known but leads to no node number.
// node_of answers with an empty value, while find_node has to throw because it returns a plain
// number.
TEST(Topology, FindNodeHitOnAnUnnumberedBusIsNotFound) {
    Fixture f;
    const DipoleIndex loose = f.w.place(network::addPQbus(f.net, Value(1.0), {}, {}, Value("loose")), "N", "N");
    f.w.neutralAt("N");
    const Topology t(f.net);
    EXPECT_FALSE(t.node_of(f.net.dipole(loose)).has_value());
    expectError<core::BridgeError>([&] { (void)t.find_node(Value("loose")); }, "noeud \"loose\" introuvable");
}

namespace deferred {

// Selects the single change that feeder makes to its base network; Plain makes none.
enum class Variant { Plain, TapRatio, PhaseShift, Coupled, NoSbase };

struct Case {
    const char* name;
    Variant variant;
    bool pending;  // the assembly is left to the result writer
};

// Slack at A, a line A-B and a load at B; the variant changes one thing the assembly reads.
std::unique_ptr<Network> feeder(Variant v) {
    // A new network is built on each call, so two networks made with the same variant share no
    // state and can be compared as independent results.
    auto net = std::make_unique<Network>();
    net->setUbase(20.0);
    Wiring w(*net);
    (void)w.place(network::addSlackBus(*net, Value(20.0), {}, {}, {}, {}, Value("S")), "A", "N");
    // The slack and this line must stay the first two dipoles placed: the test on assembly
    // failures addresses them as indices 0 and 1.
    const DipoleIndex line = w.place(network::addImpedance(*net, rx(2.0, 4.0), {}, Value("Z")), "A", "B");
    (void)w.place(network::addPQbus(*net, Value(4.0), Value(2.0), {}, Value("L")), "B", "N");
    (void)w.place(network::addImpedance(*net, rx(1.0, 3.0), {}, Value("Z2")), "B", "C");
    (void)w.place(network::addPQbus(*net, Value(1.0), Value(0.5), {}, Value("L2")), "C", "N");
    w.neutralAt("N");
    if (v == Variant::TapRatio) net->dipole(line).extra().set("tapRatio", Value(1.05));
    // A shift of zero leaves the equations as they are, but the presence of the setting is enough
    // to have the matrices built at once.
    if (v == Variant::PhaseShift) net->dipole(line).extra().set("phaseShift", Value(0.0));
    // The resolver finds no coupled pair; having one installed is what rules out the deferral.
    if (v == Variant::Coupled) net->setMutualResolver([](const Network&) { return std::vector<network::CoupledPair>{}; });
    if (v == Variant::NoSbase) net->setSbase(0.0);
    return net;
}

// Compares the storage arrays directly, so two matrices with equal values but different stored
// patterns are not the same here. Both must be in Eigen's compressed form: otherwise the value
// array has gaps, and its first nonZeros() entries are not the stored coefficients. A failed
// ASSERT leaves this function but not the test that called it.
void expectSameMatrix(const network::ComplexSparse& a, const network::ComplexSparse& b) {
    ASSERT_EQ(a.rows(), b.rows());
    ASSERT_EQ(a.nonZeros(), b.nonZeros());
    // The bound is inclusive because the outer array has outerSize() + 1 entries, the last one
    // marking the end of the data.
    for (Eigen::Index k = 0; k <= a.outerSize(); ++k) EXPECT_EQ(a.outerIndexPtr()[k], b.outerIndexPtr()[k]);
    for (Eigen::Index k = 0; k < a.nonZeros(); ++k) {
        EXPECT_EQ(a.innerIndexPtr()[k], b.innerIndexPtr()[k]);
        // Bit for bit: the deferred matrices must be the very numbers of the full build.
        EXPECT_EQ(a.valuePtr()[k], b.valuePtr()[k]);
    }
}

}  // namespace deferred

// The topology numbers only when the assembly is silent, and the result writer's later assembly gives
// the matrices of a full build; every other network is built in full at once, as before.
TEST(Topology, MatricesLeftPendingAreThoseOfAFullBuild) {
    using deferred::Variant;
    for (const deferred::Case& c : {deferred::Case{"plain", Variant::Plain, true},
                                    deferred::Case{"tap ratio", Variant::TapRatio, true},
                                    deferred::Case{"phase shift", Variant::PhaseShift, false},
                                    deferred::Case{"mutual coupling", Variant::Coupled, false}}) {
        SCOPED_TRACE(c.name);
        auto net = deferred::feeder(c.variant);
        const Topology topo(*net);
        EXPECT_EQ(topo.matrices_pending(), c.pending);
        // Where nothing is pending, the constructor has already assembled the matrices, so the
        // later step is run for the deferred variants alone.
        if (topo.matrices_pending()) net->assembleAdmittanceMatrices();
        // The reference takes the direct route, without any Topology, on a network of its own.
        auto reference = deferred::feeder(c.variant);
        reference->buildAdmittanceMatrices();
        ASSERT_EQ(net->numNodes(), reference->numNodes());
        ASSERT_EQ(net->admittanceMatrixPU().rows(), net->numNodes());
        deferred::expectSameMatrix(net->admittanceMatrixSI(), reference->admittanceMatrixSI());
        deferred::expectSameMatrix(net->admittanceMatrixPU(), reference->admittanceMatrixPU());
    }
}

// A network whose assembly fails keeps that failure ahead of the topology's own refusals.
TEST(Topology, AssemblyFailuresStillComeFirst) {
    {
        // Two faults are present at once, a zero base power and a missing slack. The ServerError
        // expected below shows that the assembly is attempted before the slack is looked for.
        auto net = deferred::feeder(deferred::Variant::NoSbase);
        net->dipole(DipoleIndex{0}).setType("PQbus");  // no slack left: the topology would refuse that
        expectError<core::ServerError>([&] { Topology t(*net); },
                                       "division par zéro : la puissance de base Sbase est nulle");
    }
    {
        auto net = deferred::feeder(deferred::Variant::Plain);
        // Index 1 is the line A-B. An infinite shift fails in the assembly with a ValueError,
        // which again must win over the refusal for the missing slack.
        net->dipole(DipoleIndex{1}).extra().set("phaseShift", Value(std::numeric_limits<double>::infinity()));
        net->dipole(DipoleIndex{0}).setType("PQbus");
        expectError<core::ValueError>([&] { Topology t(*net); },
                                      fmt::format("déphasage infini sur le dipôle {} : inf", net->dipole(DipoleIndex{1}).text()));
    }
}

}  // namespace
}  // namespace tarvolt::bridge
