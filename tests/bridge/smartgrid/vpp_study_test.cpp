#include "bridge/smartgrid/vpp_study.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/der_networks.hpp"
#include "support/economic_networks.hpp"
#include "support/expect_error.hpp"
#include "support/smartgrid_requests.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using testing::Attributes;
using testing::expectError;
using testing::Settings;

const Settings threeHours{{"load-profile", "[1, 1, 1]"}, {"price-import", "100"}, {"curtail-max", "0.2"}};

// One 100 kW load for 3 h at 100 F/kWh: 30 000 F of purchase. Curtailing the 10 kW asked on step 1 costs 300 F/kWh
// of curtailment, earns the 300 F/kWh incentive and saves 100 F/kWh of purchase: 29 000 F.
TEST(SolveVpp, HandBalanceOfOneLoadDispatchEvent) {
    testing::TwoBusFeeder c = testing::twoBusFeeder(20.0, 0.1, 0.0);
    const std::string out = solve_vpp(
        *c.net, testing::eventRequest(
                    threeHours, {{{"signal", "LOAD_DISPATCH"}, {"value", "0.01"}, {"start", "1"}, {"end", "2"}}}));
    const std::map<std::string, double> k = testing::kpiLines(out);
    // seven printed digits
    EXPECT_NEAR(k.at("coût sans évènement (F)"), 30000.0, 0.01);
    EXPECT_NEAR(k.at("gain net de la VPP sur l'évènement (F)"), 1000.0, 0.01);
    EXPECT_NEAR(k.at("réduction pendant les évènements (kWh)"), 10.0, 1e-5);
    EXPECT_NEAR(k.at("réduction moyenne pendant les évènements (MW)"), 0.01, 1e-8);
    EXPECT_NE(out.find("<cost>29000</cost>"), std::string::npos) << out;
    EXPECT_NE(out.find("<dr-baseline>[0.1, 0.1, 0.1]</dr-baseline>\n<openadr-payload>"), std::string::npos);
    EXPECT_NE(out.find("<series name=\"effacement demandé\">[0, 0.01, 0]</series>"), std::string::npos);
    EXPECT_TRUE(out.ends_with("</openadr-payload>\n</vpp>\n"));
    // the slack's exchange follows the dispatch: 0.1 MW, then 0.09 MW during the event
    const std::vector<Value> pt = std::as_const(*c.net).dipole(c.slack).out_tags()->get("Pt").asList();
    ASSERT_EQ(pt.size(), 3U);
    EXPECT_NEAR(pt[1].asReal(), 0.09, 1e-9);
}

TEST(SolveVpp, WithoutEventsOneDispatchAndNoEventBlock) {
    testing::TwoBusFeeder c = testing::twoBusFeeder(20.0, 0.1, 0.0);
    const std::string out = solve_vpp(*c.net, testing::eventRequest(threeHours));
    EXPECT_NE(out.find("<cost>30000</cost>"), std::string::npos);
    EXPECT_EQ(out.find("dr-baseline"), std::string::npos);
    EXPECT_EQ(out.find("openadr"), std::string::npos);
    EXPECT_EQ(out.find("gain net"), std::string::npos);
    const std::map<std::string, double> k = testing::kpiLines(out);
    EXPECT_EQ(k.at("heures avec surcharge (h)"), 0.0);
    // a 100 kW load on 2 + j4 Ω at 20 kV drops far less than 1 %
    EXPECT_GT(k.at("Vmin réseau (pu)"), 0.99);
}

