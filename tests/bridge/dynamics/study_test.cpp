#include "bridge/dynamics/study.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/value.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/answer_text.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"
#include "support/rms_networks.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using testing::between;
using testing::expectError;

using testing::rmsTwoBus;

core::XmlTree request(std::vector<std::pair<std::string, std::string>> settings) {
    if (settings.empty() || settings.front().first != "dyn-sbase") {
        settings.insert(settings.begin(), {"dyn-sbase", "100"});
    }
    return testing::settingsTree(settings);
}

std::vector<double> reals(const Value& v) {
    std::vector<double> out;
    for (const Value& x : v.asList()) out.push_back(x.real().value());
    return out;
}

TEST(SolveDynamics, QuietRunHoldsTheInitialFlow) {
    testing::TwoBusFeeder c = rmsTwoBus();
    const std::string section = solve_dynamics(*c.net, request({}));
    EXPECT_TRUE(section.starts_with("<dynamics>\n<t>[0, 0.005, 0.01, ")) << section.substr(0, 80);
    EXPECT_TRUE(section.ends_with("</dynamics>\n"));
    EXPECT_NE(section.find("<metrics name=\"S\" f-nadir=\"50\" f-zenith=\"50\" rocof=\"0\" f-final=\"50\"/>"),
              std::string::npos)
        << section.substr(section.size() - 300);

    const network::Dipole& load = std::as_const(*c.net).dipole(c.load);
    const std::vector<double> vt = reals(*load.out_tags()->find("Vt"));
    ASSERT_EQ(vt.size(), 1001u);   // 5 s at 1 ms, every fifth step
    for (const double v : vt) EXPECT_NEAR(v, 0.98878885 * 20.0, 1e-6);   // kV; initial load-flow precision
    EXPECT_NEAR(std::abs(load.U()), 0.98878885 * 20000.0, 1e-3);
    EXPECT_FALSE(load.out_tags()->contains("Pt"));   // no device on a plain load

    const network::Dipole& slack = std::as_const(*c.net).dipole(c.slack);
    const std::vector<double> pt = reals(*slack.out_tags()->find("Pt"));
    for (const double p : pt) EXPECT_NEAR(p, 3.0204561, 1e-6);
    const std::vector<double> qt = reals(*slack.out_tags()->find("Qt"));
    for (const double q : qt) EXPECT_NEAR(q, 1.0511403, 1e-6);
    EXPECT_NEAR(std::stod(between(section, "<V-min>", "</V-min>")), 0.98878885, 1e-6);
}

TEST(SolveDynamics, BoltedFaultAtTheLoad) {
    testing::TwoBusFeeder c = rmsTwoBus();
    core::XmlTree root = request({{"t-end", "1"}});
    testing::appendEvent(root, {{"type", "fault"}, {"bus", "Load"}, {"t_on", "0.2"}, {"t_off", "0.5"}});
    const std::string section = solve_dynamics(*c.net, root);
    EXPECT_EQ(between(section, "<V-min>", "</V-min>"), "0");
    EXPECT_NE(section.find("<event-log t=\"0.2\">défaut triphasé sur Load (Zf = 0 pu)</event-log>"), std::string::npos);
    EXPECT_NE(section.find("<event-log t=\"0.5\">élimination du défaut sur Load</event-log>"), std::string::npos);
    // With the load at constant admittance and the e.m.f. fixed, the slack bus divides the source voltage
    // between zth = j0.1 and the line 0.2 + j0.5 to the bolted fault.
    const std::vector<double> vs = reals(*std::as_const(*c.net).dipole(c.slack).out_tags()->find("Vt"));
    ASSERT_EQ(vs.size(), 1001u);   // 1 s at 1 ms, every step
    EXPECT_NEAR(vs[350] / 20.0, 0.85236821, 1e-6);
    EXPECT_NEAR(vs[900] / 20.0, vs[0] / 20.0, 1e-3);   // back near the initial state after clearing
}

TEST(SolveDynamics, RecordSteps) {
    struct Case { std::string points; std::size_t records; double last; };
    // More points than steps, however many, record every step.
    for (const Case& k : {Case{"1000", 1001, 5.0}, Case{"2000", 2501, 5.0}, Case{"1666", 1667, 4.998},
                          Case{"10000", 5001, 5.0}, Case{"1e300", 5001, 5.0}, Case{"inf", 5001, 5.0}}) {
        SCOPED_TRACE(k.points);
        testing::TwoBusFeeder c = rmsTwoBus();
        const std::string section = solve_dynamics(*c.net, request({{"record-points", k.points}}));
        const std::vector<double> vt = reals(*std::as_const(*c.net).dipole(c.load).out_tags()->find("Vt"));
        EXPECT_EQ(vt.size(), k.records);
        const std::string times = between(section, "<t>", "</t>");
        EXPECT_EQ(std::stod(times.substr(times.rfind(", ") + 2)), k.last);
    }
}

