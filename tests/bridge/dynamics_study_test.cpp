/*
 * Runs solve_dynamics on small 20 kV networks and checks its two results: the text section it
 * returns and the values it leaves in the out_tags of the dipoles. A test builds a network, turns
 * its settings into a tree through request, calls the solver, then reads the series back as plain
 * doubles through reals. Since results are written into the network itself, every run starts from
 * a freshly built one. Expected figures come from the initial load flow, from a voltage divider
 * during a fault, or from the step count.
 */
#include "bridge/dynamics_study.hpp"

#include <gtest/gtest.h>

#include <cmath>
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

// Puts a dyn-sbase of 100 in front unless the caller's first pair already sets it. Only the first
// pair is looked at, so a test that overrides the base must list it first; further down, the tree
// would get the setting twice.
core::XmlTree request(std::vector<std::pair<std::string, std::string>> settings) {
    if (settings.empty() || settings.front().first != "dyn-sbase") {
        settings.insert(settings.begin(), {"dyn-sbase", "100"});
    }
    return testing::settingsTree(settings);
}

// Keeps the order of the list, so index k in the result is record k of the run.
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
    // Compared as text, so the frequency has to stay at exactly 50 over the whole run; a drift too
    // small to matter physically would still show up in the printed digits.
    EXPECT_NE(section.find("<metrics name=\"S\" f-nadir=\"50\" f-zenith=\"50\" rocof=\"0\" f-final=\"50\"/>"),
              std::string::npos)
        << section.substr(section.size() - 300);

    const network::Dipole& load = std::as_const(*c.net).dipole(c.load);
    const std::vector<double> vt = reals(*load.out_tags()->find("Vt"));
    ASSERT_EQ(vt.size(), 1001u);   // 5 s at 1 ms, every fifth step
    for (const double v : vt) EXPECT_NEAR(v, 0.98878885 * 20.0, 1e-6);   // kV; initial load-flow precision
    // The tag series is in kV while U() is in volts, hence 20.0 above and 20000.0 here for the
    // same per-unit voltage.
    EXPECT_NEAR(std::abs(load.U()), 0.98878885 * 20000.0, 1e-3);
    EXPECT_FALSE(load.out_tags()->contains("Pt"));   // no device on a plain load

    const network::Dipole& slack = std::as_const(*c.net).dipole(c.slack);
    // The slack supplies the load plus the line losses. At 1 pu and on 100 MVA, the squared
    // current is 0.0302046² + 0.0105114² = 0.0010228; across 0.2 + j0.5 this loses 0.02046 MW and
    // 0.05114 Mvar, which leaves 3 MW and 1 Mvar at the load.
    const std::vector<double> pt = reals(*slack.out_tags()->find("Pt"));
    for (const double p : pt) EXPECT_NEAR(p, 3.0204561, 1e-6);
    const std::vector<double> qt = reals(*slack.out_tags()->find("Qt"));
    for (const double q : qt) EXPECT_NEAR(q, 1.0511403, 1e-6);
    EXPECT_NEAR(std::stod(between(section, "<V-min>", "</V-min>")), 0.98878885, 1e-6);
}

TEST(SolveDynamics, BoltedFaultAtTheLoad) {
    testing::TwoBusFeeder c = rmsTwoBus();
    core::XmlTree root = request({{"t-end", "1"}});
    // The event gives no fault impedance; the log line checked below shows that it is then taken
    // as 0 pu.
    testing::appendEvent(root, {{"type", "fault"}, {"bus", "Load"}, {"t_on", "0.2"}, {"t_off", "0.5"}});
    const std::string section = solve_dynamics(*c.net, root);
    EXPECT_EQ(between(section, "<V-min>", "</V-min>"), "0");
    EXPECT_NE(section.find("<event-log t=\"0.2\">défaut triphasé sur Load (Zf = 0 pu)</event-log>"), std::string::npos);
    EXPECT_NE(section.find("<event-log t=\"0.5\">élimination du défaut sur Load</event-log>"), std::string::npos);
    // With the load at constant admittance and the e.m.f. fixed, the slack bus divides the source voltage
    // between zth = j0.1 and the line 0.2 + j0.5 to the bolted fault.
    const std::vector<double> vs = reals(*std::as_const(*c.net).dipole(c.slack).out_tags()->find("Vt"));
    ASSERT_EQ(vs.size(), 1001u);   // 1 s at 1 ms, every step
    // Record 350 is t = 0.35 s, inside the fault. The divider gives |0.2 + j0.5| / |0.2 + j0.6| =
    // 0.851469, and the e.m.f. behind j0.1 is 1.001056 pu from the initial current, so the product
    // is 0.852368.
    EXPECT_NEAR(vs[350] / 20.0, 0.85236821, 1e-6);
    EXPECT_NEAR(vs[900] / 20.0, vs[0] / 20.0, 1e-3);   // back near the initial state after clearing
}

