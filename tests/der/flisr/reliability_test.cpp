#include "der/flisr/reliability.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/der_checks.hpp"
#include "der/flisr/fault_simulation.hpp"
#include "der/flisr/flisr_grids.hpp"

namespace tarvolt::der::flisr {
namespace {

using der::testing::expectError;
using testing::section;
using testing::two_arms;

double real(const core::OrderedMap& m, const char* key) { return m.find(key)->asReal(); }

TEST(OutageIndices, SustainedMomentaryAndEnergy) {
    const DistGrid g = two_arms();  // zones 2 to 5: 10 customers and 100 kW each
    struct Case {
        std::string name;
        std::vector<double> d;
        double ci, cmi, ens, ci_mom, max_h;
    };
    const std::vector<Case> cases{
        // 100 kW for 36 s is 1 kWh, counted although the interruption is momentary.
        {"36 s is momentary", {0, 0, 36.0, 0, 0, 0}, 0.0, 0.0, 1.0, 10.0, 0.01},
        {"at the threshold: momentary", {0, 0, 180.0, 0, 0, 0}, 0.0, 0.0, 5.0, 10.0, 0.05},
        {"just above: sustained", {0, 0, 180.5, 0, 0, 0}, 10.0, 10.0 * 180.5 / 60.0, 100.0 * 180.5 / 3600.0, 0.0,
         180.5 / 3600.0},
        {"two zones", {0, 0, 3600.0, 0, 90.0, 0}, 10.0, 600.0, 100.0 + 2.5, 10.0, 1.0},
        {"nothing", {}, 0.0, 0.0, 0.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const core::OrderedMap m = Scenario::indices(g, c.d, 180.0);
        std::vector<std::string> keys;
        for (const auto& [k, v] : m) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"CI", "CMI", "ENS", "CI_mom", "max_h"}));
        EXPECT_DOUBLE_EQ(real(m, "CI"), c.ci);
        EXPECT_DOUBLE_EQ(real(m, "CMI"), c.cmi);
        EXPECT_DOUBLE_EQ(real(m, "ENS"), c.ens);
        EXPECT_DOUBLE_EQ(real(m, "CI_mom"), c.ci_mom);
        EXPECT_DOUBLE_EQ(real(m, "max_h"), c.max_h);
    }
    expectError<core::ValueError>([&] { (void)Scenario::indices(g, {1.0, 2.0}, 180.0); },
                                  "durées d'interruption : 2 valeurs pour 6 zones");
}

TEST(Reliability, CapitalRecoveryFactor) {
    EXPECT_NEAR(crf(0.08, 15), 0.11682954494, 1e-11);  // published annuity table value
    EXPECT_DOUBLE_EQ(crf(0.0, 15), 1.0 / 15.0);
    EXPECT_DOUBLE_EQ(crf(-0.1, 10), 0.1);
    // Division by zero would give an infinite or zero annuity silently: both are refused.
    expectError<core::ValueError>([] { (void)crf(0.08, 0); }, "facteur d'annuité indéfini : durée de 0 ans");
    expectError<core::ValueError>([] { (void)crf(0.0, 0); }, "facteur d'annuité indéfini : durée de 0 ans");
    expectError<core::ValueError>([] { (void)crf(1e308, 15); },
                                  "facteur d'annuité non fini (taux 1e+308, durée 15 ans)");
}