// A SIMPLE event asks for a fraction of the baseline import: level 2 of the default levels is 20 % of the
// 100 kW drawn, level 7 of [0.05, 0.1] the last fraction, 10 %. The curtailment (up to 20 %) delivers it at
// 300 F/kWh against the 300 F/kWh incentive and 100 F/kWh of purchase saved: 100 F per kWh delivered.
TEST(SolveVpp, SimpleEventAsksAFractionOfTheBaselineImport) {
    struct Case {
        Settings extra;
        std::string level;
        double request_kw;
    };
    for (const Case& c : {Case{{}, "2", 20.0}, Case{{{"dr-simple-levels", "[0.05, 0.1]"}}, "7", 10.0},
                          Case{{}, "1.5", 20.0}}) {
        SCOPED_TRACE(c.level);
        testing::TwoBusFeeder f = testing::twoBusFeeder(20.0, 0.1, 0.0);
        Settings settings = threeHours;
        settings.insert(settings.end(), c.extra.begin(), c.extra.end());
        const std::string out = solve_vpp(
            *f.net, testing::eventRequest(settings, {{{"signal", "simple"}, {"value", c.level}, {"start", "1"},
                                                      {"end", "2"}}}));
        const std::map<std::string, double> k = testing::kpiLines(out);
        // seven printed digits
        EXPECT_NEAR(k.at("réduction pendant les évènements (kWh)"), c.request_kw, 1e-5);
        EXPECT_NEAR(k.at("gain net de la VPP sur l'évènement (F)"), 100.0 * c.request_kw, 0.01);
        EXPECT_NE(out.find(fmt::format("<series name=\"effacement demandé\">[0, {}, 0]</series>",
                                       c.request_kw / 1000.0)),
                  std::string::npos)
            << out;
        const std::vector<Value> pt = std::as_const(*f.net).dipole(f.slack).out_tags()->get("Pt").asList();
        ASSERT_EQ(pt.size(), 3U);
        EXPECT_NEAR(pt[1].asReal(), 0.1 - c.request_kw / 1000.0, 1e-9);
        EXPECT_NEAR(pt[0].asReal(), 0.1, 1e-9);
    }
}

// A level may ask for more than the baseline import, which only an export could deliver in full: 1.5 times the
// 100 kW drawn is 150 kW asked. With the whole load curtailable and nothing to export, the plant delivers its
// 100 kW at 100 F per kWh: 300 of curtailment against the 300 incentive and 100 of purchase saved.
TEST(SolveVpp, SimpleLevelMayAskMoreThanTheBaselineImport) {
    testing::TwoBusFeeder f = testing::twoBusFeeder(20.0, 0.1, 0.0);
    Settings settings{{"load-profile", "[1, 1, 1]"}, {"price-import", "100"}, {"curtail-max", "1"},
                      {"dr-simple-levels", "[1.5]"}};
    const std::string out = solve_vpp(
        *f.net,
        testing::eventRequest(settings, {{{"signal", "SIMPLE"}, {"value", "1"}, {"start", "1"}, {"end", "2"}}}));
    EXPECT_NE(out.find("<series name=\"effacement demandé\">[0, 0.15, 0]</series>"), std::string::npos) << out;
    const std::map<std::string, double> k = testing::kpiLines(out);
    // seven printed digits
    EXPECT_NEAR(k.at("réduction pendant les évènements (kWh)"), 100.0, 1e-4);
    EXPECT_NEAR(k.at("gain net de la VPP sur l'évènement (F)"), 10000.0, 0.01);
}

// A price event asks for no reduction: it raises the purchase price on its steps, here to 600 F/kWh, so that
// curtailing (300 F/kWh, at most 20 % of 100 kW) becomes the cheaper supply on step 1 alone.
TEST(SolveVpp, PriceEventMakesCurtailmentTheCheaperSupply) {
    testing::TwoBusFeeder f = testing::twoBusFeeder(20.0, 0.1, 0.0);
    const std::string out = solve_vpp(
        *f.net, testing::eventRequest(threeHours, {{{"signal", "ELECTRICITY_PRICE"}, {"value", "500"},
                                                    {"start", "1"}, {"end", "2"}, {"incentive", "0"}}}));
    const std::map<std::string, double> k = testing::kpiLines(out);
    // baseline 3 × 100 kWh × 100 F; event run 10 000 + 80 × 600 + 20 × 300 + 10 000 F (seven printed digits)
    EXPECT_NEAR(k.at("coût sans évènement (F)"), 30000.0, 0.01);
    EXPECT_NE(out.find("<cost>74000</cost>"), std::string::npos) << out;
    EXPECT_NEAR(k.at("gain net de la VPP sur l'évènement (F)"), -44000.0, 0.01);
    EXPECT_NEAR(k.at("réduction pendant les évènements (kWh)"), 20.0, 1e-5);
    EXPECT_NE(out.find("<series name=\"effacement demandé\">[0, 0, 0]</series>"), std::string::npos);
    const std::vector<Value> pt = std::as_const(*f.net).dipole(f.slack).out_tags()->get("Pt").asList();
    ASSERT_EQ(pt.size(), 3U);
    EXPECT_NEAR(pt[1].asReal(), 0.08, 1e-9);
}

