#include "bridge/dispatch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "support/der_networks.hpp"
#include "support/economic_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using network::DipoleIndex;
using testing::expectError;
using testing::Settings;
using testing::settingsTree;
using testing::TwoBusFeeder;
using testing::twoBusFeeder;

// The two-bus feeder with two compensators and two banks on the load bus.
struct Devices {
    TwoBusFeeder c = twoBusFeeder();
    DipoleIndex add(DipoleIndex d, std::int64_t id) {
        network::Network& net = *c.net;
        net.connect(net.dipole(d).portInIndex(), net.dipole(c.load).portInIndex());
        net.connect(net.dipole(d).portOutIndex(), net.dipole(c.load).portOutIndex());
        net.port(net.dipole(d).portInIndex()).setId(Value(2 * id + 1));
        net.port(net.dipole(d).portOutIndex()).setId(Value(2 * id + 2));
        net.dipole(d).setId(Value(id));
        return d;
    }
    Devices() {
        network::Network& net = *c.net;
        net.dipole(add(network::addPVbus(net, Value(0.0), {}, {}, {}, {}, {}, {}, Value("S1")), 40))
            .extra()
            .set("derType", Value("statcom"));
        net.dipole(add(network::addPVbus(net, Value(0.0), {}, {}, {}, {}, {}, {}, Value()), 41))
            .extra()
            .set("derType", Value("SVC"));
        net.dipole(add(network::addPQbus(net, Value(0.0), {}, {}, Value("notOne")), 42))
            .extra()
            .set("derType", Value("statcom"));
        network::Dipole& automatic = net.dipole(add(network::addPQbus(net, Value(0.0), {}, {}, Value("CB1")), 43));
        automatic.extra().set("derType", Value("capbank"));
        automatic.extra().set("capMode", Value("auto"));
        network::Dipole& fixed = net.dipole(add(network::addPQbus(net, Value(0.0), {}, {}, Value("CB2")), 44));
        fixed.extra().set("derType", Value("capbank"));
    }
};

const std::string qv = "STATCOM / SVC représentés par une loi Q(V) (pente autour de Vref, réactif borné à Qmax quelle "
                       "que soit la tension) : S1, SVC41";
const std::string ignored = "STATCOM / SVC non modélisés dans ce calcul (ignorés) : S1, SVC41";
const std::string banks = "régulation automatique des gradins non appliquée dans ce calcul (gradins de l'état "
                          "initial) : CB1 ; voir le load flow ou le contrôle Volt/VAR";

const std::string customers = "nombre de clients non renseigné pour certaines charges : 1 client pour 2 kW";

TEST(DispatchSolve, WarningsComeBeforeTheStudyAndStayWhenItFails) {
    struct Case {
        std::string name;
        std::vector<std::string> warnings;
    };
    for (const Case& c : {Case{"opf", {ignored, banks}}, Case{"dispatch", {ignored, banks}}, Case{"vpp", {ignored, banks}},
                          Case{"microgridTest", {banks}}, Case{"ivvc", {qv}},
                          Case{"flisr", {qv, banks, customers}}}) {
        SCOPED_TRACE(c.name);
        Devices d;
        if (c.name == "opf" || c.name == "dispatch" || c.name == "ivvc" || c.name == "vpp") {
            EXPECT_NE(dispatch_solve(*d.c.net, settingsTree({}), c.name).find("<" + c.name + ">"), std::string::npos);
        } else if (c.name == "microgridTest") {
            expectError<core::BridgeError>([&] { (void)dispatch_solve(*d.c.net, settingsTree({}), c.name); },
                                           "point de couplage du micro-réseau non indiqué (<mg-pcc>)");
        } else {
            // the FLISR study runs up to its fault point, which these settings do not give
            expectError<core::BridgeError>([&] { (void)dispatch_solve(*d.c.net, settingsTree({}), c.name); },
                                           c.name == "flisr" ? "point de défaut non indiqué (<flisr-fault>)"
                                                             : fmt::format("calcul \"{}\" non implémenté", c.name));
        }
        EXPECT_EQ(d.c.net->warnings(), c.warnings);
    }
}

