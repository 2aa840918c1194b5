#include "bridge/microgrid/scenarios.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "bridge/microgrid/study.hpp"
#include "support/der_networks.hpp"
#include "support/economic_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using testing::settingsTree;

// The grid at A (20 kV, 100 MVA base), the coupling point Z and an island B with a 2 MW + j0.5 Mvar load and no
// source: no test can hold its frequency.
struct Passive {
    testing::TwoBusFeeder feeder = testing::twoBusFeeder(20.0, 2.0, 0.5, {0.4, 1.2});
    core::XmlTree root = settingsTree({{"mg-pcc", "Z"}, {"dyn-sbase", "100"}});
    Checks checks;
    Kpi kpi;
    std::vector<LogRow> logs;
    ScenarioResult run(std::string_view code) {
        return scenario(code, *feeder.net, root, Limits{}, 7.0, 0.01, 70, checks, kpi, logs);
    }
};

TEST(MicrogridScenario, TestsThatFindNothingToActOn) {
    {
        Passive p;
        EXPECT_TRUE(std::holds_alternative<std::monostate>(p.run("T2")));
        ASSERT_EQ(p.checks.size(), 1u);
        EXPECT_EQ(p.checks[0].code, "T2");
        EXPECT_EQ(p.checks[0].name, "sources pilotables de l'îlot");
        EXPECT_EQ(p.checks[0].value, "aucune");
        EXPECT_EQ(p.checks[0].limit, "au moins une");
        EXPECT_FALSE(p.checks[0].ok);
    }
    {
        Passive p;
        const ScenarioResult r = p.run("T5");
        ASSERT_TRUE(std::holds_alternative<NotApplicable>(r));
        EXPECT_EQ(std::get<NotApplicable>(r).reason, "aucune production suiveuse (PV, éolien) dans l'îlot");
        EXPECT_TRUE(p.checks.empty());
        EXPECT_TRUE(p.kpi.empty());
        EXPECT_TRUE(p.logs.empty());
    }
}

TEST(MicrogridScenario, UnplannedIslandingWithoutSource) {
    Passive p;
    const ScenarioResult r = p.run("T1");
    ASSERT_TRUE(std::holds_alternative<ScenarioRun>(r));
    const ScenarioRun& run = std::get<ScenarioRun>(r);
    EXPECT_FALSE(run.f.has_value());
    EXPECT_EQ(run.t.size(), run.vmin.size());
    ASSERT_EQ(p.checks.size(), 1u);
    EXPECT_EQ(p.checks[0].name, "fréquence de l'îlot");
    ASSERT_FALSE(p.logs.empty());
    EXPECT_EQ(p.logs[0].code, "T1");
    EXPECT_EQ(p.logs[0].t, 1.0);
    EXPECT_EQ(p.logs[0].label, "ouverture du point de couplage Z");
    EXPECT_TRUE(p.kpi.contains("T1 échange au poste perdu (MW)"));
    EXPECT_LT(run.vmin.back(), 0.5);  // nothing feeds the island after the opening
}

TEST(MicrogridScenario, ReconnectionThatNeverClosesAndALoadStep) {
    {
        Passive p;
        ASSERT_TRUE(std::holds_alternative<ScenarioRun>(p.run("T3")));
        ASSERT_GE(p.logs.size(), 2u);
        EXPECT_EQ(p.logs[1].t, 5.0);
        EXPECT_EQ(p.logs[1].label, "demande de reconnexion par Z");
        for (const LogRow& l : p.logs) EXPECT_FALSE(l.label.starts_with("reconnexion par")) << l.label;
        ASSERT_EQ(p.checks.size(), 2u);  // the judgement's single row, then the synchro-check
        EXPECT_EQ(p.checks[1].name, "reconnexion (synchro-check)");
        EXPECT_EQ(p.checks[1].value, "non réalisée");
        EXPECT_EQ(p.checks[1].limit, "fermeture du point de couplage");
        EXPECT_FALSE(p.checks[1].ok);
        EXPECT_FALSE(p.kpi.contains("T3 durée de synchronisation (s)"));
        // The exchange lost is the island's import: its load plus the coupling losses.
        EXPECT_GT(p.kpi.get("T3 échange au poste perdu (MW)").asReal(), 2.0);
    }
    {
        Passive p;
        ASSERT_TRUE(std::holds_alternative<ScenarioRun>(p.run("T4")));
        ASSERT_EQ(p.logs.size(), 2u);
        // 20 % of the island's 2 MW by default.
        EXPECT_EQ(p.logs[1].label, "échelon de charge de 0.4 MW au bus Load (20 % de la charge de l'îlot)");
        EXPECT_FALSE(p.kpi.contains("T4 échange au poste perdu (MW)"));
    }
    Passive bad;
    bad.root = settingsTree({{"mg-pcc", "Z"}, {"mg-load-step", "beaucoup"}});
    testing::expectError<core::ValueError>([&] { (void)bad.run("T4"); },
                                           "<mg-load-step> : nombre attendu, 'beaucoup' reçu");
}

