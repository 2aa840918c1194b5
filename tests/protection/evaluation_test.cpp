#include "protection/evaluation.hpp"

#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "protection/distance.hpp"
#include "protection_fixtures.hpp"

namespace tarvolt::protection {
namespace {

using core::Value;
using testing::Setting;

// A network of protected switches (and plain elements) with a fault record written by hand: E, the fault's
// sequence currents, unit port potentials and per-element currents.
struct Fault {
    Fault() : net(std::make_unique<network::Network>()) {
        sc.type = "3ph";
        sc.E = 10000.0;
        sc.fault_port = 999;
    }
    // A switch Id id, ports 2·id − 1 (portIn) and 2·id.
    void relay(std::int64_t id, const std::string& name, std::initializer_list<Setting> settings) {
        testing::addSwitch(*net, id, name, settings);
    }
    void element(std::int64_t id, const std::string& name, std::initializer_list<Setting> settings) {
        network::Dipole& d = testing::describe(net->dipole(network::addResistor(*net, Value(1.0))), id, name, settings);
        d.portIn().setId(Value(2 * id - 1));
        d.portOut().setId(Value(2 * id));
    }
    // Phase currents of an element; its sequence currents follow from them.
    void current(std::int64_t id, Phasors I, Complex I0 = {}) {
        per_dipole.set(id, {.I = I, .U = {}, .Iseq = {I0, Complex{}, Complex{}}, .ref = 0});
    }
    void current(std::int64_t id, double Ia) { current(id, {Complex(Ia), Complex{}, Complex{}}); }
    [[nodiscard]] std::optional<ProtectionResult> evaluate(double margin = 0.3) const {
        return protection::evaluate(*net, sc, per_dipole, margin);
    }
    std::unique_ptr<network::Network> net;
    shortcircuit::ScResult sc;
    shortcircuit::ElementRecords per_dipole;
};

// Definite-time relays operating at the given times above 1 A, with no breaker time: times read as set.
Fault timedRelays(std::initializer_list<std::pair<std::string, double>> relays) {
    Fault fault;
    std::int64_t id = 1;
    for (const auto& [name, t] : relays) {
        fault.relay(id, name,
                    {{"protType", Value("oc")},
                     {"ocIs", Value(1.0)},
                     {"ocCurve", Value("DT")},
                     {"ocTms", Value(t)},
                     {"brkTime", Value(0.0)}});
        fault.current(id, 100.0);
        ++id;
    }
    return fault;
}

TEST(Evaluation, NoProtectedSwitchGivesNothing) {
    Fault fault;
    fault.relay(1, "S1", {{"protType", Value("none")}});
    fault.element(2, "R", {{"protType", Value("oc")}});
    fault.current(1, 1000.0);
    EXPECT_FALSE(fault.evaluate());
}

TEST(Evaluation, DeviceWithoutRecordAndUnknownKind) {
    Fault fault;
    fault.relay(1, "S1", {{"protType", Value("oc")}, {"ocIs", Value(100.0)}, {"ctPrim", Value(400.0)}});
    fault.relay(2, "", {{"protType", Value("XYZ")}, {"ctPrim", Value(400.0)}});
    fault.current(2, {Complex(300.0), Complex(0.0, 400.0), Complex{}});
    const auto res = fault.evaluate();
    ASSERT_TRUE(res);
    ASSERT_EQ(res->devices.size(), 2U);
    const DeviceEntry& none = res->devices[0];
    EXPECT_EQ(none.name, "S1");
    EXPECT_EQ(none.kind, "oc");
    EXPECT_EQ(none.I, 0.0);
    EXPECT_EQ(none.I0, 0.0);
    EXPECT_EQ(none.t, INF);
    EXPECT_EQ(none.info, "");
    EXPECT_FALSE(none.ct);  // no current, no transformer reading
    const DeviceEntry& odd = res->devices[1];
    EXPECT_EQ(odd.name, "S2");
    EXPECT_EQ(odd.kind, "xyz");
    EXPECT_EQ(odd.I, 400.0);
    EXPECT_EQ(odd.I0, 500.0);  // |300 + j400|
    ASSERT_TRUE(odd.ct);
    EXPECT_EQ(odd.ct->Isec, 1.0);  // 400 A on a 400/1 transformer
    EXPECT_EQ(odd.t, INF);
    // Both devices still have a characteristic entry (empty for a kind without one).
    ASSERT_EQ(res->curves.size(), 2U);
    EXPECT_EQ(res->curves[0].name, "S1");
    EXPECT_EQ(res->curves[0].points.size(), 60U);
    EXPECT_TRUE(res->curves[1].points.empty());
    EXPECT_EQ(res->first, "");
    EXPECT_EQ(res->t_first, INF);
    ASSERT_EQ(res->warnings.size(), 1U);
    EXPECT_EQ(res->warnings.back(), "protections : aucun organe ne déclenche pour ce défaut (défaut non éliminé)");
}

TEST(Evaluation, StageLabelStaysWithoutOperation) {
    // A device that does not operate keeps the label of the function that timed it.
    Fault fault;
    fault.relay(1, "F", {{"swKind", Value("fuse")}, {"fuseIn", Value(1000.0)}});
    fault.relay(2, "R", {{"protType", Value("oc")}, {"ocIs", Value(1000.0)}});
    fault.relay(3, "T", {{"protType", Value("lsi")}, {"lsiIn", Value(1000.0)}});
    for (std::int64_t id : {1, 2, 3}) fault.current(id, 500.0);
    const auto res = fault.evaluate();
    ASSERT_TRUE(res);
    const std::vector<std::pair<std::string, std::string>> expected{{"F", "gG"}, {"R", "51"}, {"T", "LSI"}};
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(res->devices[k].name, expected[k].first);
        EXPECT_EQ(res->devices[k].info, expected[k].second);
        EXPECT_EQ(res->devices[k].t, INF);
    }
}

TEST(Evaluation, CurrentTransformerSaturation) {
    struct Case {
        double imax;
        bool sat;
    };
    // 20 A primary, ALF 20: saturation at 400 A; the primary current is tested, with a 1e-9 relative band.
    for (const Case& c : {Case{400.0, false}, Case{400.0000001, false}, Case{401.0, true}}) {
        SCOPED_TRACE(c.imax);
        Fault fault;
        fault.relay(1, "S1", {{"protType", Value("oc")}, {"ocIs", Value(100.0)}, {"ctPrim", Value(20.0)}});
        fault.current(1, c.imax);
        const auto res = fault.evaluate();
        ASSERT_TRUE(res);
        const DeviceEntry& r = res->devices[0];
        EXPECT_EQ(r.sat, c.sat);
        EXPECT_EQ(r.ct->Isec, std::min(c.imax, 400.0) / 20.0);
        // The relay times the limited current: 400 A on the SI curve at 100 A pickup.
        EXPECT_EQ(r.t, curve_time(Value("SI"), std::min(c.imax, 400.0) / 100.0, 0.1) + 0.05);
        if (c.sat) {
            EXPECT_EQ(res->warnings.front(),
                      "TC de S1 saturé : 401 A > ALF' × Ipn = 20.0 × 20 A = 400 A (erreur hors "
                      "classe ; courant vu limité, déclenchement retardé)");
        } else {
            EXPECT_TRUE(res->warnings.empty());
        }
    }
}

TEST(Evaluation, Selectivity) {
    struct Case {
        std::string label;
        std::initializer_list<std::pair<std::string, double>> relays;
        double margin;
        std::string first;
        std::vector<std::string> warnings;
    };
    for (const Case& c : {
             Case{"margin held", {{"A", 0.1}, {"B", 0.4}}, 0.3, "A", {}},
             Case{"margin short",
                  {{"B", 0.35}, {"A", 0.1}},
                  0.3,
                  "A",
                  {"sélectivité : B déclenche à 0.350 s, moins de 0.30 s après A (0.100 s)"}},
             // Equal times: the earlier device in network order clears first, the later one is warned about.
             Case{"tie",
                  {{"A", 0.2}, {"B", 0.2}},
                  0.3,
                  "A",
                  {"sélectivité : B déclenche à 0.200 s, moins de 0.30 s après A (0.200 s)"}},
             // Each device is compared with the first one only, not with its neighbour.
             Case{"first only", {{"A", 0.1}, {"B", 0.5}, {"C", 0.6}}, 0.3, "A", {}},
             Case{"no margin", {{"A", 0.1}, {"B", 0.1}}, 0.0, "A", {}},
             Case{"NaN margin", {{"A", 0.1}, {"B", 0.1}}, std::nan(""), "A", {}},
             Case{"negative margin", {{"A", 0.1}, {"B", 0.1}}, -1.0, "A", {}},
         }) {
        SCOPED_TRACE(c.label);
        const Fault fault = timedRelays(c.relays);
        const auto res = fault.evaluate(c.margin);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->first, c.first);
        EXPECT_EQ(res->warnings, c.warnings);
        if (!std::isnan(c.margin)) {
            EXPECT_EQ(res->margin, c.margin);
        }
    }
    const auto res = timedRelays({{"A", 0.1}, {"B", 0.35}}).evaluate();
    EXPECT_EQ(res->t_first, 0.1);
}

