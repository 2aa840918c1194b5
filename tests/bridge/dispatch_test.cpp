#include "bridge/dispatch.hpp"

#include <gtest/gtest.h>

#include <string>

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

TEST(DispatchSolve, WarningsComeBeforeTheStudyAndStayWhenItFails) {
    struct Case {
        std::string name;
        std::vector<std::string> warnings;
    };
    for (const Case& c : {Case{"opf", {ignored, banks}}, Case{"dispatch", {ignored, banks}}, Case{"vpp", {ignored, banks}},
                          Case{"dynamics", {banks}}, Case{"microgridTest", {banks}}, Case{"ivvc", {qv}},
                          Case{"flisr", {qv, banks}}, Case{"ami", {qv, banks}}}) {
        SCOPED_TRACE(c.name);
        Devices d;
        if (c.name == "opf" || c.name == "dispatch") {
            EXPECT_NE(dispatch_solve(*d.c.net, settingsTree({}), c.name).find("<" + c.name + ">"), std::string::npos);
        } else if (c.name == "microgridTest") {
            expectError<core::BridgeError>([&] { (void)dispatch_solve(*d.c.net, settingsTree({}), c.name); },
                                           "point de couplage du micro-réseau non indiqué (<mg-pcc>)");
        } else {
            expectError<core::BridgeError>([&] { (void)dispatch_solve(*d.c.net, settingsTree({}), c.name); },
                                           fmt::format("calcul \"{}\" non implémenté", c.name));
        }
        EXPECT_EQ(d.c.net->warnings(), c.warnings);
    }
}

TEST(DispatchSolve, StaticStudyKeepsTheWarningsFirst) {
    Devices d;
    const std::string out = dispatch_solve(*d.c.net, settingsTree({}), "distributionLoadFlow");
    EXPECT_TRUE(out.starts_with("<distribution>\n"));
    ASSERT_GE(d.c.net->warnings().size(), 2U);
    EXPECT_EQ(d.c.net->warnings()[0], qv);
    EXPECT_EQ(d.c.net->warnings()[1], banks);
}

TEST(DispatchSolve, NamesOutsideTheTableGoToTheJsonStudy) {
    TwoBusFeeder c = twoBusFeeder();
    expectError<core::BridgeError>([&] { (void)dispatch_solve(*c.net, settingsTree({}), "autre"); },
                                   "<study-json> manquant (étude décrite en JSON, voir der/api)");
}

TEST(SolveStudy, RefusalsOfTheJsonText) {
    struct Case {
        std::string name;
        std::string json;
        std::string message;
    };
    for (const Case& c : {Case{"blank", " \n  ", "<study-json> manquant (étude décrite en JSON, voir der/api)"},
                          Case{"emt without study", "{\"t_end\": 1}", "calcul \"emt\" non implémenté"},
                          Case{"study given wins", "{\"study\": \"rms\"}", "calcul \"rms\" non implémenté"}}) {
        SCOPED_TRACE(c.name);
        const std::string solve = c.name == "study given wins" ? "emt" : c.name == "blank" ? "study" : "emt";
        expectError<core::BridgeError>([&] { (void)solve_study(settingsTree({{"study-json", c.json}}), solve); },
                                       c.message);
    }
    EXPECT_THROW((void)solve_study(settingsTree({{"study-json", "{\"a\": }"}}), "study"), core::ValueError);
    EXPECT_THROW((void)solve_study(settingsTree({{"study-json", "{\"a\": NaN}"}}), "study"), core::ValueError);
    EXPECT_THROW((void)solve_study(settingsTree({{"study-json", "[1, 2]"}}), "study"), core::ServerError);
    // Sixty thousand levels would exhaust the stack of the reader's copy and writer: refused at once.
    std::string deep(60000, '[');
    deep += std::string(60000, ']');
    expectError<core::ValueError>([&] { (void)solve_study(settingsTree({{"study-json", deep}}), "study"); },
                                  "<study-json> imbriqué au-delà de 512 niveaux");
    // Brackets inside strings do not count.
    std::string quoted = "{\"s\": \"" + std::string(1000, '[') + "\"}";
    expectError<core::BridgeError>([&] { (void)solve_study(settingsTree({{"study-json", quoted}}), "sizing"); },
                                   "calcul \"sizing\" non implémenté");
}

}  // namespace
}  // namespace tarvolt::bridge