TEST(SolveDynamics, RefusedSettings) {
    struct Case { std::string tag; std::string value; std::string message; };
    for (const Case& k : {
             Case{"dt", "0", "<dt> : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{"dt", "-0.001", "<dt> : valeur -0.001 refusée : elle doit être strictement positive"},
             Case{"t-end", "-1", "<t-end> : valeur -1.0 refusée : elle doit être positive ou nulle"},
             Case{"t-end", "inf", "<t-end> : valeur non finie (inf)"},
             Case{"record-points", "0", "<record-points> : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{"record-points", "0.5", "<record-points> de 0 : au moins un point d'enregistrement est attendu"},
             Case{"t-end", "100000", "<t-end> de 100000.0 s au pas de 0.001 s : plus de 10000000 pas, refusé"},
             Case{"dyn-sbase", "0", "<dyn-sbase> : valeur 0.0 refusée : elle doit être strictement positive"},
         }) {
        SCOPED_TRACE(k.message);
        testing::TwoBusFeeder c = rmsTwoBus();
        expectError<core::BridgeError>([&] { (void)solve_dynamics(*c.net, request({{k.tag, k.value}})); },
                                       k.message);
    }
    testing::TwoBusFeeder c = rmsTwoBus();
    EXPECT_THROW((void)solve_dynamics(*c.net, request({{"dt", "vite"}})), core::ValueError);
}

// The two-bus case with its line doubled: slack S behind Xd 0.4 Ω at A, two lines L1a and L1b of 0.8 + j2.0 Ω
// each from A to B, the load "Load" of 3 MW + j1 Mvar at B (20 kV, 100 MVA: zth = j0.1, each line 0.2 + j0.5 pu).
//
//   A ──[L1a]── B
//   │ └─[L1b]─┘ │
//  [S]        [Load]
//   │           │
//   N ──────────┘
std::unique_ptr<network::Network> doubledLine(network::DipoleIndex& load) {
    auto net = std::make_unique<network::Network>();
    net->setUbase(20.0);
    testing::Wiring w(*net);
    const auto slack = w.place(network::addSlackBus(*net, Value(20.0), Value(0.0), {}, {}, {}, Value("S")), "A", "N");
    net->dipole(slack).extra().set("Xd", Value(0.4));
    for (const char* name : {"L1a", "L1b"}) {
        (void)w.place(network::addImpedance(*net, Value(Value::List{Value(0.8), Value(2.0)}), {}, Value(name)), "A",
                      "B");
    }
    load = w.place(network::addPQbus(*net, Value(3.0), Value(1.0), {}, Value("Load")), "B", "N");
    w.neutralAt("N");
    return net;
}

TEST(SolveDynamics, TripOfOneOfTwoParallelLinesLeavesTheOther) {
    // By hand: the initial flow holds A at 1 pu and sends S = 0.03 + j0.01 pu through both lines in parallel,
    // the grid's e.m.f. E stands behind zth, and the load becomes the admittance yL = conj(S)/|V_B|². With L1a
    // open, B divides E between zth + L1b and 1/yL.
    using C = std::complex<double>;
    const C s(0.03, 0.01), zth(0.0, 0.1), line(0.2, 0.5);
    C vb = 1.0;
    for (int k = 0; k < 100; ++k) vb = 1.0 - line / 2.0 * std::conj(s / vb);
    const C e = 1.0 + zth * std::conj(s / vb);
    const C yl = std::conj(s) / std::norm(vb);
    const double after = std::abs(e / (1.0 + yl * (zth + line))) * 20.0;  // kV

    struct Case { std::string line; double kv; };
    // Both by their whole name (in the network's order of branches): the load is left with no source.
    for (const Case& k : {Case{"L1a", after}, Case{"L1b", after}, Case{"L1b+L1a", 0.0}}) {
        SCOPED_TRACE(k.line);
        network::DipoleIndex load{};
        const auto net = doubledLine(load);
        core::XmlTree root = request({{"t-end", "0.4"}});
        testing::appendEvent(root, {{"type", "line_trip"}, {"line", k.line}, {"t", "0.2"}});
        (void)solve_dynamics(*net, root);
        const std::vector<double> vt = reals(*std::as_const(*net).dipole(load).out_tags()->find("Vt"));
        EXPECT_NEAR(vt.front(), std::abs(vb) * 20.0, 1e-6);  // initial load-flow precision
        EXPECT_NEAR(vt.back(), k.kv, 1e-6);
    }
    // A coupling point is the whole series group, named by one of its branches or by all: opening it leaves the
    // load with no source, whether the group is one line or its branches are kept apart for a trip.
    struct Coupling { std::vector<std::vector<std::pair<std::string, std::string>>> events; std::string log; };
    for (const Coupling& k : {
             Coupling{{{{"type", "island"}, {"line", "L1a"}, {"t", "0.2"}}},
                      "<event-log t=\"0.2\">îlotage : ouverture du point de couplage L1a</event-log>"},
             Coupling{{{{"type", "island"}, {"line", "L1b+L1a"}, {"t", "0.2"}}},
                      "<event-log t=\"0.2\">îlotage : ouverture du point de couplage L1b+L1a</event-log>"},
             Coupling{{{{"type", "line_trip"}, {"line", "L1a"}, {"t", "0.2"}},
                       {{"type", "island"}, {"line", "L1b"}, {"t", "0.3"}}},
                      "<event-log t=\"0.3\">îlotage : ouverture du point de couplage L1b</event-log>"},
             Coupling{{{{"type", "line_trip"}, {"line", "L1a"}, {"t", "0.2"}},
                       {{"type", "island"}, {"line", "L1b+L1a"}, {"t", "0.3"}}},
                      "<event-log t=\"0.3\">îlotage : ouverture du point de couplage L1b+L1a</event-log>"},
         }) {
        SCOPED_TRACE(k.log);
        network::DipoleIndex load{};
        const auto net = doubledLine(load);
        core::XmlTree root = request({{"t-end", "0.4"}});
        for (const auto& event : k.events) testing::appendEvent(root, event);
        const std::string section = solve_dynamics(*net, root);
        EXPECT_NE(section.find(k.log), std::string::npos) << section.substr(section.find("<event-log"), 300);
        EXPECT_EQ(between(section, "<V-min>", "</V-min>"), "0");
        const std::vector<double> vt = reals(*std::as_const(*net).dipole(load).out_tags()->find("Vt"));
        EXPECT_NEAR(vt.back(), 0.0, 1e-9);  // nothing feeds the load once the group is open
    }
}

// A double 20 kV line from A to B: circuits a and b of one line [0.8, 2.4] Ω each, behind a closed
// breaker (CB1a, CB1b) or not; slack S behind Xd 0.4 Ω at A, the load "Load" of 6 MW + j2 Mvar at B.
//
//   A ──[CB1a]── Ma ──[L1a]── B
//   │ └─[CB1b]── Mb ──[L1b]─┘ │
//  [S]                      [Load]
//   │                         │
//   N ────────────────────────┘
std::unique_ptr<network::Network> doubleCircuit(network::DipoleIndex& load, bool breakers) {
    auto net = std::make_unique<network::Network>();
    net->setUbase(20.0);
    testing::Wiring w(*net);
    const auto slack = w.place(network::addSlackBus(*net, Value(20.0), Value(0.0), {}, {}, {}, Value("S")), "A", "N");
    net->dipole(slack).extra().set("Xd", Value(0.4));
    for (const std::string c : {"a", "b"}) {
        if (breakers) (void)w.place(network::addSwitch(*net, true, {}, Value("CB1" + c)), "A", "M" + c);
        (void)w.place(network::addImpedance(*net, Value(Value::List{Value(0.8), Value(2.4)}), {}, Value("L1" + c)),
                      breakers ? "M" + c : "A", "B");
    }
    load = w.place(network::addPQbus(*net, Value(6.0), Value(2.0), {}, Value("Load")), "B", "N");
    w.neutralAt("N");
    return net;
}

TEST(SolveDynamics, EventsActOnTheCircuitTheyNameWhateverItsElements) {
    // By hand (zb = 20²/100 = 4 Ω): zth = j0.4/4 = j0.1 pu, each circuit z = (0.8 + r + j2.4)/4 pu, r being the
    // closed breaker's resistance (none without breakers), the load S = 0.06 + j0.02 pu. The initial flow holds A
    // at 1 pu, and B at the fixed point of V = 1 − (z/2)·conj(S/V); the grid's e.m.f. E = 1 + zth·conj(S/V)
    // stays behind zth and the load becomes the admittance yL = conj(S)/|V|². With one circuit in, B divides E
    // between zth + z and 1/yL: V = E / (1 + yL·(zth + z)).
    using C = std::complex<double>;
    const auto hand = [](double r) {
        const C s(0.06, 0.02), zth(0.0, 0.1), z(C(0.8 + r, 2.4) / 4.0);
        C vb = 1.0;
        for (int k = 0; k < 100; ++k) vb = 1.0 - z / 2.0 * std::conj(s / vb);
        const C e = 1.0 + zth * std::conj(s / vb);
        const C yl = std::conj(s) / std::norm(vb);
        return std::pair{std::abs(vb) * 20.0, std::abs(e / (1.0 + yl * (zth + z))) * 20.0};  // kV: both in, one in
    };
    // Without breakers: 19.7544 kV with both circuits, 19.5085 kV with one (to half the last digit given).
    EXPECT_NEAR(hand(0.0).first, 19.7544, 5e-5);
    EXPECT_NEAR(hand(0.0).second, 19.5085, 5e-5);

    using Event = std::vector<std::pair<std::string, std::string>>;
    const auto event = [](const std::string& type) {
        return [type](const std::string& line, const std::string& t) {
            return Event{{"type", type}, {"line", line}, {"t", t}};
        };
    };
    const auto trip = event("line_trip"), close = event("line_close"), island = event("island");
    const std::string whole = "CB1b+L1b+CB1a+L1a";  // in the network's order of branches
    enum class In { Both, One, None };
    struct Case { bool breakers; std::vector<Event> events; In open; In after; };
    // Records every 0.1 s: the first events act at 0.5 s at the latest, the last at 0.8 s.
    const Case cases[] = {
        {true, {trip("CB1a", "0.5")}, In::One, In::One},
        {true, {trip("L1b", "0.5")}, In::One, In::One},
        {true, {trip("CB1a", "0.5"), close("CB1a", "0.8")}, In::One, In::Both},
        {true, {trip("CB1a", "0.5"), close("L1a", "0.8")}, In::One, In::Both},
        // The whole name designates both circuits.
        {true, {trip(whole, "0.5")}, In::None, In::None},
        {true, {trip("CB1a", "0.3"), trip("L1b", "0.4"), close(whole, "0.8")}, In::None, In::Both},
        {false, {trip("L1a", "0.5"), close("L1a", "0.8")}, In::One, In::Both},
        // Closing the circuit still in leaves the tripped one open.
        {false, {trip("L1a", "0.5"), close("L1b", "0.8")}, In::One, In::One},
        // An island opens its whole coupling point; a closing after it closes the circuit it names.
        {true, {trip("CB1a", "0.5"), island("L1b", "0.8")}, In::One, In::None},
        {true, {island("CB1a", "0.5"), close("L1a", "0.8")}, In::None, In::One},
    };
    for (const Case& k : cases) {
        std::string trace = k.breakers ? "breakers:" : "lines:";
        for (const Event& e : k.events) trace += " " + e[0].second + " " + e[1].second + " " + e[2].second;
        SCOPED_TRACE(trace);
        const auto [both, one] = hand(k.breakers ? network::SWITCH_R : 0.0);
        const auto kv = [&](In in) { return in == In::Both ? both : in == In::One ? one : 0.0; };
        network::DipoleIndex load{};
        const auto net = doubleCircuit(load, k.breakers);
        core::XmlTree root = request({{"t-end", "1"}, {"record-points", "10"}});
        for (const Event& e : k.events) testing::appendEvent(root, e);
        (void)solve_dynamics(*net, root);
        const std::vector<double> vt = reals(*std::as_const(*net).dipole(load).out_tags()->find("Vt"));
        ASSERT_EQ(vt.size(), 11u);
        // Tolerance: the initial load flow's precision.
        EXPECT_NEAR(vt[2], both, 1e-6);
        EXPECT_NEAR(vt[6], kv(k.open), 1e-6);
        EXPECT_NEAR(vt[10], kv(k.after), 1e-6);
    }
}

TEST(SolveDynamics, NumbersOutsideTheirDomainAreRefusedByName) {
    // The slack S at A, the line Z, and at B the element Gen (a 5 MW PVbus unless said) with the settings;
    // the request's tags and one event. An empty message: the value has a meaning and the study runs.
    struct Case {
        std::string type;
        std::vector<std::pair<std::string, Value>> gen;
        testing::Settings tags;
        std::vector<std::pair<std::string, std::string>> event;
        std::string message;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        // Element settings, by model: machine, grid-forming with its battery, grid-following, compensator.
        {"PVbus", {{"H", Value(-3.0)}}, {}, {},
         "réglage H du dipole Gen : valeur -3.0 refusée : elle doit être strictement positive"},
        {"PVbus", {{"Tg", Value(0.0)}}, {}, {},
         "réglage Tg du dipole Gen : valeur 0.0 refusée : elle doit être strictement positive"},
        {"PVbus", {{"D", Value(-1.0)}}, {}, {},
         "réglage D du dipole Gen : valeur -1.0 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"Td0p", Value(-0.1)}}, {}, {},
         "réglage Td0p du dipole Gen : valeur -0.1 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"pssK", Value(1.0)}, {"pssVmax", Value(-0.1)}}, {}, {},
         "réglage pssVmax du dipole Gen : valeur -0.1 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"V", Value(-20.0)}}, {}, {},
         "réglage V du dipole Gen : valeur -20.0 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"Sn", Value(-6.0)}}, {}, {},
         "réglage Sn du dipole Gen : valeur -6.0 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"derType", Value("bess")}, {"Imax", Value(-1.2)}}, {}, {},
         "réglage Imax du dipole Gen : valeur -1.2 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"derType", Value("bess")}, {"Emax", Value(-2.0)}}, {}, {},
         "réglage Emax du dipole Gen : valeur -2.0 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"derType", Value("bess")}, {"Emax", Value(2.0)}, {"soc0", Value(2.0)}}, {}, {},
         "réglage soc0 du dipole Gen : valeur 2.0 refusée : elle doit être comprise entre 0 et 1"},
        {"PVbus", {{"derType", Value("pv")}, {"fwDeadband", Value(-0.02)}}, {}, {},
         "réglage fwDeadband du dipole Gen : valeur -0.02 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"derType", Value("pv")}, {"dfImax", Value(nan)}}, {}, {},
         "réglage dfImax du dipole Gen : valeur non finie (nan)"},
        // The time constants of a control that acts: the exciter, the stabiliser and its lead-lag, the virtual
        // machine's inertia.
        {"PVbus", {{"Ka", Value(10.0)}, {"Ta", Value(0.0)}}, {}, {},
         "réglage Ta du dipole Gen : valeur 0.0 refusée : elle doit être strictement positive"},
        {"PVbus", {{"pssK", Value(1.0)}, {"pssTw", Value(0.0)}}, {}, {},
         "réglage pssTw du dipole Gen : valeur 0.0 refusée : elle doit être strictement positive"},
        {"PVbus", {{"pssK", Value(1.0)}, {"pssT1", Value(-0.2)}}, {}, {},
         "réglage pssT1 du dipole Gen : valeur -0.2 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"derType", Value("bess")}, {"gfmMode", Value("vsm")}, {"H", Value(0.0)}}, {}, {},
         "réglage H du dipole Gen : valeur 0.0 refusée : elle doit être strictement positive"},
        // A droop of the wrong sign feeds its deviation back; the virtual machine divides by its mp.
        {"PVbus", {{"droop", Value(-0.05)}}, {}, {},
         "réglage droop du dipole Gen : valeur -0.05 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"derType", Value("pv")}, {"droop", Value(-0.05)}}, {}, {},
         "réglage droop du dipole Gen : valeur -0.05 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"derType", Value("bess")}, {"mp", Value(-0.02)}}, {}, {},
         "réglage mp du dipole Gen : valeur -0.02 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"derType", Value("bess")}, {"gfmMode", Value("vsm")}, {"mp", Value(0.0)}}, {}, {},
         "réglage mp du dipole Gen : valeur 0.0 refusée : elle doit être strictement positive"},
        {"PQbus", {{"derType", Value("svc")}, {"statVref", Value(-1.0)}}, {}, {},
         "réglage statVref du dipole Gen : valeur -1.0 refusée : elle doit être strictement positive"},
        // A machine's reactances store magnetic energy; a regulator's gain below 0 feeds its deviation back: the
        // exciter's, the compensator's, the grid-forming unit's voltage droop and the ride-through boost.
        {"PVbus", {{"Xdp", Value(-0.25)}}, {}, {},
         "réglage Xdp du dipole Gen : valeur -0.25 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"Xd", Value(-0.5)}}, {}, {},
         "réglage Xd du dipole Gen : valeur -0.5 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"Xdsync", Value(-1.8)}}, {}, {},
         "réglage Xdsync du dipole Gen : valeur -1.8 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"Xdsync", Value(inf)}}, {}, {}, "réglage Xdsync du dipole Gen : valeur non finie (inf)"},
        {"PVbus", {{"Ka", Value(-10.0)}}, {}, {},
         "réglage Ka du dipole Gen : valeur -10.0 refusée : elle doit être positive ou nulle"},
        {"PQbus", {{"derType", Value("svc")}, {"statKp", Value(-2.0)}}, {}, {},
         "réglage statKp du dipole Gen : valeur -2.0 refusée : elle doit être positive ou nulle"},
        {"PQbus", {{"derType", Value("svc")}, {"statKi", Value(-100.0)}}, {}, {},
         "réglage statKi du dipole Gen : valeur -100.0 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"derType", Value("bess")}, {"mq", Value(-0.05)}}, {}, {},
         "réglage mq du dipole Gen : valeur -0.05 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"derType", Value("pv")}, {"kLVRT", Value(-2.0)}}, {}, {},
         "réglage kLVRT du dipole Gen : valeur -2.0 refusée : elle doit être positive ou nulle"},
        {"PVbus", {}, {}, {{"type", "set"}, {"device", "Gen"}, {"attr", "xdp"}, {"value", "-0.25"}, {"t", "0.01"}},
         "dispositif \"Gen\" : attribut \"xdp\" : valeur -0.25 refusée : elle doit être positive ou nulle"},
        {"PVbus", {}, {}, {{"type", "set"}, {"device", "Gen"}, {"attr", "xd"}, {"value", "-1.8"}, {"t", "0.01"}},
         "dispositif \"Gen\" : attribut \"xd\" : valeur -1.8 refusée : elle doit être positive ou nulle"},
        // Request tags and event fields.
        {"PVbus", {}, {{"tap-delay", "-5"}}, {},
         "<tap-delay> : valeur -5.0 refusée : elle doit être positive ou nulle"},
        {"PVbus", {}, {{"tap-delay-next", "nan"}}, {}, "<tap-delay-next> : valeur non finie (nan)"},
        {"PVbus", {}, {},
         {{"type", "fault"}, {"bus", "Gen"}, {"t_on", "0.01"}, {"t_off", "0.02"}, {"z", "-0.01+0.05j"}},
         "attribut 'z' de l'évènement fault (partie réelle) : valeur -0.01 refusée : "
         "elle doit être positive ou nulle"},
        {"PVbus", {}, {}, {{"type", "reconnect"}, {"line", "Z"}, {"t", "0.01"}, {"timeout", "-1"}},
         "attribut 'timeout' de l'évènement reconnect : valeur -1.0 refusée : elle doit être positive ou nulle"},
        {"PVbus", {}, {},
         {{"type", "reconnect"}, {"line", "Z"}, {"t", "0.01"}, {"df", "-0.1"}, {"dv", "5"}, {"dphi", "10"}},
         "attribut 'df' de l'évènement reconnect : valeur -0.1 refusée : elle doit être positive ou nulle"},
        {"PVbus", {}, {}, {{"type", "set"}, {"device", "Gen"}, {"attr", "H"}, {"value", "-3"}, {"t", "0.01"}},
         "dispositif \"Gen\" : attribut \"H\" : valeur -3.0 refusée : elle doit être strictement positive"},
        {"PVbus", {}, {}, {{"type", "set"}, {"device", "Gen"}, {"attr", "R"}, {"value", "-0.05"}, {"t", "0.01"}},
         "dispositif \"Gen\" : attribut \"R\" : valeur -0.05 refusée : elle doit être positive ou nulle"},
        {"PVbus", {{"derType", Value("bess")}, {"gfmMode", Value("vsm")}}, {},
         {{"type", "set"}, {"device", "Gen"}, {"attr", "mp"}, {"value", "0"}, {"t", "0.01"}},
         "dispositif \"Gen\" : attribut \"mp\" : valeur 0.0 refusée : elle doit être strictement positive"},
        // A set event that switches a control on has the settings it left unread read, divided by.
        {"PVbus", {{"Ta", Value(0.0)}}, {},
         {{"type", "set"}, {"device", "Gen"}, {"attr", "Ka"}, {"value", "10"}, {"t", "0.01"}},
         "dispositif \"Gen\" : attribut Ta, lu dès que Ka = 10.0 : valeur 0.0 refusée : elle doit être strictement "
         "positive"},
        {"PVbus", {{"derType", Value("pv")}}, {},
         {{"type", "p_avail"}, {"device", "Gen"}, {"value", "-0.1"}, {"t", "0.01"}},
         "dispositif \"Gen\" : attribut \"p_avail\" : valeur -0.1 refusée : elle doit être positive ou nulle"},
        // A field band whose floor lies above its ceiling holds no field voltage: both ends are named, an end
        // left out at its default (a floor of 0, a ceiling of 3 pu).
        {"PVbus", {{"Efdmin", Value(4.0)}}, {}, {},
         "réglage Efdmin du dipole Gen : valeur 4.0 refusée : elle doit être au plus égale à Efdmax (3.0)"},
        {"PVbus", {{"Efdmin", Value(2.0)}, {"Efdmax", Value(1.5)}}, {}, {},
         "réglage Efdmin du dipole Gen : valeur 2.0 refusée : elle doit être au plus égale à Efdmax (1.5)"},
        {"PVbus", {{"Efdmax", Value(-0.5)}}, {}, {},
         "réglage Efdmax du dipole Gen : valeur -0.5 refusée : elle doit être au moins égale à Efdmin (0.0)"},
        {"PVbus", {{"Efdmin", Value(nan)}, {"Efdmax", Value(1.5)}}, {}, {},
         "réglage Efdmin du dipole Gen : valeur non finie (nan)"},
        // Kept: a band of one value, a floor below 0, no ceiling.
        {"PVbus", {{"Ka", Value(50.0)}, {"Efdmin", Value(2.0)}, {"Efdmax", Value(2.0)}}, {}, {}, ""},
        {"PVbus", {{"Efdmin", Value(-1.0)}, {"Efdmax", Value(-0.5)}}, {}, {}, ""},
        {"PVbus", {{"Efdmin", Value(1e300)}, {"Efdmax", Value(inf)}}, {}, {}, ""},
        // Kept: an infinite current limit is none; the compensator's ratings and slope count by magnitude; a
        // mechanical limit of 0 or less (−inf too) is "not given"; a fault may be capacitive; a load step may shed
        // load; a zero tap delay moves at once.
        {"PVbus", {{"derType", Value("bess")}, {"Imax", Value(inf)}}, {}, {}, ""},
        {"PVbus", {{"derType", Value("pv")}, {"Imax", Value(inf)}}, {}, {}, ""},
        {"PQbus", {{"derType", Value("svc")}, {"statQmax", Value(-2.0)}, {"statSlope", Value(-0.05)}}, {}, {}, ""},
        {"PVbus", {{"Pmax", Value(-5.0)}}, {}, {}, ""},
        {"PVbus", {{"Pmax", Value(-inf)}}, {}, {}, ""},
        // Reactances and gains of 0 are none (an Xdp or Xd of 0 is "not given"); the stabiliser's gain may take
        // either sign; the grid equivalent's reactance is the upstream network's, of either sign.
        {"PVbus", {{"Xdp", Value(0.0)}, {"Xd", Value(0.0)}, {"Xdsync", Value(0.0)}, {"Ka", Value(0.0)}}, {}, {}, ""},
        {"PQbus", {{"derType", Value("svc")}, {"statKp", Value(0.0)}, {"statKi", Value(0.0)}}, {}, {}, ""},
        {"PVbus", {{"derType", Value("bess")}, {"mq", Value(0.0)}}, {}, {}, ""},
        {"PVbus", {{"derType", Value("pv")}, {"kLVRT", Value(0.0)}}, {}, {}, ""},
        {"PVbus", {{"pssK", Value(-1.0)}}, {}, {}, ""},
        {"PVbus", {{"dynModel", Value("grid")}, {"Xd", Value(-0.4)}}, {}, {}, ""},
        {"PVbus", {{"Xdp", Value(0.3)}, {"Xd", Value(-0.5)}}, {}, {}, ""},  // Xd is read only without Xdp
        // An upper limit of +inf is none: the mechanical power's, the field voltage's, the stabiliser's output's
        // (read or not), and so in a set event.
        {"PVbus", {{"Pmax", Value(inf)}, {"Ka", Value(50.0)}, {"Efdmax", Value(inf)}}, {}, {}, ""},
        {"PVbus", {{"pssK", Value(1.0)}, {"pssVmax", Value(inf)}}, {}, {}, ""},
        {"PVbus", {{"pssVmax", Value(inf)}}, {}, {}, ""},
        {"PVbus", {}, {}, {{"type", "set"}, {"device", "Gen"}, {"attr", "pmax"}, {"value", "inf"}, {"t", "0.01"}}, ""},
        {"PVbus", {}, {}, {{"type", "set"}, {"device", "Gen"}, {"attr", "efd_max"}, {"value", "inf"}, {"t", "0.01"}},
         ""},
        {"PVbus", {}, {}, {{"type", "set"}, {"device", "Gen"}, {"attr", "vs_max"}, {"value", "inf"}, {"t", "0.01"}},
         ""},
        // A lower power limit of −inf is none, on either inverter; the other infinity of either end means nothing.
        {"PVbus", {{"derType", Value("bess")}}, {},
         {{"type", "set"}, {"device", "Gen"}, {"attr", "pmin0"}, {"value", "-inf"}, {"t", "0.01"}}, ""},
        {"PVbus", {{"derType", Value("pv")}}, {},
         {{"type", "set"}, {"device", "Gen"}, {"attr", "pmin0"}, {"value", "-inf"}, {"t", "0.01"}}, ""},
        {"PVbus", {{"derType", Value("bess")}}, {},
         {{"type", "set"}, {"device", "Gen"}, {"attr", "pmin0"}, {"value", "inf"}, {"t", "0.01"}},
         "attribut 'value' de l'évènement set : valeur non finie (inf)"},
        {"PVbus", {{"derType", Value("pv")}}, {},
         {{"type", "set"}, {"device", "Gen"}, {"attr", "pmax0"}, {"value", "-inf"}, {"t", "0.01"}},
         "attribut 'value' de l'évènement set : valeur non finie (-inf)"},
        // What a control that is off never reads: the exciter's and the stabiliser's settings, a lead time
        // without lag, the governor's time constant, the inertia of a droop-mode unit.
        {"PVbus", {{"Ta", Value(0.0)}, {"pssTw", Value(0.0)}, {"pssT1", Value(-0.2)}, {"pssVmax", Value(-0.1)}}, {},
         {}, ""},
        {"PVbus", {{"pssK", Value(1.0)}, {"pssT2", Value(0.0)}, {"pssT1", Value(-0.2)}, {"droop", Value(0.0)},
                   {"Tg", Value(0.0)}},
         {}, {}, ""},
        {"PVbus", {{"derType", Value("bess")}, {"H", Value(0.0)}}, {}, {}, ""},
        // No governor; a droop mode of mp 0 holds the frequency.
        {"PVbus", {{"droop", Value(0.0)}}, {}, {}, ""},
        {"PVbus", {{"derType", Value("bess")}, {"mp", Value(0.0)}}, {},
         {{"type", "set"}, {"device", "Gen"}, {"attr", "mp"}, {"value", "0"}, {"t", "0.01"}}, ""},
        {"PVbus", {}, {{"tap-delay", "0"}},
         {{"type", "fault"}, {"bus", "Gen"}, {"t_on", "0.01"}, {"t_off", "0.02"}, {"z", "0.01-0.05j"}}, ""},
        {"PVbus", {}, {}, {{"type", "load_step"}, {"bus", "Gen"}, {"dp", "-0.5"}, {"t", "0.01"}}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message.empty() ? k.type + " kept" : k.message);
        network::DipoleIndex gen{};
        const auto net = testing::oneElementAtB(k.type, k.gen, gen);
        testing::Settings tags = k.tags;
        tags.emplace_back("t-end", "0.05");
        core::XmlTree root = request(tags);
        if (!k.event.empty()) testing::appendEvent(root, k.event);
        if (k.message.empty()) {
            try {
                (void)solve_dynamics(*net, root);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        } else {
            expectError<core::BridgeError>([&] { (void)solve_dynamics(*net, root); }, k.message);
        }
    }
}

}  // namespace
}  // namespace tarvolt::bridge

namespace tarvolt::bridge {
namespace {

// Two unnamed automatic tap changers from the slack node, each feeding its own load:
//
//   A ──[OLTC, 0.8 + j2 Ω]── B ── heavy load 3 MW + j1 Mvar
//   A ──[OLTC, 0.8 + j2 Ω]── C ── light load 0.1 MW
//   A ── slack "S" behind 0.4 Ω; every load and the slack return to N
TEST(SolveDynamics, UnnamedRegulatorsKeepTheirOwnHistories) {
    auto net = std::make_unique<network::Network>();
    net->setUbase(20.0);
    testing::Wiring w(*net);
    const auto slack = w.place(network::addSlackBus(*net, Value(20.0), Value(0.0), {}, {}, {}, Value("S")), "A", "N");
    net->dipole(slack).extra().set("Xd", Value(0.4));
    std::vector<network::DipoleIndex> changers;
    for (const auto& [node, p] : {std::pair{"B", 3.0}, std::pair{"C", 0.1}}) {
        const auto t = w.place(network::addImpedance(*net, Value(Value::List{Value(0.8), Value(2.0)}), {}, Value("")),
                               "A", node);
        net->dipole(t).extra().set("tapMode", Value("auto"));
        net->dipole(t).extra().set("tapPos", Value(0.0));
        changers.push_back(t);
        (void)w.place(network::addPQbus(*net, Value(p), Value(p / 3.0), {}, Value(std::string("L") + node)), node, "N");
    }
    w.neutralAt("N");
    (void)solve_dynamics(*net, request({{"t-end", "3"}, {"tap-delay", "0.5"}, {"tap-delay-next", "0.5"}}));
    const auto pos = [&](network::DipoleIndex d) {
        const auto& tags = std::as_const(*net).dipole(d).out_tags();
        return tags && tags->contains("tap-pos") ? tags->find("tap-pos")->real().value() : std::nan("");
    };
    // The heavily loaded side sits below the band (0.989 pu) and moves; the light one stays at 0.
    ASSERT_FALSE(std::isnan(pos(changers[0])));
    EXPECT_NE(pos(changers[0]), 0.0);
    const auto& tags = std::as_const(*net).dipole(changers[0]).out_tags();
    EXPECT_DOUBLE_EQ(tags->find("tap-ratio")->real().value(), 1.0 + pos(changers[0]) * 1.25 / 100.0);
    EXPECT_EQ(pos(changers[1]), 0.0);
}

}  // namespace
}  // namespace tarvolt::bridge

namespace tarvolt::bridge {
namespace {

// Two generators of one name ("t", also a key of the run's own series) on their own buses: each element
// reads its own device's series.
TEST(SolveDynamics, DevicesOfOneNameKeepTheirOwnSeries) {
    auto net = std::make_unique<network::Network>();
    net->setUbase(20.0);
    testing::Wiring w(*net);
    const auto slack = w.place(network::addSlackBus(*net, Value(20.0), Value(0.0), {}, {}, {}, Value("S")), "A", "N");
    net->dipole(slack).extra().set("Xd", Value(0.4));
    std::vector<network::DipoleIndex> gens;
    for (const auto& [node, p] : {std::pair{"B", 1.0}, std::pair{"C", 2.0}}) {
        (void)w.place(network::addImpedance(*net, Value(Value::List{Value(0.8), Value(2.0)}), {}, {}), "A", node);
        gens.push_back(w.place(
            network::addPVbus(*net, Value(p), Value(0.0), Value(20.0), Value(0.0), {}, {}, {}, Value("t")), node, "N"));
        net->dipole(gens.back()).extra().set("Sn", Value(5.0));
    }
    w.neutralAt("N");
    (void)solve_dynamics(*net, request({{"t-end", "0.2"}}));
    for (std::size_t k = 0; k < gens.size(); ++k) {
        SCOPED_TRACE(k);
        const std::vector<double> pt = reals(*std::as_const(*net).dipole(gens[k]).out_tags()->find("Pt"));
        ASSERT_FALSE(pt.empty());
        // A quiet run holds each machine at its load-flow output (MW), to the initial solve's precision.
        EXPECT_NEAR(pt.front(), k == 0 ? 1.0 : 2.0, 1e-6);
        EXPECT_NEAR(pt.back(), k == 0 ? 1.0 : 2.0, 1e-6);
    }
}

}  // namespace
}  // namespace tarvolt::bridge

namespace tarvolt::bridge {
namespace {

TEST(SolveDynamics, TagsFollowTheDeviceKind) {
    struct Case { std::vector<std::pair<std::string, Value>> settings; std::vector<std::string> tags; };
    const Case cases[] = {
        {{}, {"Vt", "Pt", "Qt", "It", "ft", "efdT", "deltaT"}},
        {{{"derType", Value("bess")}}, {"Vt", "Pt", "Qt", "It", "ft"}},
        {{{"derType", Value("bess")}, {"Emax", Value(2.0)}}, {"Vt", "Pt", "Qt", "It", "ft", "socT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tags.size());
        auto net = std::make_unique<network::Network>();
        net->setUbase(20.0);
        testing::Wiring w(*net);
        const auto slack =
            w.place(network::addSlackBus(*net, Value(20.0), Value(0.0), {}, {}, {}, Value("S")), "A", "N");
        net->dipole(slack).extra().set("Xd", Value(0.4));
        (void)w.place(network::addImpedance(*net, Value(Value::List{Value(0.8), Value(2.0)}), {}, {}), "A", "B");
        const auto g = w.place(
            network::addPVbus(*net, Value(1.0), Value(0.0), Value(20.0), Value(0.0), {}, {}, {}, Value("G")), "B", "N");
        for (const auto& [key, value] : c.settings) net->dipole(g).extra().set(key, value);
        w.neutralAt("N");
        (void)solve_dynamics(*net, request({{"t-end", "0.05"}}));
        std::vector<std::string> keys;
        for (const auto& [key, value] : *std::as_const(*net).dipole(g).out_tags()) keys.push_back(key);
        EXPECT_EQ(keys, c.tags);
    }
}

}  // namespace
}  // namespace tarvolt::bridge

namespace tarvolt::bridge {
namespace {

// The compensator's characteristic point on a two-bus feeder, found without the code under test. With the
// source at 1 pu and the bus voltage v real, the net consumption P + jQ through Z = R + jX satisfies
// |Z|²Q² + 2Xv²Q + (v² + RP)² + X²P² − v² = 0, whose upper root is the normal operating point; the compensator
// supplies the load's Q less that, and the characteristic asks v = vref − slope·Qcomp/Qmax. The gap between
// the two is monotone in v: bisection.
struct CharacteristicPoint {
    double v;     // pu
    double q;     // Mvar supplied
};

CharacteristicPoint characteristic_point(std::complex<double> z_pu, double p_pu, double qload_pu, double sbase,
                                         double qmax, double vref, double slope) {
    const double r = z_pu.real();
    const double x = z_pu.imag();
    const double z2 = std::norm(z_pu);
    const auto comp_mvar = [&](double v) {
        const double v2 = v * v;
        const double c = (v2 + r * p_pu) * (v2 + r * p_pu) + x * x * p_pu * p_pu - v2;
        const double q_net = (-x * v2 + std::sqrt(x * x * v2 * v2 - z2 * c)) / z2;
        return (qload_pu - q_net) * sbase;
    };
    const auto gap = [&](double v) { return v - (vref - slope * comp_mvar(v) / qmax); };
    double lo = 0.9;
    double hi = 1.05;
    for (int k = 0; k < 200; ++k) {
        const double mid = 0.5 * (lo + hi);
        (gap(mid) > 0.0 ? hi : lo) = mid;
    }
    return {.v = 0.5 * (lo + hi), .q = comp_mvar(0.5 * (lo + hi))};
}

//   A (20 kV slack) ──[R + jX Ω]── B ── load P + jQ
//                                   └── STATCOM or SVC, statVref 1.0, statSlope 0.03
// A quiet run must start on the characteristic and stay there: every derivative is zero at the start.
TEST(SolveDynamics, CompensatorStartsOnItsCharacteristic) {
    struct Case { std::string kind; double x_ohm; double p; double q; double qmax; };
    for (const Case& c : {Case{"statcom", 2.0, 5.0, 2.0, 3.0}, Case{"svc", 4.0, 5.0, 3.0, 2.0},
                          Case{"statcom", 2.0, 5.0, 2.0, 4.0}, Case{"statcom", 2.0, 5.0, 2.0, 30.0}}) {
        SCOPED_TRACE(c.kind + " " + std::to_string(c.qmax));
        auto net = std::make_unique<network::Network>();
        net->setUbase(20.0);
        testing::Wiring w(*net);
        (void)w.place(network::addSlackBus(*net, Value(20.0), Value(0.0), {}, {}, {}, Value("S")), "A", "N");
        (void)w.place(network::addImpedance(*net, Value(Value::List{Value(0.4), Value(c.x_ohm)}), {}, {}), "A", "B");
        (void)w.place(network::addPQbus(*net, Value(c.p), Value(c.q), {}, Value("L")), "B", "N");
        const auto comp = w.place(
            network::addPVbus(*net, Value(0.0), Value(0.0), Value(20.0), Value(0.0), {}, {}, {}, Value("C")), "B", "N");
        net->dipole(comp).extra().set("derType", Value(c.kind));
        net->dipole(comp).extra().set("statQmax", Value(c.qmax));
        net->dipole(comp).extra().set("statVref", Value(1.0));
        w.neutralAt("N");
        (void)solve_dynamics(*net, request({{"dyn-sbase", "10"}, {"t-end", "2"}}));

        // Z base 40 Ω on 20 kV and 10 MVA.
        const CharacteristicPoint want =
            characteristic_point({0.4 / 40.0, c.x_ohm / 40.0}, c.p / 10.0, c.q / 10.0, 10.0, c.qmax, 1.0, 0.03);
        const auto& tags = std::as_const(*net).dipole(comp).out_tags();
        const std::vector<double> qt = reals(*tags->find("Qt"));
        const std::vector<double> vt = reals(*tags->find("Vt"));
        ASSERT_FALSE(qt.empty());
        // The initial load flow solves to 1e-8 pu and the set-point search to 1e-10 pu of voltage.
        EXPECT_NEAR(qt.front(), want.q, 1e-5);
        EXPECT_NEAR(vt.front() / 20.0, want.v, 1e-7);
        double q_drift = 0.0;
        double v_drift = 0.0;
        for (std::size_t k = 0; k < qt.size(); ++k) {
            q_drift = std::max(q_drift, std::abs(qt[k] - qt.front()));
            v_drift = std::max(v_drift, std::abs(vt[k] - vt.front()) / 20.0);
        }
        EXPECT_LT(q_drift, 1e-5);   // Mvar
        EXPECT_LT(v_drift, 1e-7);   // pu
    }
}

}  // namespace
}  // namespace tarvolt::bridge