// A relay measuring a through current of 1150 A on the ratio element of T1 with a transformer that saturates
// at 850 A: Idiff = 300 A and Ibias = 1000 A.
Fault differentialCase(std::initializer_list<Setting> extra) {
    Fault fault;
    fault.element(5, "T1a", {{"trafoName", Value("T1")}});
    std::vector<Setting> settings{{"protType", Value("tdiff")}, {"diffTrafo", Value("T1")}, {"ctPrim", Value(42.5)}};
    settings.insert(settings.end(), extra.begin(), extra.end());
    testing::addSwitch(*fault.net, 1, "R", {});
    for (const Setting& s : settings) fault.net->networkComponents().back().extra().set(s.first, s.second);
    fault.per_dipole.set(5, {.I = {}, .U = {}, .Iseq = {Complex{}, Complex(1150.0), Complex{}}, .ref = 0});
    fault.current(1, 1150.0);
    return fault;
}

TEST(Evaluation, TransformerDifferentialCharacteristic) {
    struct Case {
        std::string label;
        std::initializer_list<Setting> settings;
        double thr, t;
    };
    // thr = max(diffId, k1·min(Ibias, Ib) + k2·max(0, Ibias − Ib)): 0.25·1000 = 250; with the knee at 500 A,
    // 0.25·500 + 0.5·500 = 375. 300 A operates only below the threshold, or above the unrestrained stage.
    for (const Case& c : {Case{"defaults", {}, 250.0, 0.08}, Case{"knee", {{"diffIb", Value(500.0)}}, 375.0, INF},
                          Case{"unrestrained", {{"diffIb", Value(500.0)}, {"diffIu", Value(280.0)}}, 375.0, 0.08},
                          Case{"minimum", {{"diffId", Value(400.0)}}, 400.0, INF}}) {
        SCOPED_TRACE(c.label);
        const auto res = differentialCase(c.settings).evaluate();
        ASSERT_TRUE(res);
        const DeviceEntry& r = res->devices[0];
        ASSERT_TRUE(r.Idiff && r.bias);
        // The through current passes the 120° operator: 1150 A to a few ulps.
        EXPECT_NEAR(*r.Idiff, 300.0, 1e-9);
        EXPECT_NEAR(r.bias->Ibias, 1000.0, 1e-9);
        EXPECT_NEAR(r.bias->Ithr, c.thr, 1e-9);
        EXPECT_FALSE(r.bias->internal);
        EXPECT_EQ(r.t, c.t);
        EXPECT_EQ(r.info, std::isfinite(c.t) ? "87T" : "");
        EXPECT_TRUE(r.sat);  // 1150 A through a transformer saturating at 850 A
    }
}