TEST(DispatchSolve, DynamicsRunsAfterItsWarnings) {
    Devices d;
    const std::string out = dispatch_solve(*d.c.net, settingsTree({}), "dynamics");
    EXPECT_TRUE(out.starts_with("<dynamics>\n"));
    ASSERT_FALSE(d.c.net->warnings().empty());
    EXPECT_EQ(d.c.net->warnings()[0], banks);
}

TEST(DispatchSolve, StaticStudyKeepsTheWarningsFirst) {
    Devices d;
    const std::string out = dispatch_solve(*d.c.net, settingsTree({}), "distributionLoadFlow");
    EXPECT_TRUE(out.starts_with("<distribution>\n"));
    ASSERT_GE(d.c.net->warnings().size(), 2U);
    EXPECT_EQ(d.c.net->warnings()[0], qv);
    EXPECT_EQ(d.c.net->warnings()[1], banks);
}

TEST(DispatchSolve, JsonNamesGoToTheJsonStudy) {
    for (const std::string_view name : JSON_SOLVES) {
        SCOPED_TRACE(name);
        TwoBusFeeder c = twoBusFeeder();
        expectError<core::BridgeError>([&] { (void)dispatch_solve(*c.net, settingsTree({}), name); },
                                       "<study-json> manquant (étude décrite en JSON, voir der/api)");
    }
}

// A name outside the table never runs as a JSON study under a name nobody asked for.
TEST(DispatchSolve, NamesOutsideTheTableAreAServerFault) {
    for (const std::string name : {"autre", "", "loadFlow", "Dispatch"}) {
        SCOPED_TRACE(name);
        TwoBusFeeder c = twoBusFeeder();
        expectError<core::ServerError>(
            [&] { (void)dispatch_solve(*c.net, settingsTree({{"study-json", R"({"study": "loadflow3ph"})"}}), name); },
            fmt::format("calcul \"{}\" sans aiguillage vers une étude", name));
    }
}

// Every row of the table reaches a study of its own: whatever the study makes of empty settings on the two-bus
// feeder, it is never the fault of a missing route.
TEST(DispatchSolve, EveryNameOfTheTableHasItsRoute) {
    for (const std::string_view name : SOLVES) {
        SCOPED_TRACE(name);
        TwoBusFeeder c = twoBusFeeder();
        try {
            (void)dispatch_solve(*c.net, settingsTree({}), name);
        } catch (const core::ServerError& e) {
            EXPECT_EQ(std::string(e.what()).find("sans aiguillage"), std::string::npos) << e.what();
        } catch (const core::ValueError&) {
            // a refusal of the empty settings: the study was reached
        }
    }
}

