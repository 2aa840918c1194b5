#include "der/ivvc/strategies.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/der_checks.hpp"
#include "der/ivvc/ivvc_feeders.hpp"

namespace tarvolt::der::ivvc {
namespace {

using der::testing::expectError;
using testing::one_bank;
using testing::one_line;

double kpi(const StrategyRecord& r, const char* key) { return r.kpi.find(key)->asReal(); }

const StrategyRecord& record(const IvvcResult& r, const std::string& code) {
    for (const auto& [c, rec] : r.strategies)
        if (c == code) return rec;
    throw std::runtime_error("no record " + code);
}

TEST(VoltVarStrategies, NoControlAgainstLocalRelays) {
    const Feeder fd = one_line();
    const std::vector<CapBank> caps = one_bank();
    IVVCParams p;
    p.strategies = {"S0", "S1"};
    const std::vector<double> profile{1.0};
    const IvvcResult r = run_ivvc(fd, profile, {}, caps, p);
    EXPECT_EQ(r.T, 1);
    // S0: one load flow; S1: the relay switches one step in, the next iteration leaves it, then the final solve.
    EXPECT_EQ(r.n_eval, 4);
    const StrategyRecord& s0 = record(r, "S0");
    const StrategyRecord& s1 = record(r, "S1");
    // Reference values of the exact two-bus solution, to the sweep's tolerance.
    EXPECT_NEAR(kpi(s0, "pertes (kWh)"), 26.05935, 1e-5);
    EXPECT_NEAR(kpi(s0, "Vmin (pu)"), 0.9794634, 1e-7);
    EXPECT_NEAR(kpi(s1, "Vmin (pu)"), 0.9824499, 1e-7);
    EXPECT_NEAR(kpi(s1, "pertes (kWh)"), 23.3355, 1e-4);
    EXPECT_EQ(s1.cap, (std::vector<std::vector<double>>{{1.0}}));
    EXPECT_EQ(kpi(s1, "manoeuvres des gradins"), 1.0);
    EXPECT_EQ(kpi(s1, "manoeuvres du régleur"), 0.0);
    EXPECT_EQ(s1.tap, (std::vector<double>{0.0}));
    EXPECT_EQ(s0.cap, (std::vector<std::vector<double>>{{0.0}}));
    EXPECT_EQ(kpi(s0, "manoeuvres des gradins"), 0.0);
    // Energy balance of a single step: source = loads + losses.
    EXPECT_NEAR(kpi(s1, "énergie appelée au poste (kWh)"),
                kpi(s1, "énergie consommée par les charges (kWh)") + kpi(s1, "pertes (kWh)"), 1e-6);
    EXPECT_EQ(s0.bus_names, (std::vector<std::string>{"S", "B"}));
    EXPECT_EQ(s0.v_bus.size(), 1u);
    EXPECT_NEAR(s0.v_bus[0][1], 0.9794634, 1e-7);

    std::vector<std::string> labels;
    for (const auto& [k, v] : s0.kpi) labels.push_back(k);
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "énergie appelée au poste (kWh)", "énergie consommée par les charges (kWh)", "pertes (kWh)",
                          "Vmin (pu)", "Vmax (pu)", "heures hors plage (h)", "manoeuvres du régleur",
                          "manoeuvres des gradins", "énergie réactive des onduleurs (kvarh)"}));
}