TEST(Evaluation, DifferentialRelaysThatFindNothing) {
    Fault fault;
    fault.relay(1, "R", {{"protType", Value("tdiff")}, {"diffTrafo", Value("T9")}});
    fault.relay(2, "Q", {{"protType", Value("tdiff")}, {"trafoName", Value("X")}});  // every element is tagged
    fault.relay(3, "L", {{"protType", Value("diff")}, {"diffLine", Value("L9")}, {"trafoName", Value("X")}});
    for (std::int64_t id : {1, 2, 3}) fault.current(id, 100.0);
    fault.net->networkComponents()[0].extra().set("trafoName", Value("X"));
    const auto res = fault.evaluate();
    ASSERT_TRUE(res);
    const std::vector<std::string> expected{
        "protection différentielle R : transformateur T9 introuvable",
        "protection différentielle Q : transformateur None introuvable",
        "protection différentielle L : ligne L9 introuvable",
        "protections : aucun organe ne déclenche pour ce défaut (défaut non éliminé)"};
    EXPECT_EQ(res->warnings, expected);
    for (const DeviceEntry& r : res->devices) EXPECT_EQ(r.t, INF);
}

TEST(Evaluation, LineDifferential) {
    struct Case {
        std::string label;
        double inEnd, outEnd;
        double idiff, t;
    };
    // thr = max(200, 0.3·Ibias): 300 A at Ibias 1000 A does not exceed it; 310 A at 995 A (thr 298.5) does.
    for (const Case& c : {Case{"at the threshold", 1150.0, 850.0, 300.0, INF},
                          Case{"above", 1150.0, 840.0, 310.0, 0.08}, Case{"through", 900.0, 900.0, 0.0, INF}}) {
        SCOPED_TRACE(c.label);
        Fault fault;
        fault.relay(1, "R", {{"protType", Value("diff")}, {"diffLine", Value("L1")}});
        // Table order: the far section first; the start along the line orders them.
        fault.element(2, "far", {{"lineId", Value("L1")}, {"lineSpan", Value("[0.6, 0.9, 1]")}});
        fault.element(3, "middle", {{"lineId", Value("L1")}, {"lineSpan", Value(Value::List{Value(0.3), Value(0.6)})}});
        fault.element(4, "near", {{"lineId", Value("L1")}, {"lineSpan", Value(0.5)}});  // one number: whole line
        fault.current(1, 100.0);
        fault.current(4, c.inEnd);
        fault.current(3, 1e6);  // an interior section takes no part
        fault.current(2, c.outEnd);
        const auto res = fault.evaluate();
        const DeviceEntry& r = res->devices[0];
        ASSERT_TRUE(r.Idiff);
        EXPECT_EQ(*r.Idiff, c.idiff);
        EXPECT_FALSE(r.bias);  // no bias or threshold is recorded for the line relay
        EXPECT_EQ(r.t, c.t);
        EXPECT_EQ(r.info, std::isfinite(c.t) ? "87L" : "");
    }
    // A line of one section compares it with itself; a relay without diffLine protects the line "".
    Fault single;
    single.relay(1, "R", {{"protType", Value("diff")}});
    single.element(2, "only", {{"lineId", Value("")}});
    single.current(1, 1.0);
    single.current(2, 5000.0);
    const auto res = single.evaluate();
    ASSERT_TRUE(res->devices[0].Idiff);
    EXPECT_EQ(*res->devices[0].Idiff, 0.0);
    EXPECT_EQ(res->devices[0].t, INF);
    // An end without a fault record: nothing more is set.
    Fault missing;
    missing.relay(1, "R", {{"protType", Value("diff")}, {"diffLine", Value(7.0)}});
    missing.element(2, "s", {{"lineId", Value(7.0)}});
    missing.current(1, 1.0);
    EXPECT_FALSE(missing.evaluate()->devices[0].Idiff);
}