TEST(SolveStudy, RefusalsOfTheJsonText) {
    struct Case {
        std::string name;
        std::string solve;
        std::string json;
        std::string message;
    };
    // A study that the interface refuses is answered with the interface's own message.
    for (const Case& c :
         {Case{"blank", "study", " \n  ", "<study-json> manquant (étude décrite en JSON, voir der/api)"},
          Case{"unknown study", "study", R"({"study": "xyz"})", "ValueError: étude inconnue : 'xyz'"},
          Case{"no study named", "study", R"({"a": NaN})", "ValueError: étude inconnue : None"},
          Case{"emt named from the request", "emt", R"({"study": "loadflow3ph"})", "KeyError: 'feeder'"},
          Case{"brackets inside strings do not count", "sizing",
               "{\"s\": \"" + std::string(1000, '[') + "\", \"study\": \"loadflow3ph\"}", "KeyError: 'feeder'"}}) {
        SCOPED_TRACE(c.name);
        expectError<core::BridgeError>([&] { (void)solve_study(settingsTree({{"study-json", c.json}}), c.solve); },
                                       c.message);
    }
    EXPECT_THROW((void)solve_study(settingsTree({{"study-json", "{\"a\": }"}}), "study"), core::ValueError);
    // A study that is not an object is the request's mistake, as unreadable text is: a plain value error (a
    // bridge error would be answered without the "requête invalide" its answer needs).
    for (const std::string json : {"[1, 2]", "3", "\"x\"", "null"}) {
        SCOPED_TRACE(json);
        try {
            (void)solve_study(settingsTree({{"study-json", json}}), "study");
            ADD_FAILURE() << "no error";
        } catch (const core::BridgeError& e) {
            ADD_FAILURE() << "bridge error: " << e.what();
        } catch (const core::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "<study-json> : un objet JSON est attendu");
        }
    }
    // Sixty thousand levels would exhaust the stack of the reader's copy and writer: refused at once.
    std::string deep(60000, '[');
    deep += std::string(60000, ']');
    expectError<core::ValueError>([&] { (void)solve_study(settingsTree({{"study-json", deep}}), "study"); },
                                  "<study-json> imbriqué au-delà de 512 niveaux");
}

