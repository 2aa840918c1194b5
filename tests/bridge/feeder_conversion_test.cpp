/*
 * Converts small 20 kV networks with to_feeder and compares the resulting feeder with figures
 * worked out by hand. Each test finishes its wiring, builds a Topology over the network, converts
 * it, then reads the feeder's buses, lines, transformers, loads and DERs, with powers in kW and
 * kvar. What the conversion leaves out is reported through the warnings of the network itself, not
 * through the returned value, so those tests look at the network again after the call.
 */
#include "bridge/feeder_conversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "bridge/topology.hpp"
#include "network/dipole.hpp"
#include "support/der_networks.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using network::DipoleIndex;
using testing::TwoBusFeeder;
using testing::twoBusFeeder;
using testing::Wiring;

// Loads hold their power by phase. Summing it lets the tests check the three-phase total without
// depending on how it is split; a load with no phase gives 0.
std::complex<double> total(const der::Load& l) {
    std::complex<double> s{};
    for (const auto& [phase, power] : l.s) s += power;
    return s;
}

// An impedance without a tap ratio must come out as a line, with its ohms and its current limit
// unchanged, hence the exact comparisons.
TEST(ToFeeder, TwoBusNetworkGivesOneLineAndOneLoad) {
    TwoBusFeeder c = twoBusFeeder();
    const Topology topo(*c.net);
    const FeederConversion conv = to_feeder(topo);
    const der::Feeder& fd = conv.feeder;
    EXPECT_EQ(fd.source, "S");
    EXPECT_EQ(fd.f, 50.0);
    ASSERT_EQ(fd.buses.size(), 2U);
    for (const der::Bus& b : fd.buses) EXPECT_EQ(b.kv_ll, 20.0);
    ASSERT_EQ(fd.lines.size(), 1U);
    EXPECT_EQ(fd.lines[0].name, "Z");
    EXPECT_EQ(fd.lines[0].ampacity, 150.0);
    EXPECT_EQ(fd.lines[0].z(0, 0), std::complex<double>(2.0, 4.0));
    ASSERT_EQ(fd.loads.size(), 1U);
    EXPECT_EQ(fd.loads[0].name, "Load");
    // The modulus of the complex difference bounds the kW and kvar errors with a single tolerance.
    EXPECT_NEAR(std::abs(total(fd.loads[0]) - std::complex<double>(4000.0, 2000.0)), 0.0, 1e-9);
    // The first share is constant impedance and the last constant power, so a plain load draws the
    // same power whatever its voltage.
    EXPECT_EQ(fd.loads[0].zip_, (std::array<double, 3>{0.0, 0.0, 1.0}));
    EXPECT_TRUE(fd.ders.empty());
    EXPECT_TRUE(conv.ders.empty());
}

TEST(ToFeeder, ShuntsBecomeConstantImpedanceLoads) {
    struct Case {
        double g, b;
        std::complex<double> kva;
    };
    // The expected power is conj(y)·V²: 1e-4 S × (20 000 V)² = 40 000 W, so 40 kW for the
    // conductance. A positive susceptance is capacitive and gives −40 kvar, which is why the
    // second case changes sign.
    for (const Case& c : {Case{1e-4, 0.0, {40.0, 0.0}}, Case{0.0, 1e-4, {0.0, -40.0}}}) {
        TwoBusFeeder n = twoBusFeeder();
        Wiring w(*n.net);
        // The load's own points are B (portIn) and N: wire the admittance onto the same ports.
        const DipoleIndex y = network::addAdmittance(*n.net, Value(c.g), Value(c.b), {}, Value("Y"));
        n.net->connect(n.net->dipole(y).portInIndex(), n.net->dipole(n.load).portInIndex());
        n.net->connect(n.net->dipole(y).portOutIndex(), n.net->dipole(n.load).portOutIndex());
        n.net->port(n.net->dipole(y).portInIndex()).setId(Value(901));
        n.net->port(n.net->dipole(y).portOutIndex()).setId(Value(902));
        const Topology topo(*n.net);
        const FeederConversion conv = to_feeder(topo);
        ASSERT_EQ(conv.feeder.loads.size(), 2U);
        // The shunt comes ahead of the bus's ordinary load in the list, and it is named after that
        // load, not after the admittance's own label.
        const der::Load& shunt = conv.feeder.loads[0];
        EXPECT_EQ(shunt.name, "shunt Load");
        EXPECT_EQ(shunt.zip_, (std::array<double, 3>{1.0, 0.0, 0.0}));
        EXPECT_NEAR(std::abs(total(shunt) - c.kva), 0.0, 1e-9);  // y · (20 kV)² by hand
    }
}