TEST(Evaluation, DirectionalEarthFault) {
    struct Case {
        std::string label;
        double i0c;
        std::initializer_list<Setting> settings;
        double P0, t;
        std::string info;
    };
    // U0 = −I0·z0 = −10 A · 100 Ω = −1000 V, 10 % of E; S0 = −3·U0·conj(i0c) = 30 kW for i0c = 10 A.
    for (const Case& c : {Case{"forward", 10.0, {}, 30.0, 0.55, "32N"},
                          Case{"quadrature", 10.0, {{"dirAngle", Value(90.0)}}, 30.0, INF, ""},
                          Case{"angled", 10.0, {{"dirAngle", Value(30.0)}}, 30.0, 0.55, "67N"},
                          Case{"reverse", -10.0, {}, -30.0, INF, ""},
                          Case{"voltage too low", 10.0, {{"dirV0", Value(10.5)}}, 30.0, INF, ""},
                          Case{"current too low", 10.0, {{"dirIs", Value(31.0)}}, 30.0, INF, ""}}) {
        SCOPED_TRACE(c.label);
        Fault fault;
        fault.sc.type = "1ph";
        fault.sc.I0 = 10.0;
        fault.relay(1, "N", {});
        for (const Setting& s : c.settings) fault.net->networkComponents()[0].extra().set(s.first, s.second);
        fault.net->networkComponents()[0].extra().set("protType", Value("dir0"));
        fault.sc.port_v[0][1] = Complex(100.0);  // portIn of switch 1
        fault.current(1, {Complex(3 * c.i0c), Complex{}, Complex{}}, Complex(c.i0c));
        const auto res = fault.evaluate();
        const DeviceEntry& r = res->devices[0];
        ASSERT_TRUE(r.zeroSequence);
        EXPECT_EQ(r.zeroSequence->V0, 10.0);
        EXPECT_EQ(r.zeroSequence->P0, c.P0);
        EXPECT_EQ(r.zeroSequence->Q0, 0.0);
        EXPECT_EQ(r.zeroSequence->I0c, 30.0);
        EXPECT_EQ(r.t, c.t);
        EXPECT_EQ(r.info, c.info);
    }
    // A relay whose port the zero-sequence network does not reach sees no voltage.
    Fault dead;
    dead.relay(1, "N", {{"protType", Value("dir0")}});
    dead.sc.I0 = 10.0;
    dead.current(1, {Complex(30.0), Complex{}, Complex{}}, Complex(10.0));
    const auto res = dead.evaluate();
    EXPECT_EQ(res->devices[0].zeroSequence->V0, 0.0);
    EXPECT_EQ(res->devices[0].t, INF);
}

