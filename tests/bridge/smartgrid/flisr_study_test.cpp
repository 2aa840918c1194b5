#include "bridge/smartgrid/flisr_study.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/smartgrid/graph.hpp"
#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"
#include "support/smartgrid_requests.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using testing::expectError;
using testing::settingsTree;

Value rx(double r, double x) { return Value(Value::List{Value(r), Value(x)}); }

// 20 kV radial feeder:
//
//   A ─[CB breaker]─[L1 2 km]─ B ─[S2 remote, indicator]─[L2 - aérien 3 km]─ C
//   loads: B 100 kW, 10 customers; C 200 kW, 20 customers
struct Feeder {
    std::unique_ptr<network::Network> net = std::make_unique<network::Network>();
    network::DipoleIndex cb, l1, s2, l2, loadB, loadC;
};

const core::OrderedMap& tags(const Feeder& f, network::DipoleIndex d) {
    const auto& t = std::as_const(*f.net).dipole(d).out_tags();
    static const core::OrderedMap none;
    EXPECT_TRUE(t.has_value());
    return t ? *t : none;
}

// With `loop`, a second line L3 from A to C closes a loop while every switch is closed. With `spare`, a spare
// section C ─[S3 normally open]─[L4 1 km]─ D with a 50 kW load of 5 customers at D, fed by nothing.
Feeder feeder(bool loop = false, bool spare = false) {
    Feeder f;
    network::Network& net = *f.net;
    net.setUbase(20.0);
    testing::Wiring w(net);
    w.place(network::addSlackBus(net, Value(20.0), Value(0.0), {}, {}, {}, Value("A")), "A", "N");
    f.cb = w.place(network::addSwitch(net, true, {}, Value("CB")), "A", "a1");
    f.l1 = w.place(network::addImpedance(net, rx(0.4, 0.8), {}, Value("L1")), "a1", "B");
    f.loadB = w.place(network::addPQbus(net, Value(0.1), Value(0.02), {}, Value("B")), "B", "N");
    f.s2 = w.place(network::addSwitch(net, true, {}, {}), "B", "b1");
    f.l2 = w.place(network::addImpedance(net, rx(0.6, 1.2), {}, Value("L2 - aérien")), "b1", "C");
    f.loadC = w.place(network::addPQbus(net, Value(0.2), Value(0.04), {}, Value("C")), "C", "N");
    if (loop) w.place(network::addImpedance(net, rx(1.0, 2.0), {}, Value("L3")), "A", "C");
    if (spare) {
        const network::DipoleIndex s3 = w.place(network::addSwitch(net, true, {}, Value("S3")), "C", "c1");
        net.dipole(s3).extra().set("state", Value("open"));
        const network::DipoleIndex l4 = w.place(network::addImpedance(net, rx(0.2, 0.4), {}, Value("L4")), "c1", "D");
        net.dipole(l4).extra().set("lengthKm", Value(1.0));
        const network::DipoleIndex loadD =
            w.place(network::addPQbus(net, Value(0.05), Value(0.01), {}, Value("D")), "D", "N");
        net.dipole(loadD).extra().set("customers", Value(5.0));
    }
    w.neutralAt("N");
    net.dipole(f.cb).extra().set("swKind", Value("breaker"));
    net.dipole(f.l1).extra().set("lengthKm", Value(2.0));
    net.dipole(f.s2).extra().set("remote", Value("oui"));
    net.dipole(f.s2).extra().set("fpi", Value("oui"));
    net.dipole(f.l2).extra().set("lengthKm", Value(3.0));
    net.dipole(f.loadB).extra().set("customers", Value(10.0));
    net.dipole(f.loadC).extra().set("customers", Value(20.0));
    return f;
}

TEST(FaultLocation, SectionByElementNameElseNode) {
    struct Case {
        std::string ref;
        std::optional<std::string> node;
        std::optional<std::string> edge;
    };
    for (const Case& c :
         {Case{"L2", std::nullopt, "L2"}, Case{"L1", std::nullopt, "L1"}, Case{" C ", "C", std::nullopt},
          // a switch is no fault point: the reference falls back to the nodes
          Case{"B", "B", std::nullopt}}) {
        SCOPED_TRACE(c.ref);
        Feeder f = feeder();
        const SmartGrid sg = build_grid(*f.net, settingsTree({}));
        const auto [node, edge] = fault_location(sg.g, sg.topo, settingsTree({{"flisr-fault", c.ref}}));
        EXPECT_EQ(node, c.node);
        if (c.edge) {
            ASSERT_TRUE(edge.has_value());
            EXPECT_EQ(sg.g.edges[static_cast<std::size_t>(*edge)].name, *c.edge);
        } else {
            EXPECT_FALSE(edge.has_value());
        }
    }
}

