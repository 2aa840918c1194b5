#include "bridge/economics/studies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/dispatch.hpp"
#include "core/deadline.hpp"
#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "support/der_networks.hpp"
#include "support/economic_networks.hpp"
#include "support/answer_text.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using network::DipoleIndex;
using testing::betweenOrAbsent;
using testing::EconomicNetwork;
using testing::expectError;
using testing::reals;
using testing::settingsTree;

double kpi(const std::string& section, const std::string& name) {
    const std::string v = betweenOrAbsent(section, "<kpi name=\"" + name + "\">", "</kpi>");
    return v == "<absent>" ? std::nan("") : std::stod(v);
}

std::string series(const std::string& section, const std::string& name) {
    return betweenOrAbsent(section, "<series name=\"" + name + "\">", "</series>");
}

// The values of a series written "[a, b, …]".
std::vector<double> seriesValues(const std::string& section, const std::string& name) {
    std::string text = series(section, name);
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '[' || c == ']' || c == ','; }, ' ');
    std::istringstream in(text);
    std::vector<double> out;
    for (double v = 0.0; in >> v;) out.push_back(v);
    return out;
}

std::vector<std::string> seriesNames(const std::string& section) {
    std::vector<std::string> out;
    for (auto at = section.find("<series name=\""); at != std::string::npos;
         at = section.find("<series name=\"", at + 1)) {
        const auto start = at + 14;
        out.push_back(section.substr(start, section.find('"', start) - start));
    }
    return out;
}

std::vector<double> tagValues(const network::Dipole& d, const char* key) {
    std::vector<double> out;
    const Value tag = d.out_tags()->get(key);
    for (const Value& v : tag.asList()) out.push_back(v.asReal());
    return out;
}

void expectValues(const std::vector<double>& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t t = 0; t < got.size(); ++t) EXPECT_NEAR(got[t], want[t], tol) << "pas " << t;
}

// 1 MW of load for three hours at 100 F/kWh, a 600 kW PV whose profile is [0, 1, 0.5]: the grid buys what the
// sun does not give, 1000 + 400 + 700 kWh, and nothing else costs anything.
TEST(DispatchStudy, GridAndPvAgainstTheHandBalance) {
    EconomicNetwork n(1.0, 0.0);
    const DipoleIndex pv = n.generator("PV", 0.6, {{"derType", Value("pv")}, {"profile", reals({0.0, 1.0, 0.5})}});
    const std::string out =
        solve_dispatch(n.net(), settingsTree({{"load-profile", "[1, 1, 1]"}, {"price-import", "100"}}));
    EXPECT_TRUE(out.starts_with("<dispatch>\n<cost>210000</cost>\n<solver-status>optimal</solver-status>\n")) << out;
    EXPECT_TRUE(out.ends_with("</dispatch>\n"));
    EXPECT_EQ(series(out, "grid_import"), "[1, 0.4, 0.7]");
    EXPECT_EQ(series(out, "load"), "[1, 1, 1]");
    EXPECT_EQ(seriesNames(out), (std::vector<std::string>{"load", "grid_import", "grid_export", "shed"}));
    EXPECT_NEAR(kpi(out, "part renouvelable (%)"), 30.0, 1e-5);  // seven digits in the section
    EXPECT_NEAR(kpi(out, "CO2 (kg)"), 1260.0, 1e-3);
    EXPECT_NEAR(kpi(out, "coût moyen (F/kWh)"), 70.0, 1e-5);
    EXPECT_NEAR(kpi(out, "coût achats réseau"), 210000.0, 1e-1);
    expectValues(tagValues(n.at(pv), "Pt"), {0.0, 0.6, 0.3}, 1e-9);  // solver tolerance in kW is 1e-6
    expectValues(tagValues(n.at(n.slack), "Pt"), {1.0, 0.4, 0.7}, 1e-9);
    EXPECT_FALSE(n.at(pv).out_tags().contains("Qt"));
    EXPECT_EQ(n.at(n.slack).out_tags().size(), 1u);  // Pt alone
}