// One section feeding 100 customers; the repair at 31536 s makes 52560 customer-minutes per fault.
TEST(Reliability, SystemIndicesOfOneSection) {
    const DistGrid g("P", 20.0, {"P", "N"}, {section("P", "N", "L", 1.0)},
                     {GLoad{.node = "N", .p_kw = 100.0, .q_kvar = 0.0, .customers = 100.0}});
    FlisrParams p;
    p.t_repair = 31536.0;
    p.fault_kind = "transient";
    const ReliabilityResult r = reliability(g, p);
    EXPECT_EQ(p.fault_kind, "transient");  // the caller's record is not changed, and faults are permanent
    EXPECT_DOUBLE_EQ(real(r.kpi, "clients"), 100.0);
    EXPECT_DOUBLE_EQ(real(r.kpi, "SAIFI sans automatisation (/an)"), 1.0);
    EXPECT_DOUBLE_EQ(real(r.kpi, "SAIDI sans automatisation (min/an)"), 525.6);
    EXPECT_DOUBLE_EQ(real(r.kpi, "ASAI sans automatisation (%)"), 99.9);
    EXPECT_DOUBLE_EQ(real(r.kpi, "END sans automatisation (kWh/an)"), 100.0 * 31536.0 / 3600.0);
    // No switch beyond the substation breaker: automation changes nothing, so there is no payback.
    EXPECT_EQ(r.kpi.find("organes télécommandés")->asInteger(), 0);
    EXPECT_DOUBLE_EQ(real(r.kpi, "gain annuel END évitée (F/an)"), 0.0);
    EXPECT_TRUE(std::isnan(real(r.kpi, "temps de retour simple (ans)")));
    ASSERT_EQ(r.per_element.size(), 1u);
    EXPECT_EQ(r.per_element[0].find("trip")->asText(), "disjoncteur du poste");
    EXPECT_DOUBLE_EQ(real(r.per_element[0], "CMI_manual"), 52560.0);
    expectError<core::ValueError>([&] { (void)reliability(g, p, 1000.0, 4e6, 6e5, 0.08, 0); },
                                  "facteur d'annuité indéfini : durée de 0 ans");
}

TEST(Reliability, TwoArmsWithAutomation) {
    const DistGrid g = two_arms();
    const ReliabilityResult r = reliability(g);
    std::vector<std::string> labels;
    for (const auto& [k, v] : r.kpi) labels.push_back(k);
    EXPECT_EQ(labels, (std::vector<std::string>{"clients", "taux de défaillance total (/an)",
                                                "SAIFI sans automatisation (/an)", "SAIFI avec FLISR (/an)",
                                                "MAIFI avec FLISR (/an)", "SAIDI sans automatisation (min/an)",
                                                "SAIDI avec FLISR (min/an)", "ASAI sans automatisation (%)",
                                                "ASAI avec FLISR (%)", "END sans automatisation (kWh/an)",
                                                "END avec FLISR (kWh/an)", "organes télécommandés", "IPD",
                                                "investissement automatisation (F)", "gain annuel END évitée (F/an)",
                                                "annuité de l'investissement (F/an)",
                                                "temps de retour simple (ans)"}));
    // BA, SA1, BB, SB1 and the tie: the substation breaker is not counted.
    EXPECT_EQ(r.kpi.find("organes télécommandés")->asInteger(), 5);
    EXPECT_EQ(r.kpi.find("IPD")->asInteger(), 5);
    const double capex = 5 * 4e6 + 5 * 6e5;
    EXPECT_DOUBLE_EQ(real(r.kpi, "investissement automatisation (F)"), capex);
    EXPECT_DOUBLE_EQ(real(r.kpi, "annuité de l'investissement (F/an)"), capex * crf(0.08, 15));
    EXPECT_NEAR(real(r.kpi, "taux de défaillance total (/an)"), 0.4, 1e-15);  // four sums of 0.1

    ASSERT_EQ(r.per_element.size(), 4u);
    std::vector<std::string> rows;
    double cmi_a = 0.0, ens_a = 0.0, ens_m = 0.0;
    for (const core::OrderedMap& row : r.per_element) {
        rows.push_back(row.find("name")->asText());
        cmi_a += real(row, "rate") * real(row, "CMI_auto");
        ens_a += real(row, "rate") * real(row, "ENS_auto");
        ens_m += real(row, "rate") * real(row, "ENS_manual");
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"LA1", "LA2", "LB1", "LB2"}));
    EXPECT_DOUBLE_EQ(real(r.kpi, "SAIDI avec FLISR (min/an)"), cmi_a / 40.0);
    EXPECT_DOUBLE_EQ(real(r.kpi, "END avec FLISR (kWh/an)"), ens_a);
    // Automation brings the downstream zone back within a minute instead of after the patrol.
    EXPECT_LT(ens_a, ens_m);
    EXPECT_DOUBLE_EQ(real(r.kpi, "gain annuel END évitée (F/an)"), (ens_m - ens_a) * 1000.0);
    EXPECT_DOUBLE_EQ(real(r.kpi, "temps de retour simple (ans)"), capex / ((ens_m - ens_a) * 1000.0));

    // Per fault on LA1: zone 2 waits for the repair, zone 3 (10 customers, 100 kW) comes back at 50.1 s.
    EXPECT_NEAR(real(r.per_element[0], "ENS_auto"), (100.0 * 14400.0 + 100.0 * 50.1) / 3600.0, 1e-9);
    EXPECT_NEAR(real(r.per_element[0], "CMI_manual"), (10.0 * 14400.0 + 10.0 * 6600.0) / 60.0, 1e-9);
}