TEST(FaultLocation, RefusalsAndThePortFallback) {
    Feeder f = feeder();
    const SmartGrid sg = build_grid(*f.net, settingsTree({}));
    expectError<core::BridgeError>([&] { (void)fault_location(sg.g, sg.topo, settingsTree({})); },
                                   "point de défaut non indiqué (<flisr-fault>)");
    // L1 never names L10, and a switch name is neither a section nor a node
    for (const std::string ref : {"L", "CB", "S5"}) {
        SCOPED_TRACE(ref);
        expectError<core::BridgeError>(
            [&] {
                (void)fault_location(sg.g, sg.topo, settingsTree({{"flisr-fault", ref}}));
            },
            "point de défaut \"" + ref + "\" introuvable (élément série, ligne ou bus)");
    }
    const std::int64_t portOfC = std::as_const(*f.net).dipole(f.loadC).portIn().Id();
    const auto [node, edge] = fault_location(sg.g, sg.topo, settingsTree({{"fault-port-Id", std::to_string(portOfC)}}));
    EXPECT_EQ(node, std::optional<std::string>("C"));
    EXPECT_FALSE(edge.has_value());
}

TEST(SolveFlisr, FaultDownstreamOfTheRemoteSwitch) {
    Feeder f = feeder();
    const std::string out = solve_flisr(*f.net, settingsTree({{"flisr-fault", "L2"}}));
    EXPECT_TRUE(out.starts_with("<flisr>\n<fault>"));
    EXPECT_TRUE(out.ends_with("</flisr>\n"));
    EXPECT_NE(out.find("<tripped>CB</tripped>"), std::string::npos);
    // the substation breaker of the graph is never listed; the unnamed switch is S and its Id
    EXPECT_EQ(out.find("disjoncteur du poste\" normal"), std::string::npos);
    const std::string s2 = graph_switch_name(f.net->dipole(f.s2));
    EXPECT_NE(out.find("<switch-state name=\"" + s2 + "\" normal=\"closed\">open</switch-state>"), std::string::npos);
    EXPECT_NE(out.find("<switch-state name=\"CB\" normal=\"closed\">closed</switch-state>"), std::string::npos);

    const std::map<std::string, double> k = testing::kpiLines(out);
    EXPECT_EQ(k.at("clients du réseau"), 30.0);
    // only C stays out for the repair with automation; without it both wait beyond the brief limit
    EXPECT_EQ(k.at("clients coupés (coupure longue) avec FLISR"), 20.0);
    EXPECT_EQ(k.at("clients coupés (coupure longue) sans automatisation"), 30.0);
    EXPECT_NEAR(k.at("contribution au SAIDI avec FLISR (min)"), k.at("minutes-clients avec FLISR") / 30.0,
                1e-6 * k.at("minutes-clients avec FLISR"));  // both printed with seven digits
    EXPECT_TRUE(k.contains("an : SAIDI avec FLISR (min/an)"));
    EXPECT_NE(out.find("<element name=\"L1\""), std::string::npos);

    const double outB = tags(f, f.loadB).get("outage-min").asReal();
    const double outC = tags(f, f.loadC).get("outage-min").asReal();
    EXPECT_LT(outB, 3.0);    // back within the automation's minutes
    EXPECT_GE(outC, 240.0);  // the 4 h repair
    EXPECT_EQ(tags(f, f.s2).get("state-final"), Value(0.0));
    EXPECT_EQ(tags(f, f.cb).get("state-final"), Value(1.0));
    // B is supplied again: its restored voltage lies a little below the source's
    EXPECT_GT(f.net->dipole(f.loadB).V(), 19.0);
    EXPECT_LE(f.net->dipole(f.loadB).V(), 20.0 + 1e-9);
}

TEST(SolveFlisr, AnnualStudyOffAndLifetimeCut) {
    Feeder f = feeder();
    const std::string out =
        solve_flisr(*f.net, settingsTree({{"flisr-fault", "L2"}, {"flisr-annual", "false"}, {"lifetime", "12.7"}}));
    EXPECT_EQ(out.find("<element "), std::string::npos);
    EXPECT_EQ(out.find("an : "), std::string::npos);
}