TEST(VoltVarStrategies, LocalRelaysFollowTheCurrentStep) {
    const Feeder fd = one_line();
    const std::vector<CapBank> caps = one_bank();
    IVVCParams p;
    p.strategies = {"S1"};
    // Heavy, then light: the bank switched in stays in while the voltage is inside the band, and the light
    // step, where the bank would raise the voltage above 1.02 pu, brings it out again only when needed.
    const std::vector<double> profile{1.5, 1.0, 0.1};
    const IvvcResult r = run_ivvc(fd, profile, {}, caps, p, 0.5);
    const StrategyRecord& s1 = record(r, "S1");
    ASSERT_EQ(s1.cap.size(), 3u);
    EXPECT_GT(s1.cap[0][0], 0.0);
    for (std::size_t t = 0; t < 3; ++t) {
        SCOPED_TRACE(t);
        const double v = s1.v_bus[t][1];
        // After the relays settle, the bank voltage is inside the band or the bank is at an end stop.
        EXPECT_TRUE((v >= 0.98 && v <= 1.02) || s1.cap[t][0] == 0.0 || s1.cap[t][0] == 3.0) << v;
    }
    double moves = std::abs(s1.cap[0][0]);
    for (std::size_t t = 1; t < 3; ++t) moves += std::abs(s1.cap[t][0] - s1.cap[t - 1][0]);
    EXPECT_EQ(kpi(s1, "manoeuvres des gradins"), moves);
    double e = 0.0;
    for (const double x : s1.p_loss) e += x;
    EXPECT_DOUBLE_EQ(kpi(s1, "pertes (kWh)"), e * 0.5);
}

TEST(VoltVarStrategies, CentralStrategiesAndInverters) {
    const Feeder fd = one_line(true);
    const std::vector<CapBank> caps = one_bank();
    const std::vector<double> profile{0.6, 1.2};
    const DerProfiles pv{{"PV", {100.0, 350.0, 999.0}}, {"not a DER", {1.0}}};
    const IvvcResult r = run_ivvc(fd, profile, pv, caps);
    ASSERT_EQ(r.strategies.size(), 4u);
    const StrategyRecord& s0 = record(r, "S0");
    const StrategyRecord& s2 = record(r, "S2");
    const StrategyRecord& s3 = record(r, "S3");
    EXPECT_EQ(s0.p_der, (std::vector<std::vector<double>>{{100.0}, {350.0}}));
    // Optimising can only lower the losses against no control, and the inverters lower them further.
    EXPECT_LT(kpi(s2, "pertes (kWh)"), kpi(s0, "pertes (kWh)"));
    EXPECT_LE(kpi(s3, "pertes (kWh)"), kpi(s2, "pertes (kWh)") + 1e-6);
    EXPECT_GT(kpi(s3, "énergie réactive des onduleurs (kvarh)"), 0.0);
    EXPECT_NEAR(kpi(s3, "énergie réactive des onduleurs (kvarh)"),
                std::abs(s3.q_der[0][0]) + std::abs(s3.q_der[1][0]), 1e-9);
    // A tap move away from 0 at the first step counts.
    double tap_moves = std::abs(s2.tap[0]) + std::abs(s2.tap[1] - s2.tap[0]);
    EXPECT_EQ(kpi(s2, "manoeuvres du régleur"), tap_moves);
    EXPECT_GT(tap_moves, 0.0);
}

TEST(VoltVarStrategies, WithoutBanksOrInverters) {
    const Feeder fd = one_line();
    const std::vector<double> profile{1.0, 0.8};
    const IvvcResult r = run_ivvc(fd, profile, {}, {});
    const StrategyRecord& s1 = record(r, "S1");
    EXPECT_EQ(s1.cap, (std::vector<std::vector<double>>{{}, {}}));
    EXPECT_EQ(kpi(s1, "manoeuvres des gradins"), 0.0);
    const StrategyRecord& s2 = record(r, "S2");
    const StrategyRecord& s3 = record(r, "S3");
    EXPECT_EQ(s3.p_loss, s2.p_loss);
    EXPECT_EQ(s3.tap, s2.tap);
    EXPECT_EQ(s3.q_der, (std::vector<std::vector<double>>{{}, {}}));
    EXPECT_EQ(kpi(s3, "énergie réactive des onduleurs (kvarh)"), 0.0);

    IVVCParams only_s1;
    only_s1.strategies = {"S1"};
    EXPECT_EQ(run_ivvc(fd, profile, {}, {}, only_s1).n_eval, 2 * 2);  // two load flows per step
    IVVCParams only_s0;
    only_s0.strategies = {"S0", "S0"};
    const IvvcResult twice = run_ivvc(fd, profile, {}, {}, only_s0);
    EXPECT_EQ(twice.n_eval, 2 * 2);
    EXPECT_EQ(twice.strategies.size(), 1u);
}