TEST(Evaluation, DistanceRelayMeasuresAtItsPort) {
    struct Case {
        std::string label;
        std::initializer_list<Setting> settings;
        bool secondary;
    };
    // A three-phase fault: U1 = E − I1·z1 at portIn with z1 = 9.6 − j1.2 Ω, E 10 kV and 1000 A give
    // U1 = 400 + j1200 V; the relay reads U1/Ia = 0.4 + j1.2 Ω, 40 % of its line: zone 1. A 400/1 current
    // transformer over a 20 kV/100 V voltage transformer refers it by 400/200 = 2.
    for (const Case& c :
         {Case{"primary only", {}, false}, Case{"no voltage transformer", {{"ctPrim", Value(400.0)}}, false},
          Case{"secondary", {{"ctPrim", Value(400.0)}, {"vtPrim", Value(20.0)}}, true},
          Case{"secondary, zero vtSec",
               {{"ctPrim", Value(400.0)}, {"vtPrim", Value(20.0)}, {"vtSec", Value(0.0)}},
               true}}) {
        SCOPED_TRACE(c.label);
        Fault fault;
        fault.sc.I1 = 1000.0;
        fault.sc.port_v[1][1] = Complex(9.6, -1.2);
        fault.relay(1, "D", c.settings);
        fault.net->networkComponents()[0].extra().set("protType", Value("distance"));
        fault.net->networkComponents()[0].extra().set("dZ1", Value("[1, 3]"));
        fault.current(1, phase({Complex{}, Complex(1000.0), Complex{}}));
        const auto res = fault.evaluate();
        const DeviceEntry& r = res->devices[0];
        ASSERT_TRUE(r.Z);
        EXPECT_NEAR(std::abs(*r.Z - Complex(0.4, 1.2)), 0.0, 1e-12);  // the 120° operator's rounding
        EXPECT_EQ(r.info, "zone 1");
        EXPECT_EQ(r.t, 0.05);
        EXPECT_EQ(r.Zsec.has_value(), c.secondary);
        if (c.secondary) {
            EXPECT_NEAR(std::abs(*r.Zsec - Complex(0.8, 2.4)), 0.0, 1e-12);
        }
    }
    // Without dZ1 the label travels as the device's information and no impedance is recorded.
    Fault bare;
    bare.relay(1, "D", {{"protType", Value("distance")}});
    bare.current(1, 1000.0);
    const auto res = bare.evaluate();
    EXPECT_EQ(res->devices[0].info, "dZ1 manquant");
    EXPECT_FALSE(res->devices[0].Z);
}