// The load scale multiplies every load before the study: the switching and the outage times stay those of the
// scale 1, so the energy not supplied follows the scale exactly, and the customers do not.
TEST(SolveFlisr, LoadScaleScalesTheEnergyNotSupplied) {
    const auto kpis = [](const std::string& scale) {
        Feeder f = feeder();
        return testing::kpiLines(
            solve_flisr(*f.net, settingsTree({{"flisr-fault", "L2"}, {"flisr-load-scale", scale}})));
    };
    const std::map<std::string, double> one = kpis("1.0");
    ASSERT_GT(one.at("END avec FLISR (kWh)"), 0.0);
    for (const double scale : {2.0, 0.5}) {
        SCOPED_TRACE(scale);
        const std::map<std::string, double> k = kpis(fmt::format("{}", scale));
        for (const std::string key : {"END avec FLISR (kWh)", "END sans automatisation (kWh)",
                                      "an : END avec FLISR (kWh/an)", "an : END sans automatisation (kWh/an)"}) {
            SCOPED_TRACE(key);
            // both figures printed with seven significant digits
            EXPECT_NEAR(k.at(key), scale * one.at(key), 2e-6 * std::fabs(scale * one.at(key)));
        }
        EXPECT_EQ(k.at("clients du réseau"), 30.0);
        const std::string cut = "clients coupés (coupure longue) avec FLISR";
        EXPECT_EQ(k.at(cut), one.at(cut));
    }
}

TEST(SolveFlisr, RefusalsLeaveTheElementsUntouched) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> settings;
        std::string text;
    };
    for (const Case& c : {Case{"no fault point", {}, "point de défaut non indiqué (<flisr-fault>)"},
                          Case{"unknown fault point",
                               {{"flisr-fault", "X9"}},
                               "point de défaut \"X9\" introuvable (élément série, ligne ou bus)"},
                          Case{"non-finite option",
                               {{"flisr-fault", "L2"}, {"flisr-t-crew", "inf"}},
                               "<flisr-t-crew> : valeur non finie (inf)"}}) {
        SCOPED_TRACE(c.name);
        Feeder f = feeder();
        expectError<core::BridgeError>([&] { (void)solve_flisr(*f.net, settingsTree(c.settings)); }, c.text);
        EXPECT_FALSE(std::as_const(*f.net).dipole(f.loadB).out_tags().has_value());
        EXPECT_FALSE(std::as_const(*f.net).dipole(f.s2).out_tags().has_value());
    }
}

// The spare section is no fault point of the annual study, and its 5 customers, whom nothing serves, no part of
// the customers the indices divide by: the answer is the one without the spare section, and the message says
// what was left out. A fault placed on it by the request is still refused.
TEST(SolveFlisr, AnnualStudyLeavesOutASpareSectionFedByNothing) {
    Feeder f = feeder(false, true);
    const std::string out = solve_flisr(*f.net, settingsTree({{"flisr-fault", "L2"}}));
    Feeder plain = feeder();
    const std::string without = solve_flisr(*plain.net, settingsTree({{"flisr-fault", "L2"}}));
    EXPECT_EQ(out.find("<element name=\"L4\""), std::string::npos);
    const std::map<std::string, double> k = testing::kpiLines(out);
    const std::map<std::string, double> k0 = testing::kpiLines(without);
    EXPECT_EQ(k0.at("an : clients"), 30.0);
    for (const auto& [key, value] : k0) {
        SCOPED_TRACE(key);
        EXPECT_EQ(k.at(key), value);
    }
    const std::vector<std::string>& w = f.net->warnings();
    EXPECT_NE(std::find(w.begin(), w.end(),
                        "étude annuelle : tronçons non alimentés en configuration normale laissés de côté (un défaut "
                        "n'y coupe personne) : L4 ; clients non alimentés en configuration normale laissés hors des "
                        "clients desservis, qui divisent les indices : 5"),
              w.end());
    // Without the annual study the fault's own indices still divide by the customers served, and say so.
    Feeder single = feeder(false, true);
    const std::map<std::string, double> one =
        testing::kpiLines(solve_flisr(*single.net, settingsTree({{"flisr-fault", "L2"}, {"flisr-annual", "false"}})));
    EXPECT_EQ(one.at("clients du réseau"), 30.0);
    EXPECT_EQ(one.at("contribution au SAIDI avec FLISR (min)"), k0.at("contribution au SAIDI avec FLISR (min)"));
    EXPECT_EQ(single.net->warnings(),
              (std::vector<std::string>{"clients non alimentés en configuration normale laissés hors des clients "
                                        "desservis, qui divisent les indices : 5"}));
    Feeder again = feeder(false, true);
    expectError<core::BridgeError>([&] { (void)solve_flisr(*again.net, settingsTree({{"flisr-fault", "L4"}})); },
                                   "le défaut est placé dans une partie non alimentée du réseau");
}