TEST(VoltVarStrategies, HoursOutOfTheBand) {
    const Feeder fd = one_line();  // 0.9795 pu at full load
    IVVCParams p;
    p.strategies = {"S0"};
    const std::vector<double> profile{1.0, 0.2, 1.0};
    p.v_min = 0.98;
    EXPECT_EQ(kpi(record(run_ivvc(fd, profile, {}, {}, p, 0.25), "S0"), "heures hors plage (h)"), 0.5);
    const IvvcResult exact = run_ivvc(fd, std::vector<double>{1.0}, {}, {}, p);
    p.v_min = kpi(record(exact, "S0"), "Vmin (pu)") + 1e-6;  // exactly 1e-6 below the limit is not counted
    EXPECT_EQ(kpi(record(run_ivvc(fd, std::vector<double>{1.0}, {}, {}, p), "S0"), "heures hors plage (h)"), 0.0);
}

TEST(VoltVarStrategies, RelaysReadOneSolutionPerIteration) {
    const Feeder fd = one_line();
    IVVCParams p;
    p.strategies = {"S0", "S1"};
    // Both banks read 0.9795 pu on the first solution and switch in together.
    const std::vector<CapBank> two{CapBank{.name = "C1", .bus = "B", .q_step_kvar = 300.0, .n_steps = 2},
                                   CapBank{.name = "C2", .bus = "B", .q_step_kvar = 300.0, .n_steps = 2}};
    const IvvcResult r = run_ivvc(fd, std::vector<double>{1.0}, {}, two, p);
    EXPECT_EQ(record(r, "S1").cap, (std::vector<std::vector<double>>{{1.0, 1.0}}));
    EXPECT_EQ(r.n_eval, 1 + 3);

    // A relay whose threshold is exactly the voltage it reads does not act: the S1 relay iteration solves the
    // same feeder as S0, bit for bit.
    const double v = record(r, "S0").v_bus[0][1];
    const std::vector<CapBank> edge{CapBank{.name = "C1", .bus = "B", .q_step_kvar = 300.0, .n_steps = 2,
                                            .v_lo = v, .v_hi = 1.02}};
    const IvvcResult still = run_ivvc(fd, std::vector<double>{1.0}, {}, edge, p);
    EXPECT_EQ(record(still, "S1").cap, (std::vector<std::vector<double>>{{0.0}}));
    EXPECT_EQ(still.n_eval, 1 + 2);
}

TEST(VoltVarStrategies, RelaysOfABankWithEveryStepStopWhenSettled) {
    const Feeder fd = one_line();
    const std::vector<CapBank> caps{
        CapBank{.name = "C1", .bus = "B", .q_step_kvar = 300.0, .n_steps = std::numeric_limits<int>::max()}};
    IVVCParams p;
    p.strategies = {"S1"};
    const IvvcResult r = run_ivvc(fd, std::vector<double>{1.0}, {}, caps, p);
    EXPECT_EQ(r.n_eval, 3);  // one move, one settled iteration, the final solve
    EXPECT_EQ(record(r, "S1").cap[0][0], 1.0);
}

TEST(VoltVarStrategies, RefusedStudies) {
    const Feeder fd = one_line(true);
    expectError<core::ValueError>([&] { (void)run_ivvc(fd, std::vector<double>{}, {}, {}); }, "profil de charge vide");
    expectError<core::ValueError>(
        [&] { (void)run_ivvc(fd, std::vector<double>{1.0, 1.0}, {{"PV", {100.0}}}, {}); },
        "profil du DER PV trop court : 1 valeurs pour 2 pas");
    IVVCParams p;
    p.strategies = {"S1"};
    const std::vector<CapBank> lost{CapBank{.name = "C9", .bus = "X", .q_step_kvar = 100.0, .n_steps = 1}};
    expectError<core::ValueError>([&] { (void)run_ivvc(fd, std::vector<double>{1.0}, {}, lost, p); },
                                  "gradin C9 : noeud X absent du réseau calculé");
}

}  // namespace
}  // namespace tarvolt::der::ivvc