TEST(DispatchStudy, DieselSlackIsAReferenceGensetWithItsProfile) {
    EconomicNetwork n(1.0, 0.0);
    n.at(n.slack).extra().set("derType", Value("diesel"));
    n.at(n.slack).extra().set("Sn", Value(2.0));
    const std::string out = solve_dispatch(n.net(), settingsTree({}));
    EXPECT_EQ(seriesNames(out), (std::vector<std::string>{"load", "shed"}));
    // 1000 kWh at 0.246 L/kWh plus 0.08145 L/h per kW of the 2000 kW set, 800 F/L, 500 F/h and one start.
    EXPECT_NEAR(kpi(out, "carburant (L)"), 246.0 + 162.9, 1e-3);
    expectValues(tagValues(n.at(n.slack), "Pt"), {1.0}, 1e-9);
    expectValues(tagValues(n.at(n.slack), "ut"), {1.0}, 1e-9);

    n.at(n.slack).extra().set("Sn", Value(0.0));
    expectError<core::BridgeError>([&] { (void)solve_dispatch(n.net(), settingsTree({})); },
                                   "S : puissance Sn (MVA) du groupe de référence manquante");
    n.at(n.slack).extra().set("Sn", Value("deux"));
    expectError<core::ValueError>([&] { (void)solve_dispatch(n.net(), settingsTree({})); },
                                  "réglage Sn du dipole S : nombre attendu, 'deux' reçu");
    n.at(n.slack).extra().set("derType", Value("Diesel"));  // case counts: the grid
    EXPECT_EQ(seriesNames(solve_dispatch(n.net(), settingsTree({})))[1], "grid_import");
}

// The EV element's own Pload is its fleet's charging, and a bank draws nothing: the load series is the 1 MW
// load alone. Ten cars of 50 kWh from 30 % to 90 % take 300 kWh into their batteries at 92 % efficiency.
TEST(DispatchStudy, EvFleetsAndBanksStayOutOfTheLoadSeries) {
    EconomicNetwork n(1.0, 0.0);
    const DipoleIndex ev = n.pq("VE", 5.0, {{"derType", Value("ev")}});
    n.pq("Banc", 0.5, {{"derType", Value("capbank")}});
    std::string profile = "[1";
    for (int t = 1; t < 24; ++t) profile += ", 1";
    profile += "]";
    const std::string out = solve_dispatch(n.net(), settingsTree({{"load-profile", profile}}));
    EXPECT_EQ(series(out, "load").substr(0, 7), "[1, 1, ");
    const std::vector<double> pt = tagValues(n.at(ev), "Pt");
    ASSERT_EQ(pt.size(), 24u);
    double charged = 0.0;
    for (const double p : pt) {
        EXPECT_LE(p, 1e-9);  // a "v1g" fleet only draws
        charged -= p;
    }
    EXPECT_NEAR(charged * 0.92, 0.3, 1e-8);  // MWh; solver tolerance
    EXPECT_EQ(n.at(ev).out_tags().size(), 1u);
}

TEST(DispatchStudy, OptionalSeriesAndRenewableNamesKeepTheirOwnPrefix) {
    EconomicNetwork n(1.0, 0.0);
    const DipoleIndex pv = n.generator("ren_a", 0.2, {{"derType", Value("pv")}});
    const std::string out = solve_dispatch(
        n.net(), settingsTree({{"load-profile", "[1, 0.5]"}, {"curtail-max", "0.1"}, {"shift-max", "0.2"}}));
    EXPECT_EQ(seriesNames(out), (std::vector<std::string>{"load", "grid_import", "grid_export", "shed", "curtail",
                                                          "shift_down", "shift_up"}));
    expectValues(tagValues(n.at(pv), "Pt"), {0.2, 0.2}, 1e-9);  // free sun is always used
}