TEST(SolveDynamics, RecordSteps) {
    struct Case { std::string points; std::size_t records; double last; };
    // The stride is the whole part of steps / points, but at least 1. Over 5000 steps, 2000 points
    // give stride 2 and 2501 records with t = 0; 1666 points give stride 3, whose last multiple is
    // step 4998, so the final step goes unrecorded; 10000 points fall back to every step.
    for (const Case& k : {Case{"1000", 1001, 5.0}, Case{"2000", 2501, 5.0}, Case{"1666", 1667, 4.998},
                          Case{"10000", 5001, 5.0}}) {
        SCOPED_TRACE(k.points);
        testing::TwoBusFeeder c = rmsTwoBus();
        const std::string section = solve_dynamics(*c.net, request({{"record-points", k.points}}));
        const std::vector<double> vt = reals(*std::as_const(*c.net).dipole(c.load).out_tags()->find("Vt"));
        EXPECT_EQ(vt.size(), k.records);
        const std::string times = between(section, "<t>", "</t>");
        // Skips the last separator and lets stod stop at the closing bracket. The comparison is
        // exact, so printed times must not carry accumulated rounding error.
        EXPECT_EQ(std::stod(times.substr(times.rfind(", ") + 2)), k.last);
    }
}

TEST(SolveDynamics, RefusedSettings) {
    struct Case { std::string tag; std::string value; std::string message; };
    // The step limit case asks for 100000 / 0.001 = 100 million steps, ten times the limit, while
    // each of its two settings is acceptable alone.
    for (const Case& k : {
             Case{"dt", "0", "<dt> de 0.0 s : un pas positif et fini est attendu"},
             Case{"dt", "-0.001", "<dt> de -0.001 s : un pas positif et fini est attendu"},
             Case{"t-end", "-1", "<t-end> de -1.0 s : une durée positive ou nulle et finie est attendue"},
             Case{"t-end", "inf", "<t-end> de inf s : une durée positive ou nulle et finie est attendue"},
             Case{"record-points", "0", "<record-points> de 0 : au moins un point d'enregistrement est attendu"},
             Case{"t-end", "100000", "<t-end> de 100000.0 s au pas de 0.001 s : plus de 10000000 pas, refusé"},
             Case{"dyn-sbase", "0", "<dyn-sbase> de 0 MVA : une base de puissance positive et finie est attendue"},
         }) {
        SCOPED_TRACE(k.message);
        testing::TwoBusFeeder c = rmsTwoBus();
        expectError<core::BridgeError>([&] { (void)solve_dynamics(*c.net, request({{k.tag, k.value}})); },
                                       k.message);
    }
    // Text that is not a number fails as a ValueError, a different type from the BridgeError
    // raised for numbers out of range.
    testing::TwoBusFeeder c = rmsTwoBus();
    EXPECT_THROW((void)solve_dynamics(*c.net, request({{"dt", "vite"}})), core::ValueError);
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
    // The order of this list fixes the indices used below: changers[0] feeds the heavy load,
    // changers[1] the light one.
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
    // Returns NaN when the tag is absent, so a missing result can't be mistaken for a tap resting
    // at 0.
    const auto pos = [&](network::DipoleIndex d) {
        const auto& tags = std::as_const(*net).dipole(d).out_tags();
        return tags && tags->contains("tap-pos") ? tags->find("tap-pos")->real().value() : std::nan("");
    };
    // The heavily loaded side sits below the band (0.989 pu) and moves; the light one stays at 0.
    ASSERT_FALSE(std::isnan(pos(changers[0])));
    EXPECT_NE(pos(changers[0]), 0.0);
    const auto& tags = std::as_const(*net).dipole(changers[0]).out_tags();
    // One tap position is worth 1.25 % of ratio, so position 2 would give 1.025.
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
    // The outputs differ, 1 MW and 2 MW, so that a series shared or swapped between the two
    // machines shows in the values.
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
    // A generator with no derType reports efdT and deltaT. The bess type drops both, and gains
    // socT only once Emax is given.
    const Case cases[] = {
        {{}, {"Vt", "Pt", "Qt", "It", "ft", "efdT", "deltaT"}},
        {{{"derType", Value("bess")}}, {"Vt", "Pt", "Qt", "It", "ft"}},
        {{{"derType", Value("bess")}, {"Emax", Value(2.0)}}, {"Vt", "Pt", "Qt", "It", "ft", "socT"}},
    };
    for (const Case& c : cases) {
        // The tag counts 7, 5 and 6 are distinct, so the size alone identifies the failing case.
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
        // Compares whole vectors: an extra tag or a changed order fails just as a missing tag
        // does.
        EXPECT_EQ(keys, c.tags);
    }
}

}  // namespace
}  // namespace tarvolt::bridge