// A scheduled EV fleet at B: two 20 kWh cars on 10 kW chargers, plugged in from 0 h to 3 h at half charge, to
// leave full. They store 20 kWh through 92 % chargers; the cheapest hour (50 F/kWh) takes a full 20 kW
// (18.4 kWh stored) and the next cheapest (100 F/kWh) the remaining 1.6 / 0.92 kW.
TEST(SolveVpp, ScheduledFleetChargesInTheCheapestHours) {
    auto net = std::make_unique<network::Network>();
    net->setUbase(20.0);
    testing::Wiring w(*net);
    const auto slack = w.place(network::addSlackBus(*net, Value(20.0), Value(0.0), {}, {}, {}, Value("S")), "A", "N");
    w.place(network::addImpedance(*net, Value(Value::List{Value(2.0), Value(4.0)}), {}, Value("Z")), "A", "B");
    w.place(network::addPQbus(*net, Value(0.1), Value(0.0), {}, Value("Load")), "B", "N");
    const auto ev = w.place(network::addPQbus(*net, Value(0.0), Value(0.0), {}, Value("VE")), "B", "N");
    w.neutralAt("N");
    for (const auto& [k, v] : std::vector<std::pair<std::string, Value>>{
             {"derType", Value("ev")}, {"evMode", Value("v1g")}, {"evCount", Value(2.0)}, {"evCharger", Value(10.0)},
             {"evBattery", Value(20.0)}, {"evSocArr", Value(0.5)}, {"evSocDep", Value(1.0)},
             {"evArrival", Value(0.0)}, {"evDeparture", Value(3.0)}}) {
        net->dipole(ev).extra().set(k, v);
    }
    const std::string out =
        solve_vpp(*net, testing::eventRequest({{"load-profile", "[1, 1, 1]"}, {"price-import", "[100, 50, 200]"}}));
    const std::vector<Value> pt = std::as_const(*net).dipole(ev).out_tags()->get("Pt").asList();
    ASSERT_EQ(pt.size(), 3U);
    const double rest = 1.6 / 0.92;   // kW
    EXPECT_NEAR(pt[0].asReal(), -rest / 1000.0, 1e-9);
    EXPECT_NEAR(pt[1].asReal(), -0.02, 1e-9);
    EXPECT_NEAR(pt[2].asReal(), 0.0, 1e-9);
    // the grid gives the load and the charge
    const std::vector<Value> grid = std::as_const(*net).dipole(slack).out_tags()->get("Pt").asList();
    EXPECT_NEAR(grid[1].asReal(), 0.12, 1e-9);
    // While plugged in, the fleet could stop charging (up) or charge at its full 20 kW (down).
    // Both printed with seven significant digits.
    const std::map<std::string, double> k = testing::kpiLines(out);
    const double up = (rest + 20.0) / 3.0 / 1000.0, down = (20.0 - rest + 0.0 + 20.0) / 3.0 / 1000.0;
    EXPECT_NEAR(k.at("flexibilité à la hausse moyenne (MW)"), up, 1e-6 * up);
    EXPECT_NEAR(k.at("flexibilité à la baisse moyenne (MW)"), down, 1e-6 * down);
}