// A renewable and a genset may share a name: each element gets its own profile. At 1000 F/kWh the 0.5 MVA set
// (under 270 F/kWh at full output) runs flat out and the free sun is used whole.
TEST(DispatchStudy, RenewableAndGensetOfOneNameKeepTheirOwnProfiles) {
    EconomicNetwork n(1.0, 0.0);
    const DipoleIndex pv = n.generator("X", 0.1, {{"derType", Value("pv")}, {"profile", reals({1.0, 0.5, 0.0})}});
    const DipoleIndex set = n.generator("X", 0.0, {{"Sn", Value(0.5)}});
    const std::string out =
        solve_dispatch(n.net(), settingsTree({{"load-profile", "[1, 1, 1]"}, {"price-import", "1000"}}));
    expectValues(tagValues(n.at(pv), "Pt"), {0.1, 0.05, 0.0}, 1e-9);  // solver tolerance in kW is 1e-6
    expectValues(tagValues(n.at(set), "Pt"), {0.5, 0.5, 0.5}, 1e-9);
    expectValues(tagValues(n.at(set), "ut"), {1.0, 1.0, 1.0}, 1e-9);
    EXPECT_EQ(series(out, "grid_import"), "[0.4, 0.45, 0.5]");  // the balance of the two profiles
}

TEST(DispatchStudy, RefusedRequests) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> tags;
        std::string text;
    };
    for (const Case& k : {
             Case{"pas nul", {{"time-step", "0"}}, "<time-step> de 0.0 h : un pas positif et fini est attendu"},
             Case{"profil", {{"load-profile", "[1, 1]"}, {"price-import", "[1, 2, 3]"}},
                  "price-import : 3 valeurs au lieu de 2"},
         }) {
        SCOPED_TRACE(k.what);
        EconomicNetwork n;
        expectError<core::BridgeError>([&] { (void)solve_dispatch(n.net(), settingsTree(k.tags)); }, k.text);
        EconomicNetwork m;
        expectError<core::BridgeError>([&] { (void)solve_opf(m.net(), settingsTree(k.tags)); }, k.text);
    }
    EconomicNetwork twins;
    twins.generator("D", 0.2, {});
    twins.generator("D", 0.2, {});
    expectError<core::ValueError>([&] { (void)solve_dispatch(twins.net(), settingsTree({})); },
                                  "variable p_D déjà définie");
    // Nothing can carry a reserve of the whole 1 MW load on an islanded 0.5 MVA set.
    EconomicNetwork island(1.0, 0.0);
    island.at(island.slack).extra().set("derType", Value("diesel"));
    island.at(island.slack).extra().set("Sn", Value(0.5));
    expectError<core::BridgeError>(
        [&] { (void)dispatch_solve(island.net(), settingsTree({{"reserve", "1"}}), "dispatch"); },
        "dispatch : pas de solution (infaisable)");
    for (const auto& [tag, text] : std::vector<std::pair<std::string, std::string>>{
             {"p-import-max", "<p-import-max> : nombre attendu, 'x' reçu"},
             {"reserve", "<reserve> : nombre attendu, 'x' reçu"}}) {
        SCOPED_TRACE(tag);
        EconomicNetwork bad;
        expectError<core::ValueError>([&] { (void)solve_dispatch(bad.net(), settingsTree({{tag, "x"}})); }, text);
    }
}