// The slack's voltage is divided by the 20 kV base, 21 / 20 = 1.05 pu, and its phase goes from
// radians to degrees.
TEST(ToFeeder, SourceVoltageAndAngleFromTheSlack) {
    TwoBusFeeder c = twoBusFeeder();
    network::Dipole& slack = c.net->dipole(c.slack);
    slack.setV(Value(21.0));
    slack.setPhase(Value(0.1));
    // The Topology is a temporary that dies at the end of this statement, so the conversion read
    // below must not depend on it staying alive.
    const FeederConversion conv = to_feeder(Topology(*c.net));
    EXPECT_NEAR(conv.feeder.v_source_pu, 1.05, 1e-12);
    EXPECT_NEAR(conv.feeder.angle_source_deg, 5.729578, 1e-6);  // 0.1 rad in degrees, seven digits
    // A voltage of 0 counts as not given: the source falls back to 1.0 pu instead of feeding the
    // network at zero volts. The reference still points into the same network, so the new Topology
    // below sees the change.
    slack.setV(Value(0.0));
    slack.setPhase(Value(0.0));
    const FeederConversion flat = to_feeder(Topology(*c.net));
    EXPECT_EQ(flat.feeder.v_source_pu, 1.0);
    EXPECT_EQ(flat.feeder.angle_source_deg, 0.0);
}

// The transformer runs from the source side to the load side even when its impedance was wired the
// other way round. Both wirings describe a tap on the impedance's own input side, so reversing it
// changes the figures and not only the names.
TEST(ToFeeder, TappedGroupBecomesATransformerOrientedFromTheSource) {
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        network::Network net;
        net.setUbase(20.0);
        Wiring w(net);
        (void)w.place(network::addSlackBus(net, Value(20.0), {}, {}, {}, {}, Value("S")), "A", "N");
        const DipoleIndex t = network::addImpedance(net, Value(Value::List{Value(0.4), Value(4.0)}), {}, Value("T"));
        (void)(reversed ? w.place(t, "B", "A") : w.place(t, "A", "B"));
        // The tap ratio is what turns this impedance into a transformer; the same kind of element
        // without one becomes a line.
        net.dipole(t).extra().set("tapRatio", Value(1.05));
        (void)w.place(network::addPQbus(net, Value(1.0), {}, {}, Value("L")), "B", "N");
        w.neutralAt("N");
        const FeederConversion conv = to_feeder(Topology(net));
        ASSERT_EQ(conv.feeder.transformers.size(), 1U);
        ASSERT_TRUE(conv.feeder.lines.empty());
        const der::Transformer& tr = conv.feeder.transformers[0];
        EXPECT_EQ(tr.frm, "S");
        EXPECT_EQ(tr.to, "L");
        EXPECT_EQ(tr.s_kva, 1000.0);
        EXPECT_EQ(tr.kv2, 20.0);
        // Reversed, the ratio sits on the load side, and the impedance is scaled by 1.05² =
        // 1.1025: 0.1 % becomes 0.11025 % and 1 % becomes 1.1025 %.
        const double t2 = reversed ? 1.05 * 1.05 : 1.0;
        // The load side stays at 20 kV, so the ratio shows in the source side alone: 20 × 1.05 =
        // 21 kV as wired forwards, 20 / 1.05 ≈ 19.05 kV when reversed.
        EXPECT_NEAR(tr.kv1, reversed ? 20.0 / 1.05 : 21.0, 1e-12);
        // z / (20² Ω) in %: 0.4 + j4 Ω gives 0.1 % and 1 %, moved by the ratio squared when reversed.
        EXPECT_NEAR(tr.r_pct, 0.1 * t2, 1e-12);
        EXPECT_NEAR(tr.x_pct, 1.0 * t2, 1e-12);
        // Without Imax the group has no limit: loaded against nothing rather than the 1000 kVA base.
        ASSERT_TRUE(tr.i_limit.has_value());
        EXPECT_EQ(*tr.i_limit, std::numeric_limits<double>::infinity());
        EXPECT_TRUE(net.warnings().empty());
    }
}