// The study shares the verdicts of trial configurations between its faults: each row must be what a
// simulation of its own gives.
TEST(Reliability, RowsAgreeWithSeparateSimulations) {
    DistGrid g = two_arms();
    g.edges[9].ampacity = 5.0;  // a weak tie: transfers through it are partial or refused
    FlisrParams p;
    const ReliabilityResult r = reliability(g, p);
    std::size_t row = 0;
    for (std::size_t k = 0; k < g.edges.size(); ++k) {
        if (g.edges[k].switch_ || g.edges[k].rate <= 0.0) continue;
        SCOPED_TRACE(g.edges[k].name);
        const Scenario alone = simulate_fault(g, std::nullopt, static_cast<std::int64_t>(k), p);
        const core::OrderedMap ia = Scenario::indices(g, alone.t_auto, p.momentary_s);
        const core::OrderedMap im = Scenario::indices(g, alone.t_manual, p.momentary_s);
        ASSERT_LT(row, r.per_element.size());
        EXPECT_EQ(real(r.per_element[row], "CMI_auto"), real(ia, "CMI"));
        EXPECT_EQ(real(r.per_element[row], "ENS_manual"), real(im, "ENS"));
        EXPECT_EQ(r.per_element[row].find("trip")->asText(), alone.tripped);
        ++row;
    }
    EXPECT_EQ(row, r.per_element.size());
}

// A spare section behind a normally open switch carries a load but no supply: a fault there interrupts no
// one, so the study leaves it out and names it, and the sections that are fed give what they give alone. Its
// customers are served by nothing, so the indices, which divide by the customers served, are those without it.
TEST(Reliability, SpareSectionWithoutSupplyIsLeftOut) {
    const DistGrid fed = two_arms();
    std::vector<GEdge> edges = fed.edges;
    std::vector<std::string> nodes = fed.nodes;
    std::vector<GLoad> loads = fed.loads;
    edges.push_back(testing::device("B3", "X0", testing::remote_fpi("TX", "switch", false)));
    edges.push_back(section("X0", "X1", "LX", 0.3));
    nodes.insert(nodes.end(), {"X0", "X1"});
    loads.push_back({.node = "X1", .p_kw = 50.0, .q_kvar = 10.0, .customers = 5.0, .name = "LX1"});
    const DistGrid g("P", 20.0, nodes, edges, loads);

    const ReliabilityResult alone = reliability(fed);
    const ReliabilityResult r = reliability(g);
    EXPECT_EQ(r.unsupplied, (std::vector<std::string>{"LX"}));
    EXPECT_TRUE(alone.unsupplied.empty());
    ASSERT_EQ(r.per_element.size(), alone.per_element.size());
    for (std::size_t k = 0; k < r.per_element.size(); ++k) {
        SCOPED_TRACE(k);
        for (const char* key : {"rate", "CMI_auto", "CMI_manual", "ENS_auto", "ENS_manual"})
            EXPECT_EQ(real(r.per_element[k], key), real(alone.per_element[k], key)) << key;
    }
    // The tie's own switch is remote and fitted with an indicator: only the investment differs.
    for (const char* key : {"clients", "taux de défaillance total (/an)", "SAIFI sans automatisation (/an)",
                            "SAIFI avec FLISR (/an)", "MAIFI avec FLISR (/an)", "SAIDI sans automatisation (min/an)",
                            "SAIDI avec FLISR (min/an)", "ASAI sans automatisation (%)", "ASAI avec FLISR (%)",
                            "END sans automatisation (kWh/an)", "END avec FLISR (kWh/an)",
                            "gain annuel END évitée (F/an)"})
        EXPECT_EQ(real(r.kpi, key), real(alone.kpi, key)) << key;
    EXPECT_EQ(real(r.kpi, "clients"), 40.0);
    const CustomerCount n = count_customers(g);
    EXPECT_EQ(n.served, 40.0);
    EXPECT_EQ(n.unfed, 5.0);
}