// A setting outside the domain where it means something is refused under the name the request gives it, with the
// value it gives, before any model; one the request gives a meaning is answered (an empty text). The network is
// the 1 MW two-bus one; each case adds its elements.
TEST(EconomicStudies, SettingsOutsideTheirDomainAreRefusedByTheirRequestNames) {
    using Setup = std::function<void(EconomicNetwork&)>;
    struct Case {
        const char* what;
        std::string (*run)(network::Network&, const core::XmlTree&);
        std::vector<std::pair<std::string, std::string>> tags;
        Setup setup;
        std::string text;
    };
    const Setup none = [](EconomicNetwork&) {};
    const auto element = [](const std::string& name, double pgen, EconomicNetwork::Settings extra) {
        return Setup([=](EconomicNetwork& n) { (void)n.generator(name, pgen, extra, 7); });
    };
    const auto battery = [&](EconomicNetwork::Settings extra) {
        extra.emplace_back("derType", Value("bess"));
        return element("B", 0.2, extra);
    };
    const auto study = [](const char* name) { return std::string(name) == "opf" ? &solve_opf : &solve_dispatch; };
    // The dispatch sheds load; the OPF's load flows carry a negative one back as generation.
    const std::string negativeLoad =
        " (le dispatch déleste entre zéro et la charge du pas : une charge négative ne lui laisse aucun plan)";
    const std::vector<Case> cases{
        {"curtail-max", study("dispatch"), {{"curtail-max", "1.5"}}, none,
         "<curtail-max> : valeur 1.5 refusée : elle doit être comprise entre 0 et 1"},
        {"shift-max", study("dispatch"), {{"shift-max", "-0.1"}}, none,
         "<shift-max> : valeur -0.1 refusée : elle doit être comprise entre 0 et 1"},
        {"reserve", study("dispatch"), {{"reserve", "-0.2"}}, none,
         "<reserve> : valeur -0.2 refusée : elle doit être positive ou nulle"},
        {"reserve-ren", study("dispatch"), {{"reserve-ren", "inf"}}, none, "<reserve-ren> : valeur non finie (inf)"},
        {"p-import-max", study("dispatch"), {{"p-import-max", "-2"}}, none,
         "<p-import-max> : valeur -2.0 refusée : elle doit être positive ou nulle"},
        {"p-export-max", study("dispatch"), {{"p-export-max", "-0.5"}}, none,
         "<p-export-max> : valeur -0.5 refusée : elle doit être positive ou nulle"},
        {"load-profile", study("dispatch"), {{"load-profile", "[1, -0.5]"}}, none,
         "<load-profile> : valeur -0.5 refusée : elle doit être positive ou nulle" + negativeLoad},
        {"negative load", study("dispatch"), {}, [](EconomicNetwork& n) { n.at(n.load).setPload(Value(-1.0)); },
         "charge active du réseau (somme des Pload) : valeur -1.0 refusée : elle doit être positive ou nulle" +
             negativeLoad},
        {"Emax", study("dispatch"), {}, battery({{"Emax", Value(-1.0)}}),
         "réglage Emax du dipole B : valeur -1.0 refusée : elle doit être positive ou nulle"},
        {"soc0", study("dispatch"), {}, battery({{"Emax", Value(1.0)}, {"soc0", Value(1.2)}}),
         "réglage soc0 du dipole B : valeur 1.2 refusée : elle doit être comprise entre 0 et 1"},
        {"Pmin", study("dispatch"), {}, element("D", 0.2, {{"Pmin", Value(1.5)}}),
         "réglage Pmin du dipole D : valeur 1.5 refusée : elle doit être comprise entre 0 et 1"},
        {"startCost", study("dispatch"), {}, element("D", 0.2, {{"startCost", Value(-1e6)}}),
         "réglage startCost du dipole D : valeur -1000000.0 refusée : elle doit être positive ou nulle"},
        {"Sn", study("dispatch"), {}, element("D", 0.2, {{"Sn", Value(-0.05)}}),
         "réglage Sn du dipole D : valeur -0.05 refusée : elle doit être positive ou nulle"},
        // The dispatch carries no rating of a renewable, nor of a battery whose Pgen gives its power.
        {"renewable Sn", study("dispatch"), {}, element("PV", 0.1, {{"derType", Value("pv")}, {"Sn", Value(-0.1)}}),
         "réglage Sn du dipole PV : valeur -0.1 refusée : elle doit être positive ou nulle"},
        {"battery Sn", study("dispatch"), {}, battery({{"Emax", Value(1.0)}, {"Sn", Value(-0.1)}}),
         "réglage Sn du dipole B : valeur -0.1 refusée : elle doit être positive ou nulle"},
        {"Pgen", study("dispatch"), {}, element("PV", -0.1, {{"derType", Value("pv")}}),
         "réglage Pgen du dipole PV : valeur -0.1 refusée : elle doit être positive ou nulle"},
        {"profile", study("dispatch"), {{"load-profile", "[1, 1]"}},
         element("PV", 0.1, {{"derType", Value("pv")}, {"profile", reals({1.0, -0.5})}}),
         "réglage profile du dipole PV : valeur -0.5 refusée : elle doit être positive ou nulle"},
        {"evSocDep", study("dispatch"), {},
         [](EconomicNetwork& n) { (void)n.pq("VE", 0.0, {{"derType", Value("ev")}, {"evSocDep", Value(1.5)}}); },
         "réglage evSocDep du dipole VE : valeur 1.5 refusée : elle doit être comprise entre 0 et 1"},
        {"evCount", study("dispatch"), {},
         [](EconomicNetwork& n) { (void)n.pq("VE", 0.0, {{"derType", Value("ev")}, {"evCount", Value(-2.6)}}); },
         "réglage evCount du dipole VE : valeur -2.6 refusée : elle doit être positive ou nulle"},
        {"reference Pmin", study("dispatch"), {},
         [](EconomicNetwork& n) {
             n.at(n.slack).extra().set("derType", Value("diesel"));
             n.at(n.slack).extra().set("Sn", Value(2.0));
             n.at(n.slack).extra().set("Pmin", Value(-0.3));
         },
         "réglage Pmin du dipole S : valeur -0.3 refusée : elle doit être comprise entre 0 et 1"},
        // Negative prices are bought within the link's bounds, and a generator without power is a set that
        // cannot run.
        {"negative price", study("dispatch"), {{"price-import", "-50"}}, none, ""},
        // A reserve may exceed the load it is measured against; the grid holds any.
        {"reserve above the load", study("dispatch"), {{"reserve", "1.5"}, {"reserve-ren", "2"}}, none, ""},
        {"zero-rated set", study("dispatch"), {}, element("D", 0.0, {}), ""},
        {"v-min", study("opf"), {{"v-min", "1.1"}}, none,
         "<v-min> : valeur 1.1 refusée : elle doit être au plus égale à <v-max> (1.05)"},
        {"v-max", study("opf"), {{"v-max", "-1"}}, none,
         "<v-max> : valeur -1.0 refusée : elle doit être strictement positive"},
        {"negative v-min", study("opf"), {{"v-min", "-0.1"}}, none,
         "<v-min> : valeur -0.1 refusée : elle doit être positive ou nulle"},
        {"v-max NaN", study("opf"), {{"v-max", "nan"}}, none, "<v-max> : valeur non finie (nan)"},
        {"p-export-max -inf", study("dispatch"), {{"p-export-max", "-inf"}}, none,
         "<p-export-max> : valeur non finie (-inf)"},
        {"OPF p-export-max", study("opf"), {{"p-export-max", "-1"}}, none,
         "<p-export-max> : valeur -1.0 refusée : elle doit être positive ou nulle"},
        {"OPF Sn", study("opf"), {}, battery({{"Emax", Value(1.0)}, {"Sn", Value(-0.1)}}),
         "réglage Sn du dipole B : valeur -0.1 refusée : elle doit être positive ou nulle"},
        {"OPF fuelPrice", study("opf"), {}, element("D", 0.2, {{"fuelPrice", Value(-800.0)}}),
         "réglage fuelPrice du dipole D : valeur -800.0 refusée : elle doit être positive ou nulle"},
        {"OPF loss-free price", study("opf"), {{"price-import", "-5"}}, none, ""},
        {"OPF negative load multiplier", study("opf"), {{"load-profile", "[1, -0.5]"}, {"p-export-max", "1"}}, none,
         ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EconomicNetwork n(1.0, 0.0);
        k.setup(n);
        if (k.text.empty()) {
            EXPECT_NO_THROW((void)k.run(n.net(), settingsTree(k.tags)));
        } else {
            expectError<core::BridgeError>([&] { (void)k.run(n.net(), settingsTree(k.tags)); }, k.text);
        }
    }
}

// Limits of none: 1 MW of load, a 1.6 MW PV whose profile is [0, 1, 0.5], bought at 100 F/kWh and sold at 40 with
// neither purchase nor sale limited: 1000 kWh bought, then 600 sold, then 200 bought, 96000 F.
TEST(DispatchStudy, ExchangeLimitsOfInfinityAreNone) {
    EconomicNetwork n(1.0, 0.0);
    (void)n.generator("PV", 1.6, {{"derType", Value("pv")}, {"profile", reals({0.0, 1.0, 0.5})}});
    const std::string out = solve_dispatch(
        n.net(), settingsTree({{"load-profile", "[1, 1, 1]"}, {"price-import", "100"}, {"price-export", "40"},
                               {"p-import-max", "inf"}, {"p-export-max", "inf"}}));
    EXPECT_TRUE(out.starts_with("<dispatch>\n<cost>96000</cost>\n")) << out;
    EXPECT_EQ(series(out, "grid_import"), "[1, 0, 0.2]");
    EXPECT_EQ(series(out, "grid_export"), "[0, 0.6, 0]");
}

// Limits of none, of 1e4 MW and of 1e300 MW give one answer. 88 kW of load times [0.97, 0.37, 1.391]: paid
// 105.66 F/kWh to import at the first hour, the link buys the load and the battery's 24 kW; at the second the
// 158 kW set and the battery sell 149.44 kW at 337.46; at the third the link buys the load and the 2.5928 kW that
// bring the battery back to its start: −105.66·109.36 + 41389.68 of fuel + 500 + 1000 − 337.46·149.44 + 30·24
// + 220.8·125.0008 = 9224.856 F.
TEST(DispatchStudy, ExchangeLimitsBeyondReachGiveOneAnswer) {
    std::vector<std::string> answers;
    for (const char* limit : {"inf", "1e4", "1e300"}) {
        SCOPED_TRACE(limit);
        EconomicNetwork n(0.088, 0.0);
        (void)n.generator("B1", 0.024, {{"derType", Value("bess")}, {"Emax", Value(0.288)}, {"soc0", Value(0.13)}});
        (void)n.generator("G0", 0.0, {{"derType", Value("diesel")}, {"Sn", Value(0.158)}});
        answers.push_back(solve_dispatch(
            n.net(), settingsTree({{"load-profile", "[0.97, 0.37, 1.391]"},
                                   {"price-import", "[-105.66, -19.15, 220.8]"},
                                   {"price-export", "[128.71, 337.46, 54.36]"},
                                   {"reserve", "0"},
                                   {"p-import-max", limit},
                                   {"p-export-max", limit}})));
        EXPECT_TRUE(answers.back().starts_with("<dispatch>\n<cost>9224.856</cost>\n")) << answers.back();
        const std::vector<double> imported = seriesValues(answers.back(), "grid_import");
        const std::vector<double> exported = seriesValues(answers.back(), "grid_export");
        ASSERT_EQ(imported.size(), 3U);
        ASSERT_EQ(exported.size(), 3U);
        const std::vector<double> boughtMw{0.10936, 0.0, 0.1250008};
        const std::vector<double> soldMw{0.0, 0.14944, 0.0};
        for (std::size_t t = 0; t < 3; ++t) {
            // MW written to seven digits.
            EXPECT_NEAR(imported[t], boughtMw[t], 1e-9) << t;
            EXPECT_NEAR(exported[t], soldMw[t], 1e-9) << t;
        }
    }
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(answers[2], answers[0]);
}

// A voltage floor of 0, a ceiling and an export limit of +inf hold nothing on the two-bus feeder (10 kV,
// 0.3 + j0.6 Ω, 1500 + j900 kVA), which keeps its closed-form state: 9.3667783 kW lost, the load at 9.8997954 kV.
TEST(OpfStudy, LimitsOfNoneLeaveTheClosedFormState) {
    for (const bool none : {false, true}) {
        SCOPED_TRACE(none);
        EconomicNetwork n(1.5, 0.9);
        std::vector<std::pair<std::string, std::string>> tags{{"price-import", "100"}};
        if (none) tags.insert(tags.end(), {{"v-min", "0"}, {"v-max", "inf"}, {"p-export-max", "inf"}});
        const std::string out = solve_opf(n.net(), settingsTree(tags));
        EXPECT_NEAR(std::stod(series(out, "loss_ac").substr(1)), 0.0093667783, 1e-9);  // seven digits written
        EXPECT_EQ(series(out, "export"), "[0]");
        EXPECT_NEAR(n.at(n.load).V(), 9.899795444, 1e-6);  // the sweep's 1e-8 pu at 10 kV
    }
}

// Devices whose series would go under one name are refused naming both elements by their answer blocks, the
// source's reactive exchange by the slack element.
TEST(OpfStudy, DevicesWhoseSeriesWouldShareANameAreRefused) {
    EconomicNetwork twins(1.0, 0.0);
    twins.at(twins.slack).setId(Value(std::int64_t{1}));
    (void)twins.generator("X", 0.2, {{"derType", Value("pv")}}, 7);
    (void)twins.generator("X", 0.2, {}, 8);
    expectError<core::BridgeError>(
        [&] { (void)solve_opf(twins.net(), settingsTree({})); },
        "dipole PVbus7 et dipole PVbus8 donneraient tous deux la série p_X : nom X en double");
    EconomicNetwork source(1.0, 0.0);
    source.at(source.slack).setId(Value(std::int64_t{1}));
    (void)source.generator("source", 0.2, {}, 7);
    expectError<core::BridgeError>([&] { (void)solve_opf(source.net(), settingsTree({})); },
                                   "dipole PVbus7 et le poste source (dipole SlackBus1) donneraient tous deux la série "
                                   "q_source : nom source réservé");
}

// The two-bus feeder at 10 kV, 0.3 + j0.6 Ω, 1500 + j900 kVA: the closed-form AC state is left in the network.
TEST(OpfStudy, TwoBusFeederLeavesTheClosedFormState) {
    EconomicNetwork n(1.5, 0.9);
    const std::string out = solve_opf(n.net(), settingsTree({{"price-import", "100"}}));
    EXPECT_TRUE(out.starts_with("<opf>\n<cost>")) << out;
    EXPECT_EQ(seriesNames(out), (std::vector<std::string>{"load_kw", "import", "export", "q_source", "loss_lin",
                                                          "loss_ac", "v_min_ac", "v_max_ac"}));
    EXPECT_EQ(series(out, "load_kw"), "[1.5]");
    EXPECT_NEAR(std::stod(series(out, "loss_ac").substr(1)), 0.0093667783, 1e-9);  // seven digits written
    // The sweep's 1e-8 pu tolerance at 10 kV.
    EXPECT_NEAR(n.at(n.load).V(), 9.899795444, 1e-6);
    EXPECT_NEAR(n.at(n.load).phase(), -0.006363810807, 1e-8);
    EXPECT_NEAR(n.at(n.slack).Pgen(), 1.509366778, 1e-6);
    EXPECT_NEAR(n.at(n.slack).Qgen(), 0.9187335565, 1e-6);
}

// An import paid for at the peak hour: the section's import is the load and the AC losses of each hour, and at
// the peak the slack element of the AC check supplies what the section says was bought.
TEST(OpfStudy, ImportPaidForIsWhatTheLoadAndItsLossesTake) {
    EconomicNetwork n(0.96, 0.3);
    const std::string out =
        solve_opf(n.net(), settingsTree({{"load-profile", "[0.5, 1]"}, {"price-import", "[100, -101]"}}));
    const std::vector<double> imp = seriesValues(out, "import");
    const std::vector<double> load = seriesValues(out, "load_kw");
    const std::vector<double> loss = seriesValues(out, "loss_ac");
    ASSERT_EQ(imp.size(), 2u);
    for (std::size_t t = 0; t < 2; ++t) {
        // The refinement's 1 % of the losses, and seven digits written in MW.
        EXPECT_NEAR(imp[t], load[t] + loss[t], 0.02 * loss[t] + 1e-6) << "pas " << t;
    }
    EXPECT_NEAR(n.at(n.slack).Pgen(), imp[1], 0.02 * loss[1] + 1e-6);
}

// The AC check runs at the first of the equal peaks, so the load bus shows the full-load state; each device
// injects its optimised set-points of that hour.
TEST(OpfStudy, PeakHourCheckAndDeviceProfiles) {
    EconomicNetwork n(1.5, 0.9);
    const DipoleIndex pv = n.generator("PV", 0.3, {{"derType", Value("pv")}, {"Sn", Value(0.4)}});
    n.generator("C", 0.0, {{"derType", Value("statcom")}});  // takes no part
    const std::string out = solve_opf(n.net(), settingsTree({{"load-profile", "[0.6, 1, 1, 0.7]"}}));
    EXPECT_TRUE(out.find("<solver-status>") != std::string::npos);
    const std::vector<double> pt = tagValues(n.at(pv), "Pt");
    const std::vector<double> qt = tagValues(n.at(pv), "Qt");
    ASSERT_EQ(pt.size(), 4u);
    ASSERT_EQ(qt.size(), 4u);
    for (std::size_t t = 0; t < 4; ++t) {
        EXPECT_LE(pt[t], 0.3 + 1e-9);  // within its available power
        EXPECT_LE(pt[t] * pt[t] + qt[t] * qt[t], 0.4 * 0.4 + 1e-6);  // within its rating, up to the polygon
    }
    EXPECT_NEAR(n.at(pv).Pgen(), pt[1], 1e-9);
    EXPECT_NEAR(n.at(pv).Qgen(), qt[1], 1e-9);
    // The load bus stays below the source and above the no-generation state of the same hour.
    EXPECT_LT(n.at(n.load).V(), 10.0);
    EXPECT_GT(n.at(n.load).V(), 9.899795444 - 1e-6);
    EXPECT_EQ(series(out, "load_kw"), "[0.9, 1.5, 1.5, 1.05]");
}

// A calculation deadline reaches each study's solver: one that leaves no time beyond the answer's margin
// refuses the study before CBC runs, and a far one changes nothing in the answer (single-threaded CBC repeats
// itself on the same model and limit).
TEST(EconomicStudies, CalculationDeadlineReachesTheSolver) {
    struct Study {
        const char* name;
        std::string (*run)(network::Network&, const core::XmlTree&);
    };
    const std::string noTimeLeft = "durée maximale de calcul presque atteinte : plus de temps pour l'optimisation ; "
                                   "réduisez la taille de l'étude (durée simulée, nombre de pas, profils)";
    for (const Study& study : {Study{"dispatch", &solve_dispatch}, Study{"opf", &solve_opf}}) {
        SCOPED_TRACE(study.name);
        const auto settings = settingsTree({{"load-profile", "[1, 0.5]"}, {"price-import", "100"}});
        EconomicNetwork free(1.5, 0.9);
        const std::string unlimited = study.run(free.net(), settings);
        {
            const core::CalculationDeadline far(600.0);
            EconomicNetwork n(1.5, 0.9);
            EXPECT_EQ(study.run(n.net(), settings), unlimited);
        }
        for (const double seconds : {0.0, 1.0}) {
            const core::CalculationDeadline near(seconds);
            EconomicNetwork n(1.5, 0.9);
            expectError<core::CalcError>([&] { (void)study.run(n.net(), settings); }, noTimeLeft);
        }
    }
}

}  // namespace
}  // namespace tarvolt::bridge
