#include "bridge/dispatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using network::DipoleIndex;
using testing::expectError;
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