TEST(ToFeeder, PhaseShiftIsWarnedAndDropped) {
    network::Network net;
    net.setUbase(20.0);
    Wiring w(net);
    (void)w.place(network::addSlackBus(net, Value(20.0), {}, {}, {}, {}, Value("S")), "A", "N");
    const DipoleIndex t = w.place(network::addImpedance(net, Value(Value::List{Value(0.4), Value(4.0)}), {}, Value("T")),
                                  "A", "B");
    // With a ratio of exactly 1.0 the element is still a transformer, and neither winding voltage
    // moves from 20 kV.
    net.dipole(t).extra().set("tapRatio", Value(1.0));
    net.dipole(t).extra().set("phaseShift", Value(30.0));
    net.dipole(t).extra().set("Imax", Value(40.0));
    (void)w.place(network::addPQbus(net, Value(1.0)), "B", "N");
    w.neutralAt("N");
    const FeederConversion conv = to_feeder(Topology(net));
    // The shift is dropped with one warning that names the transformer; the conversion goes on and
    // keeps the ratio and the current limit.
    ASSERT_EQ(net.warnings().size(), 1U);
    EXPECT_EQ(net.warnings()[0], "transformateur T : déphasage ignoré dans ce calcul triphasé");
    EXPECT_NEAR(conv.feeder.transformers[0].kv1, 20.0, 1e-12);
    EXPECT_EQ(conv.feeder.transformers[0].i_limit, 40.0);
}

// The feeder has one source: a second slack element stands at an ordinary bus, its set-point not held.
TEST(ToFeeder, ASecondSlackIsWarnedByName) {
    TwoBusFeeder c = twoBusFeeder();
    // This set-point differs from the first slack's, so the 20.4 kV quoted in the warning can only
    // be the ignored one.
    const DipoleIndex second = network::addSlackBus(*c.net, Value(20.4), {}, {}, {}, {}, Value("S2"));
    c.net->connect(c.net->dipole(second).portInIndex(), c.net->dipole(c.load).portInIndex());
    c.net->connect(c.net->dipole(second).portOutIndex(), c.net->dipole(c.load).portOutIndex());
    c.net->port(c.net->dipole(second).portInIndex()).setId(Value(901));
    c.net->port(c.net->dipole(second).portOutIndex()).setId(Value(902));
    const FeederConversion conv = to_feeder(Topology(*c.net));
    EXPECT_EQ(conv.feeder.source, "S");
    // The second slack does not come back as a DER either: it injects nothing in the converted
    // feeder.
    EXPECT_TRUE(conv.feeder.ders.empty());
    ASSERT_EQ(c.net->warnings().size(), 1U);
    EXPECT_EQ(c.net->warnings()[0], "SlackBus S2 : seconde source traitée comme un noeud ordinaire dans ce calcul "
                                    "radial, alimenté par S seul ; consigne de 20.4 kV ignorée");
    // The source's own element is no second source.
    TwoBusFeeder one = twoBusFeeder();
    (void)to_feeder(Topology(*one.net));
    EXPECT_TRUE(one.net->warnings().empty());
}