// A setting that is NaN or infinite is refused naming its tag before the study works on it: no verdict, no solver
// message and no result tag comes from it. Each case runs on the economic two-bus network with a battery on B;
// `element` adds one element there with its settings.
TEST(DispatchSolve, NonFiniteSettingsAreRefusedByName) {
    struct Case {
        std::string solve;
        Settings request;
        std::string elementType;  // "" none, "generator" a PV bus, "pq" a PQ bus, named X
        testing::EconomicNetwork::Settings element;
        std::string message;
    };
    const Value nan(std::numeric_limits<double>::quiet_NaN());
    const Value inf(std::numeric_limits<double>::infinity());
    const Settings bench{{"mg-pcc", "Z"}};
    const auto with = [](Settings s, const Settings& more) {
        s.insert(s.end(), more.begin(), more.end());
        return s;
    };
    const testing::EconomicNetwork::Settings fleet{{"derType", Value("ev")}};
    const testing::EconomicNetwork::Settings statcom{{"derType", Value("statcom")}};
    const auto plus = [](testing::EconomicNetwork::Settings s, std::string key, Value v) {
        s.emplace_back(std::move(key), std::move(v));
        return s;
    };
    const std::vector<Case> cases{
        {"microgridTest", with(bench, {{"mg-tests", "t1"}, {"mg-f-min", "nan"}}), "", {},
         "<mg-f-min> : valeur non finie (nan)"},
        {"microgridTest", with(bench, {{"mg-tests", "t1"}, {"mg-f-max", "-inf"}}), "", {},
         "<mg-f-max> : valeur non finie (-inf)"},
        {"microgridTest", with(bench, {{"mg-tests", "t1,t4"}, {"mg-load-step", "nan"}}), "", {},
         "<mg-load-step> : valeur non finie (nan)"},
        {"microgridTest", with(bench, {{"mg-tests", "t4"}, {"mg-load-step", "-inf"}}), "", {},
         "<mg-load-step> : valeur non finie (-inf)"},
        {"microgridTest", with(bench, {{"mg-tests", "t6"}, {"reserve", "nan"}}), "", {},
         "<reserve> : valeur non finie (nan)"},
        {"microgridTest", with(bench, {{"mg-tests", "t6"}, {"price-import", "[100, inf]"}}), "", {},
         "<price-import> : valeur non finie (inf)"},
        {"dispatch", {{"reserve", "nan"}}, "", {}, "<reserve> : valeur non finie (nan)"},
        {"dispatch", {}, "pq", plus(fleet, "evBattery", nan), "réglage evBattery du dipole X : valeur non finie (nan)"},
        {"dispatch", {}, "pq", plus(fleet, "evCharger", inf), "réglage evCharger du dipole X : valeur non finie (inf)"},
        {"dispatch", {{"p-import-max", "-inf"}}, "", {}, "<p-import-max> : valeur non finie (-inf)"},
        {"opf", {{"v-min", "-inf"}}, "", {}, "<v-min> : valeur non finie (-inf)"},
        {"opf", {{"load-profile", "[1, nan]"}}, "", {}, "<load-profile> : valeur non finie (nan)"},
        {"opf", {}, "generator", {{"derType", Value("diesel")}, {"fuelPrice", inf}},
         "réglage fuelPrice du dipole X : valeur non finie (inf)"},
        {"distributionLoadFlow", {{"load-scale", "nan"}}, "", {}, "<load-scale> : valeur non finie (nan)"},
        {"distributionLoadFlow", {}, "generator", plus(statcom, "statVref", nan),
         "réglage statVref du dipole X : valeur non finie (nan)"},
        {"distributionLoadFlow", {}, "generator", plus(statcom, "statSlope", inf),
         "réglage statSlope du dipole X : valeur non finie (inf)"},
        {"dynamics", {}, "generator", plus(statcom, "statVref", nan),
         "réglage statVref du dipole X : valeur non finie (nan)"},
        {"dynamics", {}, "generator", plus(statcom, "statSlope", inf),
         "réglage statSlope du dipole X : valeur non finie (inf)"},
        {"timeSeries", {{"load-profile", "[1, 1]"}}, "generator", {{"profile", Value(Value::List{Value(1.0), nan})}},
         "profil de X : valeur non finie (nan)"},
        {"ivvc", {{"v-max", "-inf"}}, "", {}, "<v-max> : valeur non finie (-inf)"},
        {"vpp", {{"curtail-max", "nan"}}, "", {}, "<curtail-max> : valeur non finie (nan)"},
        {"vpp", {}, "pq", plus(fleet, "evCharger", inf), "réglage evCharger du dipole X : valeur non finie (inf)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.solve + " " + c.message);
        testing::EconomicNetwork n;
        n.generator("BESS", 0.5, {{"derType", Value("bess")}, {"Sn", Value(2.0)}, {"Emax", Value(1.0)}});
        if (c.elementType == "generator") (void)n.generator("X", 0.2, c.element);
        if (c.elementType == "pq") (void)n.pq("X", 0.05, c.element);
        expectError<core::BridgeError>([&] { (void)dispatch_solve(n.net(), settingsTree(c.request), c.solve); },
                                       c.message);
        EXPECT_FALSE(std::as_const(n.net()).dipole(n.load).out_tags().has_value());
    }
}

// Every study that reads the elements' numbers as a feeder takes them refuses one outside its domain in one
// wording, before any of its work: none answers with a source voltage turned by half a turn, none blames a load
// flow or a solver for a load that is not a number.
TEST(DispatchSolve, EveryFeederStudyRefusesAnElementNumberInOneWording) {
    struct Spoil {
        std::function<void(testing::EconomicNetwork&)> apply;
        std::string message;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Spoil> spoils{
        {[](testing::EconomicNetwork& n) { n.at(n.slack).setV(Value(-20.0)); },
         "réglage V du dipole S : valeur -20.0 refusée : elle doit être positive ou nulle"},
        {[=](testing::EconomicNetwork& n) { n.at(n.load).setPload(Value(nan)); },
         "réglage Pload du dipole L : valeur non finie (nan)"},
        {[=](testing::EconomicNetwork& n) { n.at(n.load).setQload(Value(inf)); },
         "réglage Qload du dipole L : valeur non finie (inf)"},
    };
    const std::vector<std::pair<std::string, Settings>> studies{
        {"distributionLoadFlow", {}},      {"timeSeries", {{"load-profile", "[1, 0.5]"}}},
        {"hostingCapacity", {{"hc-bus", "L"}}}, {"ivvc", {}},
        {"vpp", {}},                       {"ami", {{"ami-days", "2"}}},
        {"opf", {}},                       {"dispatch", {}}};
    for (const auto& [study, settings] : studies) {
        for (const Spoil& spoil : spoils) {
            SCOPED_TRACE(study + " " + spoil.message);
            testing::EconomicNetwork n;
            spoil.apply(n);
            expectError<core::BridgeError>([&] { (void)dispatch_solve(n.net(), settingsTree(settings), study); },
                                           spoil.message);
            EXPECT_FALSE(std::as_const(n.net()).dipole(n.load).out_tags().has_value());
        }
        SCOPED_TRACE(study + " unspoiled");
        testing::EconomicNetwork n;
        EXPECT_NO_THROW((void)dispatch_solve(n.net(), settingsTree(settings), study));
    }
}

// A genset setting outside its domain reads alike on every road that dispatches the network: as the request gives
// it, never by the record path of the dispatch problem. The bench gives it as the reason why its dispatch test does
// not apply, as it gives every refusal of that test.
TEST(DispatchSolve, AGensetSettingIsRefusedInOneWordingOnEveryDispatchRoad) {
    const std::string text = "réglage fuelPrice du dipole G : valeur -5.0 refusée : elle doit être positive ou nulle";
    const testing::EconomicNetwork::Settings genset{{"derType", Value("diesel")}, {"fuelPrice", Value(-5.0)}};
    for (const std::string study : {"dispatch", "opf", "vpp"}) {
        SCOPED_TRACE(study);
        testing::EconomicNetwork n;
        const DipoleIndex g = n.generator("G", 0.5, genset);
        expectError<core::BridgeError>([&] { (void)dispatch_solve(n.net(), settingsTree({}), study); }, text);
        EXPECT_FALSE(std::as_const(n.net()).dipole(g).out_tags().has_value());
    }
    testing::EconomicNetwork n;
    const DipoleIndex g = n.generator("G", 0.5, genset);
    const std::string out = dispatch_solve(n.net(), settingsTree({{"mg-pcc", "Z"}, {"mg-tests", "t6"}}), "microgridTest");
    EXPECT_NE(out.find("<test code=\"T6\" result=\"na\" name=\"fonction de dispatch (24 h raccordé / îloté)\">" + text +
                       "</test>\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(std::as_const(n.net()).dipole(g).out_tags().has_value());
}

// An infinite current limit is no limit: the line is loaded against nothing, and the study answers.
TEST(DispatchSolve, InfiniteCurrentLimitIsNoLimit) {
    testing::EconomicNetwork n;
    n.at(n.line).extra().set("Imax", Value(std::numeric_limits<double>::infinity()));
    const std::string out = dispatch_solve(n.net(), settingsTree({}), "distributionLoadFlow");
    EXPECT_TRUE(out.starts_with("<distribution>\n")) << out;
}

// A study that runs is answered as its JSON result on one line, every double quote escaped.
TEST(SolveStudy, ResultIsTheEscapedJsonText) {
    const std::string feeder = R"({"source": "S", "buses": [{"name": "S", "kv": 0.4}, {"name": "R", "kv": 0.4}],
        "lines": [{"from": "S", "to": "R", "r": 0.2, "x": 0.08}], "loads": [{"bus": "R", "p_kw": 45, "q_kvar": 15}]})";
    const std::string text = solve_study(
        settingsTree({{"study-json", R"({"study": "loadflow3ph", "feeder": )" + feeder + "}"}}), "study");
    EXPECT_TRUE(text.starts_with("<result-json>{&quot;status&quot;: &quot;ok&quot;, &quot;study&quot;: "
                                 "&quot;loadflow3ph&quot;, &quot;converged&quot;: true"))
        << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with("}</result-json>\n"));
    EXPECT_EQ(text.find('"'), std::string::npos);
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

}  // namespace
}  // namespace tarvolt::bridge