// The 10 kV economic network: grid at A, coupling point Z, and at B a 1.5 MW + j0.3 Mvar load, a battery
// inverter (grid-forming, 0.5 MW, 2 MVA) and a PV (grid-following, 0.5 MW, 1 MVA).
struct Microgrid {
    testing::EconomicNetwork n{1.5, 0.3};
    Microgrid() {
        n.generator("BESS", 0.5, {{"derType", core::Value("bess")}, {"Sn", core::Value(2.0)}});
        n.generator("PV", 0.5, {{"derType", core::Value("pv")}, {"Sn", core::Value(1.0)}});
    }
    std::string run(const std::string& tests) {
        return solve_microgrid_test(n.net(), settingsTree({{"mg-pcc", "Z"}, {"mg-tests", tests},
                                                           {"record-points", "24"}}));
    }
};

std::vector<std::string> lines_of(const std::string& section, const std::string& code) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < section.size()) {
        const std::size_t end = section.find('\n', start);
        const std::string line = section.substr(start, end - start);
        if (line.find("test=\"" + code + "\"") != std::string::npos || line.find(">" + code + " ") != std::string::npos ||
            line.find("\"" + code + " ") != std::string::npos) {
            out.push_back(line);
        }
        start = end + 1;
    }
    return out;
}

TEST(MicrogridScenario, IslandWithItsOwnSources) {
    Microgrid m;
    const std::string out = m.run("T2,T3,T4,T5");
    // The island imports its load less its two sources, plus the coupling losses.
    const std::size_t p = out.find("<p-pcc>");
    const double p_pcc = std::stod(out.substr(p + 7, out.find('<', p + 7) - p - 7));
    EXPECT_GT(p_pcc, 0.5);
    EXPECT_LT(p_pcc, 0.51);
    EXPECT_NE(out.find("<island-forming>BESS</island-forming>"), std::string::npos);
    EXPECT_NE(out.find("T2 : contrôleur : reprise de l'échange au poste ("), std::string::npos);
    EXPECT_NE(out.find("MW) par BESS</event-log>"), std::string::npos);
    // 20 % of the island's 1.5 MW.
    EXPECT_NE(out.find("T4 : échelon de charge de 0.3 MW au bus"), std::string::npos);
    EXPECT_NE(out.find("T5 : perte de la production de PV (puissance disponible nulle)"), std::string::npos);
    EXPECT_NE(out.find("<check test=\"T3\" name=\"reconnexion (synchro-check)\" value=\"à t = "), std::string::npos);
    EXPECT_NE(out.find("<kpi name=\"T3 durée de synchronisation (s)\">"), std::string::npos);
    EXPECT_NE(out.find("<series name=\"T4 fréquence (Hz)\">"), std::string::npos);
    // Every test builds its own bench: what one test writes does not depend on the others selected with it.
    Microgrid alone;
    EXPECT_EQ(lines_of(alone.run("T4"), "T4"), lines_of(out, "T4"));
}

// A voltage window of 10.5 s on the 12 s runs still leaves T1 (opened at 1 s) half a second to judge, and T2
// (opened at 2 s) none: T2 alone does not apply, with the error as its reason, and the section is the one of T1
// and T6 without it but for T2's own line. The battery is given its energy, so that T6 is judged too.
TEST(MicrogridScenario, ATestWithNothingToJudgeDoesNotApplyAndTheOthersRun) {
    const auto run = [](const std::string& tests) {
        testing::EconomicNetwork n{1.5, 0.3};
        n.generator("BESS", 0.5,
                    {{"derType", core::Value("bess")}, {"Sn", core::Value(2.0)}, {"Emax", core::Value(2.0)}});
        n.generator("PV", 0.5, {{"derType", core::Value("pv")}, {"Sn", core::Value(1.0)}});
        return solve_microgrid_test(n.net(), settingsTree({{"mg-pcc", "Z"},
                                                           {"mg-tests", tests},
                                                           {"record-points", "24"},
                                                           {"mg-v-window", "10.5"}}));
    };
    const std::string out = run("T1,T2,T6");
    const std::string t2 =
        "<test code=\"T2\" result=\"na\" name=\"îlotage programmé (échange annulé avant ouverture)\">"
        "fenêtre de jugement des tensions vide : mg-v-window (10.5 s) trop longue</test>\n";
    const std::size_t at = out.find(t2);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string alone = run("T1,T6");
    EXPECT_EQ(out.substr(0, at) + out.substr(at + t2.size()), alone);
    EXPECT_NE(alone.find("<test code=\"T1\" result=\"pass\""), std::string::npos) << alone;
    EXPECT_NE(alone.find("<check test=\"T6\" name=\"résolution du dispatch\""), std::string::npos) << alone;

    // The test itself raises the error, which the study books: in the records it was given it leaves what it
    // wrote before its judgement, its event log, which the study leaves out, as it takes a test's records only
    // once the test has run.
    Microgrid m;
    const Limits lim = Limits::from_request(settingsTree({{"mg-v-window", "10.5"}}), 50.0);
    Checks checks;
    Kpi kpi;
    std::vector<LogRow> logs;
    testing::expectError<core::BridgeError>(
        [&] {
            (void)scenario("T2", m.n.net(), settingsTree({{"mg-pcc", "Z"}}), lim, 12.0, 0.001, 24, checks, kpi,
                           logs);
        },
        "fenêtre de jugement des tensions vide : mg-v-window (10.5 s) trop longue");
    EXPECT_TRUE(checks.empty());
    EXPECT_TRUE(kpi.empty());
    EXPECT_FALSE(logs.empty());
}

}  // namespace
}  // namespace tarvolt::bridge