// Vehicle fleets and capacitor banks are PQ buses marked by derType. By default both join the
// loads, and the two optional flags can leave them out.
TEST(ToFeeder, EvFleetsAndBanksFollowTheOptions) {
    TwoBusFeeder c = twoBusFeeder();
    Wiring w(*c.net);
    // Puts a dipole in parallel with the existing load, then numbers its two ports. Using 2·id + 1
    // and 2·id + 2 keeps the numbers apart for different ids: 50 gives 101 and 102, 51 gives 103
    // and 104.
    const auto onLoadBus = [&](DipoleIndex d, std::int64_t id) {
        c.net->connect(c.net->dipole(d).portInIndex(), c.net->dipole(c.load).portInIndex());
        c.net->connect(c.net->dipole(d).portOutIndex(), c.net->dipole(c.load).portOutIndex());
        c.net->port(c.net->dipole(d).portInIndex()).setId(Value(2 * id + 1));
        c.net->port(c.net->dipole(d).portOutIndex()).setId(Value(2 * id + 2));
    };
    const DipoleIndex ev = network::addPQbus(*c.net, Value(0.07), Value(0.0), {}, Value("EV"));
    c.net->dipole(ev).extra().set("derType", Value("ev"));
    onLoadBus(ev, 50);
    const DipoleIndex cap = network::addPQbus(*c.net, Value(0.0), Value(-0.3), {}, Value("CB"));
    c.net->dipole(cap).extra().set("derType", Value("capbank"));
    onLoadBus(cap, 51);
    const auto loadNames = [](const der::Feeder& fd) {
        std::vector<std::string> names;
        for (const der::Load& l : fd.loads) names.push_back(l.name);
        return names;
    };
    const Topology topo(*c.net);
    const FeederConversion defaults = to_feeder(topo);
    EXPECT_EQ(loadNames(defaults.feeder), (std::vector<std::string>{"Load", "EV", "CB"}));
    // The bank is held as a constant impedance, so its −300 kvar is the power at nominal voltage
    // and follows the voltage squared, while the fleet below stays at constant power.
    EXPECT_EQ(defaults.feeder.loads[2].zip_, (std::array<double, 3>{1.0, 0.0, 0.0}));
    EXPECT_NEAR(std::abs(total(defaults.feeder.loads[2]) - std::complex<double>(0.0, -300.0)), 0.0, 1e-9);
    EXPECT_EQ(defaults.feeder.loads[1].zip_, (std::array<double, 3>{0.0, 0.0, 1.0}));
    // Passing true then false removes the fleet and the bank together; the ordinary load is
    // untouched by the flags.
    EXPECT_EQ(loadNames(to_feeder(topo, true, false).feeder), (std::vector<std::string>{"Load"}));
}

// DER names must be unique within a feeder, and conv.ders pairs each final name with its dipole so
// that results can be traced back to the network.
TEST(ToFeeder, DerNamesStayDistinct) {
    TwoBusFeeder c = twoBusFeeder();
    const auto onLoadBus = [&](DipoleIndex d, std::int64_t id) {
        c.net->connect(c.net->dipole(d).portInIndex(), c.net->dipole(c.load).portInIndex());
        c.net->connect(c.net->dipole(d).portOutIndex(), c.net->dipole(c.load).portOutIndex());
        c.net->port(c.net->dipole(d).portInIndex()).setId(Value(2 * id + 1));
        c.net->port(c.net->dipole(d).portOutIndex()).setId(Value(2 * id + 2));
    };
    const DipoleIndex pv1 = network::addPVbus(*c.net, Value(2.0), {}, {}, {}, Value(1.0), {}, {}, Value("PV"));
    onLoadBus(pv1, 60);
    const DipoleIndex pv2 = network::addPVbus(*c.net, Value(1.0), {}, {}, {}, {}, {}, {}, Value("PV"));
    onLoadBus(pv2, 61);
    const DipoleIndex hc = network::addPVbus(*c.net, Value(0.5), {}, {}, {}, {}, {}, {}, Value("HC"));
    onLoadBus(hc, 62);
    const FeederConversion conv = to_feeder(Topology(*c.net));
    ASSERT_EQ(conv.ders.size(), 3U);
    EXPECT_EQ(conv.ders[0], (std::pair<std::string, DipoleIndex>{"PV", pv1}));
    EXPECT_EQ(conv.ders[1], (std::pair<std::string, DipoleIndex>{"PV#2", pv2}));
    // This suffix appears although no other dipole here is labelled HC: the conversion treats that
    // name as already taken.
    EXPECT_EQ(conv.ders[2], (std::pair<std::string, DipoleIndex>{"HC#2", hc}));
    ASSERT_EQ(conv.feeder.ders.size(), 3U);
    EXPECT_EQ(conv.feeder.ders[1].name, "PV#2");
    EXPECT_NEAR(conv.feeder.ders[0].p_kw, 2000.0, 1e-9);
    // The PV bus with a load of its own gives both a load and a DER.
    bool pvLoad = false;
    // The 1 MW load keeps the plain name PV beside the DER of the same name, so uniqueness is
    // enforced among DERs and not between DERs and loads.
    for (const der::Load& l : conv.feeder.loads) pvLoad = pvLoad || (l.name == "PV" && std::abs(total(l) - 1000.0) < 1e-9);
    EXPECT_TRUE(pvLoad);
}

}  // namespace
}  // namespace tarvolt::bridge