// Behind a transformer of ratio 2 from the fault, the relays' port 1 stands at E/2 = 5 kV before the fault (the
// study's pre-fault potentials): the distance relay's U1 = 5000 − 1000 · (4.8 − j0.6) = 200 + j600 V reads
// 0.2 + j0.6 Ω (a flat E of 10 kV read 5.2 + j0.6 Ω), and the directional relay's U0 = −10 A · 100 Ω = −1000 V is
// 20 % of its own phase voltage.
TEST(Evaluation, RelaysReadThePreFaultVoltageOfTheirPort) {
    Fault distance;
    distance.sc.I1 = 1000.0;
    distance.sc.port_v[1][1] = Complex(4.8, -0.6);
    distance.sc.prefault[1] = Complex(5000.0);
    distance.sc.prefault[2] = Complex(5000.0);
    distance.relay(1, "D", {{"protType", Value("distance")}, {"dZ1", Value("[1, 3]")}});
    distance.current(1, phase({Complex{}, Complex(1000.0), Complex{}}));
    const auto measured = distance.evaluate();
    ASSERT_TRUE(measured->devices[0].Z);
    EXPECT_NEAR(std::abs(*measured->devices[0].Z - Complex(0.2, 0.6)), 0.0, 1e-12);  // the 120° operator's rounding

    Fault earth;
    earth.sc.type = "1ph";
    earth.sc.I0 = 10.0;
    earth.sc.port_v[0][1] = Complex(100.0);
    earth.sc.prefault[1] = Complex(5000.0);
    earth.sc.prefault[2] = Complex(5000.0);
    earth.relay(1, "N", {{"protType", Value("dir0")}});
    earth.current(1, {Complex(30.0), Complex{}, Complex{}}, Complex(10.0));
    EXPECT_EQ(earth.evaluate()->devices[0].zeroSequence->V0, 20.0);
}

TEST(Evaluation, CurvesKeyedByName) {
    Fault fault;
    fault.relay(1, "A", {{"protType", Value("oc")}, {"ocIs", Value(100.0)}});
    fault.relay(2, "B", {{"swKind", Value("fuse")}});
    fault.relay(3, "A", {{"protType", Value("oc")}, {"ocIs", Value(200.0)}});
    const auto res = fault.evaluate();
    ASSERT_EQ(res->curves.size(), 2U);
    EXPECT_EQ(res->curves[0].name, "A");
    EXPECT_EQ(res->curves[0].points.front().I, 204.0);  // the later A's characteristic, in A's place
    EXPECT_EQ(res->curves[1].name, "B");
    EXPECT_EQ(res->devices.size(), 3U);
}

}  // namespace
}  // namespace tarvolt::protection