// The one section of 100 customers with a repair that makes 52560 customer-minutes a fault, and beside it a spare
// section of 30 customers behind a normally open switch: by hand, the indices of the 100 customers served alone,
// SAIFI 1 and SAIDI 52560 / 100 = 525.6 min, not 100 / 130 and 52560 / 130 = 404.3 min.
TEST(Reliability, CustomersNobodyServesAreNoPartOfTheIndices) {
    const DistGrid g("P", 20.0, {"P", "N", "X0", "X1"},
                     {section("P", "N", "L", 1.0),
                      testing::device("N", "X0", testing::remote_fpi("TX", "switch", false)),
                      section("X0", "X1", "LX", 0.0)},
                     {GLoad{.node = "N", .p_kw = 100.0, .q_kvar = 0.0, .customers = 100.0},
                      GLoad{.node = "X1", .p_kw = 30.0, .q_kvar = 0.0, .customers = 30.0}});
    FlisrParams p;
    p.t_repair = 31536.0;
    const ReliabilityResult r = reliability(g, p);
    EXPECT_TRUE(r.unsupplied.empty());  // no failure rate there: nothing to leave out of the faults
    EXPECT_DOUBLE_EQ(real(r.kpi, "clients"), 100.0);
    EXPECT_DOUBLE_EQ(real(r.kpi, "SAIFI sans automatisation (/an)"), 1.0);
    EXPECT_DOUBLE_EQ(real(r.kpi, "SAIDI sans automatisation (min/an)"), 525.6);
    EXPECT_DOUBLE_EQ(real(r.kpi, "ASAI sans automatisation (%)"), 99.9);
    EXPECT_DOUBLE_EQ(real(r.kpi, "END sans automatisation (kWh/an)"), 100.0 * 31536.0 / 3600.0);
}

TEST(Reliability, NoFaultableSection) {
    DistGrid g = two_arms();
    for (GEdge& e : g.edges) e.rate = 0.0;
    const ReliabilityResult r = reliability(g);
    EXPECT_TRUE(r.per_element.empty());
    for (const char* key : {"SAIFI avec FLISR (/an)", "MAIFI avec FLISR (/an)", "SAIDI sans automatisation (min/an)",
                            "END avec FLISR (kWh/an)", "gain annuel END évitée (F/an)"})
        EXPECT_EQ(real(r.kpi, key), 0.0) << key;
    EXPECT_EQ(real(r.kpi, "ASAI avec FLISR (%)"), 100.0);
    EXPECT_TRUE(std::isnan(real(r.kpi, "temps de retour simple (ans)")));
    EXPECT_EQ(r.kpi.find("IPD")->asInteger(), 5);

    const DistGrid empty("P", 20.0, {"P"}, {});
    EXPECT_EQ(real(reliability(empty).kpi, "clients"), 1.0);
}

}  // namespace
}  // namespace tarvolt::der::flisr