// A renewable and a genset may share a name: each element gets its own profile, and the plant's network check
// sees each device's own series, so the answer is the one given when their names differ. At 1000 F/kWh the
// 0.5 MVA set (under 270 F/kWh at full output) runs flat out and the free sun is used whole.
TEST(SolveVpp, RenewableAndGensetOfOneNameKeepTheirOwnProfiles) {
    const auto plant = [](const std::string& gensetName, network::DipoleIndex& pv, network::DipoleIndex& set) {
        auto n = std::make_unique<testing::EconomicNetwork>(1.0, 0.0);
        pv = n->generator("X", 0.1, {{"derType", Value("pv")}, {"profile", testing::reals({1.0, 0.5, 0.0})}});
        set = n->generator(gensetName, 0.0, {{"Sn", Value(0.5)}});
        return n;
    };
    network::DipoleIndex pv{}, set{}, otherPv{}, otherSet{};
    const auto sameNames = plant("X", pv, set);
    const auto otherNames = plant("Y", otherPv, otherSet);
    const core::XmlTree request = testing::settingsTree({{"load-profile", "[1, 1, 1]"}, {"price-import", "1000"}});
    testing::EconomicNetwork& n = *sameNames;
    const std::string out = solve_vpp(n.net(), request);
    // The genset's own cost lines carry its name; every other figure must agree.
    const auto unnamed = [](std::map<std::string, double> kpis) {
        std::erase_if(kpis, [](const auto& kpi) { return kpi.first.ends_with(" X") || kpi.first.ends_with(" Y"); });
        return kpis;
    };
    EXPECT_EQ(unnamed(testing::kpiLines(out)), unnamed(testing::kpiLines(solve_vpp(otherNames->net(), request))));
    const auto profile = [&n](network::DipoleIndex d) {
        std::vector<double> out;
        const Value pt = n.at(d).out_tags().get("Pt");
        for (const Value& v : pt.asList()) out.push_back(v.asReal());
        return out;
    };
    const std::vector<double> sun = profile(pv), genset = profile(set);
    const std::vector<double> daylight{0.1, 0.05, 0.0};
    ASSERT_EQ(sun.size(), 3U);
    ASSERT_EQ(genset.size(), 3U);
    for (std::size_t t = 0; t < 3; ++t) {
        SCOPED_TRACE(t);
        EXPECT_NEAR(sun[t], daylight[t], 1e-9);  // solver tolerance in kW is 1e-6
        EXPECT_NEAR(genset[t], 0.5, 1e-9);
    }
}

TEST(SimpleFraction, LevelsRoundHalfToEvenAndSaturate) {
    const std::vector<double> levels{0.1, 0.2, 0.4};
    struct Case {
        double level, fraction;
    };
    for (const Case& c : {Case{2.4, 0.2}, Case{2.5, 0.2}, Case{3.5, 0.4}, Case{7.0, 0.4}, Case{1.0, 0.1},
                          Case{0.0, 0.0}, Case{-3.0, 0.0}, Case{0.4, 0.0}, Case{1e300, 0.4}}) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(simple_fraction(c.level, levels), c.fraction);
    }
    expectError<core::BridgeError>([] { (void)simple_fraction(2.0, {}); },
                                   "<dr-simple-levels> : liste de réductions vide");
}