// A setting outside the domain where it means something is refused by its name and the value sent, before any
// calculation; the values the study gives a meaning to are taken.
TEST(SolveFlisr, SettingsOutsideTheirDomainAreRefusedByName) {
    using Extra = std::vector<std::pair<std::string, Value>>;
    struct Case {
        std::vector<std::pair<std::string, std::string>> settings;
        Extra l1;     // element settings of the line L1
        Extra loadB;  // element settings of the load B
        std::string text;  // empty: taken
    };
    const std::string nonNeg = "refusée : elle doit être positive ou nulle";
    const std::string positive = "refusée : elle doit être strictement positive";
    const std::string scaleWhy = " (elle multiplie les charges dont l'étude compte l'énergie non distribuée)";
    for (const Case& c : {
             Case{{{"flisr-t-detect", "-100"}}, {}, {}, "<flisr-t-detect> : valeur -100.0 " + nonNeg},
             Case{{{"flisr-t-remote", "-15"}}, {}, {}, "<flisr-t-remote> : valeur -15.0 " + nonNeg},
             Case{{{"flisr-t-crew", "-60"}}, {}, {}, "<flisr-t-crew> : valeur -60.0 " + nonNeg},
             Case{{{"flisr-t-patrol", "-1"}}, {}, {}, "<flisr-t-patrol> : valeur -1.0 " + nonNeg},
             Case{{{"flisr-t-manual", "-0.5"}}, {}, {}, "<flisr-t-manual> : valeur -0.5 " + nonNeg},
             Case{{{"flisr-t-repair", "-4"}}, {}, {}, "<flisr-t-repair> : valeur -4.0 " + nonNeg},
             Case{{{"flisr-momentary", "-180"}}, {}, {}, "<flisr-momentary> : valeur -180.0 " + nonNeg},
             Case{{{"flisr-vmin", "-0.92"}}, {}, {}, "<flisr-vmin> : valeur -0.92 " + nonNeg},
             Case{{{"flisr-vmin", "1.2"}}, {}, {},
                  "<flisr-vmin> : valeur 1.2 refusée : elle doit être au plus égale à <flisr-vmax> (1.08)"},
             // the lower end unwritten, at its 0.92: the upper one written is the end refused
             Case{{{"flisr-vmax", "0.9"}}, {}, {},
                  "<flisr-vmax> : valeur 0.9 refusée : elle doit être au moins égale à <flisr-vmin> (0.92)"},
             Case{{{"flisr-vmax", "-1.08"}}, {}, {}, "<flisr-vmax> : valeur -1.08 " + positive},
             Case{{{"flisr-loading-max", "-100"}}, {}, {}, "<flisr-loading-max> : valeur -100.0 " + nonNeg},
             Case{{{"flisr-load-scale", "nan"}}, {}, {}, "<flisr-load-scale> : valeur non finie (nan)"},
             // energy not supplied is demand left unserved: a scale below zero would make it negative
             Case{{{"flisr-load-scale", "-1"}}, {}, {}, "<flisr-load-scale> : valeur -1.0 " + nonNeg + scaleWhy},
             Case{{{"flisr-load-scale", "-1e-300"}},
                  {},
                  {},
                  "<flisr-load-scale> : valeur -1e-300 " + nonNeg + scaleWhy},
             Case{{{"flisr-load-scale", "-inf"}}, {}, {}, "<flisr-load-scale> : valeur non finie (-inf)"},
             Case{{{"ens-cost", "-1000"}}, {}, {}, "<ens-cost> : valeur -1000.0 " + nonNeg},
             Case{{{"remote-cost", "-1"}}, {}, {}, "<remote-cost> : valeur -1.0 " + nonNeg},
             Case{{{"fpi-cost", "-1"}}, {}, {}, "<fpi-cost> : valeur -1.0 " + nonNeg},
             Case{{{"lifetime", "0"}}, {}, {}, "<lifetime> : valeur 0.0 " + positive},
             Case{{{"lifetime", "0.5"}},
                  {},
                  {},
                  "<lifetime> : valeur 0.5 refusée : elle doit être au moins égale à 1 (années entières)"},
             Case{{{"rel-rate-km", "-0.1"}}, {}, {}, "<rel-rate-km> : valeur -0.1 " + nonNeg},
             Case{{{"rel-rate-default", "-0.05"}}, {}, {}, "<rel-rate-default> : valeur -0.05 " + nonNeg},
             Case{{}, {}, {{"customers", Value(-30.0)}}, "réglage customers du dipole B : valeur -30.0 " + nonNeg},
             Case{{}, {{"failRate", Value(-0.1)}}, {}, "réglage failRate du dipole L1 : valeur -0.1 " + nonNeg},
             Case{{}, {{"lengthKm", Value(-2.0)}}, {}, "réglage lengthKm du dipole L1 : valeur -2.0 " + nonNeg},
             Case{{}, {{"Imax", Value(-400.0)}}, {}, "réglage Imax du dipole L1 : valeur -400.0 " + nonNeg},
             Case{{}, {{"Imax", Value("-inf")}}, {}, "réglage Imax du dipole L1 : valeur non finie (-inf)"},
             // an annual study that is not run reads none of its settings
             Case{{{"flisr-annual", "false"}, {"ens-cost", "-1"}, {"lifetime", "0.5"}}, {}, {}, ""},
             // a discount rate of zero or below spreads the investment evenly over the years
             Case{{{"discount-rate", "-0.05"}}, {}, {}, ""},
             Case{{{"flisr-t-detect", "0"}, {"flisr-load-scale", "0"}, {"flisr-loading-max", "0"}}, {}, {}, ""},
             Case{{{"flisr-load-scale", "-0"}}, {}, {}, ""},
             // an infinite current limit is no limit, as an absent one, and so are infinite upper limits
             Case{{}, {{"Imax", Value("inf")}}, {{"customers", Value(0.0)}}, ""},
             Case{{{"flisr-vmax", "inf"}, {"flisr-loading-max", "inf"}}, {}, {}, ""},
             // a lowest voltage of 0 is no lower limit
             Case{{{"flisr-vmin", "0"}}, {}, {}, ""},
         }) {
        Feeder f = feeder();
        std::vector<std::pair<std::string, std::string>> settings{{"flisr-fault", "L2"}};
        settings.insert(settings.end(), c.settings.begin(), c.settings.end());
        SCOPED_TRACE(c.settings.empty() ? c.text : c.settings.back().first + " " + c.settings.back().second);
        for (const auto& [k, v] : c.l1) f.net->dipole(f.l1).extra().set(k, v);
        for (const auto& [k, v] : c.loadB) f.net->dipole(f.loadB).extra().set(k, v);
        if (c.text.empty()) {
            EXPECT_NO_THROW((void)solve_flisr(*f.net, settingsTree(settings)));
            continue;
        }
        expectError<core::BridgeError>([&] { (void)solve_flisr(*f.net, settingsTree(settings)); }, c.text);
        EXPECT_FALSE(std::as_const(*f.net).dipole(f.loadB).out_tags().has_value());
    }
    // No voltage or loading a load flow gives comes near 1e300: the answer without upper limits is the one under
    // them, the restoration the same.
    const auto answer = [](const char* limit) {
        return solve_flisr(*feeder().net, settingsTree({{"flisr-fault", "L2"},
                                                        {"flisr-vmax", limit},
                                                        {"flisr-loading-max", limit}}));
    };
    EXPECT_EQ(answer("inf"), answer("1e300"));
    // No load flow gives a voltage as low as 1e-300 pu: no lower limit answers as the tiniest one.
    const auto low = [](const char* limit) {
        return solve_flisr(*feeder().net, settingsTree({{"flisr-fault", "L2"}, {"flisr-vmin", limit}}));
    };
    EXPECT_EQ(low("0"), low("1e-300"));
}

TEST(SolveFlisr, MeshedNormalStateIsRefused) {
    Feeder f = feeder(true);
    expectError<core::BridgeError>(
        [&] {
            (void)solve_flisr(*f.net, settingsTree({{"flisr-fault", "L2"}}));
        },
        "configuration normale : boucle fermée (réseau maillé) : configuration refusée (les organes normalement "
        "ouverts doivent rendre le réseau radial)");
}

// A radial normal state whose load flow fails (here 150 MW drawn through a 20 kV feeder) is refused for that
// failure alone: its open devices are not to blame.
TEST(SolveFlisr, ARadialNormalStateWhoseLoadFlowFailsIsNotBlamedOnItsOpenDevices) {
    Feeder f = feeder();
    expectError<core::BridgeError>(
        [&] { (void)solve_flisr(*f.net, settingsTree({{"flisr-fault", "L2"}, {"flisr-load-scale", "500"}})); },
        "configuration normale : load flow non convergé");
}

}  // namespace
}  // namespace tarvolt::bridge