// A setting of the plant or of an event outside the domain where it means something is refused by its name and
// the value sent, before the first dispatch; the values the study gives a meaning to are taken.
TEST(SolveVpp, SettingsOutsideTheirDomainAreRefusedByName) {
    struct Case {
        Settings settings;
        std::vector<Attributes> events;
        std::string text;  // empty: taken
    };
    const std::string nonNeg = "refusée : elle doit être positive ou nulle";
    const std::string fraction = "refusée : elle doit être comprise entre 0 et 1";
    const std::string negativeLoad =
        " (le dispatch déleste entre zéro et la charge du pas : une charge négative ne lui laisse aucun plan)";
    const Attributes window{{"start", "1"}, {"end", "2"}};
    const auto with = [&](const Attributes& extra) {
        Attributes a = window;
        a.insert(a.end(), extra.begin(), extra.end());
        return std::vector<Attributes>{a};
    };
    for (const Case& c : {
             Case{{{"load-profile", "[1, -1, 1]"}}, {}, "<load-profile> : valeur -1.0 " + nonNeg + negativeLoad},
             Case{{{"p-export-max", "-0.5"}}, {}, "<p-export-max> : valeur -0.5 " + nonNeg},
             Case{{{"curtail-max", "1.5"}}, {}, "<curtail-max> : valeur 1.5 " + fraction},
             Case{{{"shift-max", "-0.1"}}, {}, "<shift-max> : valeur -0.1 " + fraction},
             Case{{{"vpp-penalty", "-500"}}, {}, "<vpp-penalty> : valeur -500.0 " + nonNeg},
             Case{{{"v-min", "1.1"}}, {},
                  "<v-min> : valeur 1.1 refusée : elle doit être au plus égale à <v-max> (1.05)"},
             // the lower end unwritten, at its 0.95: the upper one written is the end refused
             Case{{{"v-max", "0.9"}}, {},
                  "<v-max> : valeur 0.9 refusée : elle doit être au moins égale à <v-min> (0.95)"},
             Case{{{"v-min", "-0.1"}}, {}, "<v-min> : valeur -0.1 refusée : elle doit être positive ou nulle"},
             Case{{{"v-max", "-1.05"}}, {}, "<v-max> : valeur -1.05 refusée : elle doit être strictement positive"},
             Case{{{"dr-simple-levels", "[0.1, -0.2]"}},
                  with({{"signal", "SIMPLE"}, {"value", "2"}}),
                  "<dr-simple-levels> : valeur -0.2 " + nonNeg},
             Case{{},
                  with({{"notice", "-30"}}),
                  "attribut notice de l'évènement d'effacement DR1 : valeur -30.0 " + nonNeg},
             Case{{},
                  with({{"incentive", "-300"}, {"id", "E7"}}),
                  "attribut incentive de l'évènement d'effacement E7 : valeur -300.0 " + nonNeg},
             Case{{},
                  with({{"penalty", "-5"}}),
                  "attribut penalty de l'évènement d'effacement DR1 : valeur -5.0 " + nonNeg},
             // a programme may ask for an export, a price adder may lower the price, a window may have begun
             // before the horizon; levels are read only with events
             Case{{{"vpp-target", "-0.05"}, {"dr-simple-levels", "[2]"}}, {}, ""},
             // A price of 0 or less offers no reserve.
             Case{{{"reserve-price", "-1"}}, {}, ""},
             Case{{}, {{{"signal", "ELECTRICITY_PRICE"}, {"value", "-20"}, {"start", "-2"}, {"end", "2"}}}, ""},
             Case{{{"curtail-max", "1"}, {"p-export-max", "0"}}, with({{"notice", "0"}}), ""},
             // an upper voltage limit or exchange limit of +inf is none, a lower voltage limit of 0 too
             Case{{{"v-max", "inf"}}, {}, ""},
             Case{{{"v-min", "0"}}, {}, ""},
             Case{{{"p-import-max", "inf"}, {"p-export-max", "inf"}}, {}, ""},
         }) {
        SCOPED_TRACE(c.settings.empty() ? c.text : c.settings.front().first);
        testing::TwoBusFeeder f = testing::twoBusFeeder(20.0, 0.1, 0.0);
        Settings settings = threeHours;
        for (const auto& [k, v] : c.settings) {
            const auto same = [&](const auto& e) { return e.first == k; };
            settings.erase(std::remove_if(settings.begin(), settings.end(), same), settings.end());
            settings.emplace_back(k, v);
        }
        const core::XmlTree request = testing::eventRequest(settings, c.events);
        if (c.text.empty()) {
            EXPECT_NO_THROW((void)solve_vpp(*f.net, request));
            continue;
        }
        expectError<core::BridgeError>([&] { (void)solve_vpp(*f.net, request); }, c.text);
        EXPECT_FALSE(std::as_const(*f.net).dipole(f.slack).out_tags().has_value());
    }
    // No voltage a load flow gives comes near 1e300 pu: the answer without an upper limit is the one under it.
    const auto answer = [](const char* vmax) {
        Settings settings = threeHours;
        settings.emplace_back("v-max", vmax);
        return solve_vpp(*testing::twoBusFeeder(20.0, 0.1, 0.0).net, testing::eventRequest(settings));
    };
    EXPECT_EQ(answer("inf"), answer("1e300"));
}

// The load bus of the two-bus plant sits near 0.9995 pu (100 kW on 2 + j4 Ω at 20 kV): a floor of 0.9999 pu is
// broken in each of the three hours, a floor of 0 in none; with neither exchange limited the plant still buys its
// 100 kW each hour at 100 F/kWh, 30 000 F.
TEST(SolveVpp, LimitsOfNoneHoldNothing) {
    struct Case {
        Settings extra;
        double hours;
    };
    for (const Case& c : {Case{{{"v-min", "0.9999"}}, 3.0},
                          Case{{{"v-min", "0"}, {"p-import-max", "inf"}, {"p-export-max", "inf"}}, 0.0}}) {
        SCOPED_TRACE(c.extra.front().second);
        Settings settings = threeHours;
        settings.insert(settings.end(), c.extra.begin(), c.extra.end());
        const std::string out = solve_vpp(*testing::twoBusFeeder(20.0, 0.1, 0.0).net, testing::eventRequest(settings));
        EXPECT_NE(out.find("<cost>30000</cost>"), std::string::npos) << out;
        EXPECT_EQ(testing::kpiLines(out).at("heures avec contrainte de tension (h)"), c.hours);
    }
}

// A limit shared with the dispatch and the OPF is named as they name it, its tag in brackets, when it is no number.
TEST(SolveVpp, LimitsThatAreNoNumberAreNamedByTheirTags) {
    for (const char* tag : {"p-export-max", "v-min", "v-max"}) {
        SCOPED_TRACE(tag);
        testing::TwoBusFeeder f = testing::twoBusFeeder(20.0, 0.1, 0.0);
        Settings settings = threeHours;
        settings.emplace_back(tag, "abc");
        expectError<core::ValueError>([&] { (void)solve_vpp(*f.net, testing::eventRequest(settings)); },
                                      std::string("<") + tag + "> : nombre attendu, 'abc' reçu");
    }
}

TEST(SolveVpp, Refusals) {
    struct Case {
        std::string name;
        Settings settings;
        std::vector<Attributes> events;
        std::string text;
    };
    const Attributes simple{{"signal", "SIMPLE"}, {"value", "2"}, {"start", "0"}, {"end", "1"}};
    for (const Case& c : {
             Case{"levels not a list",
                  {{"dr-simple-levels", "0.3"}},
                  {simple},
                  "<dr-simple-levels> : liste de réductions attendue entre crochets (0.3)"},
             Case{"levels empty",
                  {{"dr-simple-levels", "[]"}},
                  {simple},
                  "<dr-simple-levels> : liste de réductions vide"},
             Case{"infinite target", {{"vpp-target", "inf"}}, {}, "<vpp-target> : valeur non finie (inf)"},
             Case{"target of the wrong length", {{"vpp-target", "[1, 2]"}}, {}, "vpp-target : 2 valeurs au lieu de 3"},
             Case{"event value NaN",
                  {},
                  {{{"start", "0"}, {"end", "1"}, {"value", "nan"}}},
                  "attribut value de l'évènement d'effacement DR1 : valeur non finie (nan)"},
         }) {
        SCOPED_TRACE(c.name);
        testing::TwoBusFeeder f = testing::twoBusFeeder(20.0, 0.1, 0.0);
        Settings settings = threeHours;
        settings.insert(settings.end(), c.settings.begin(), c.settings.end());
        expectError<core::BridgeError>([&] { (void)solve_vpp(*f.net, testing::eventRequest(settings, c.events)); },
                                       c.text);
        EXPECT_FALSE(std::as_const(*f.net).dipole(f.slack).out_tags().has_value());
    }
    testing::TwoBusFeeder f = testing::twoBusFeeder(20.0, 0.1, 0.0);
    f.net->dipole(f.slack).extra().set("derType", Value("diesel"));
    expectError<core::BridgeError>([&] { (void)solve_vpp(*f.net, testing::eventRequest(threeHours)); },
                                   "centrale virtuelle : le bus balancier doit être le réseau amont (poste source)");
    f.net->dipole(f.slack).extra().set("derType", Value("Diesel"));
    EXPECT_NO_THROW((void)solve_vpp(*f.net, testing::eventRequest(threeHours)));
}

}  // namespace
}  // namespace tarvolt::bridge
