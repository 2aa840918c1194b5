/*
 * Runs simulate_fault on small grids and compares the whole story it returns: the device that
 * trips, the dated logs of the automatic and manual sequences, the switch operations, the outage
 * time of each zone and the final switch state. Most cases start from two_arms and change one
 * switch, load or parameter, so a difference from the first test comes from that change. Log
 * entries are also read by position, so a new or reordered entry shifts the expectations. Edge
 * indices count the substation breaker, which the grid inserts at index 0.
 */
#include "der/flisr/fault_simulation.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/der_checks.hpp"
#include "der/flisr/flisr_grids.hpp"

namespace tarvolt::der::flisr {
namespace {

using der::testing::expectError;
using testing::device;
using testing::remote_fpi;
using testing::section;
using testing::two_arms;

constexpr std::int64_t LA1 = 2;  // edge index of section LA1 once the breaker is inserted

// Splitting a log into texts and times lets each be compared whole and in order, so a missing or
// extra entry fails too.
std::vector<std::string> texts(const std::vector<LogEntry>& log) {
    std::vector<std::string> out;
    for (const LogEntry& e : log) out.push_back(e.text);
    return out;
}

std::vector<double> times(const std::vector<LogEntry>& log) {
    std::vector<double> out;
    for (const LogEntry& e : log) out.push_back(e.t);
    return out;
}

TEST(FaultSimulation, PermanentFaultWithRemoteTransfer) {
    const DistGrid g = two_arms();
    // LA1 lies in zone 2, between BA and SA1. Once BA has tripped, opening SA1 isolates that zone
    // and closing T feeds zone 3 from the other arm.
    const Scenario sc = simulate_fault(g, std::nullopt, LA1);
    EXPECT_EQ(sc.fault_zone, 2);
    EXPECT_EQ(sc.fault_label, "tronçon LA1");
    EXPECT_EQ(sc.tripped, "BA");
    ASSERT_TRUE(sc.check_final);
    ASSERT_TRUE(sc.check_final->ok);
    // The voltage is taken from the scenario's own check, so this pins the wording and rounding
    // and not the load flow result. The loading is 0 % because every ampacity in this grid is
    // unlimited.
    const std::string closing = fmt::format("10 clients, 100 kW réalimentés (Vmin {:.3f} pu, charge max 0 %)",
                                            sc.check_final->v_min);
    // Trip at 0.1 s plus 20 s to locate. The times are compared for exact equality, hence sums
    // here and not rounded decimals.
    const double t_loc = 0.1 + 20.0;
    EXPECT_EQ(texts(sc.log_auto),
              (std::vector<std::string>{"défaut permanent sur tronçon LA1, zone {A0, A1}",
                                        "déclenchement de BA : 20 clients, 200 kW coupés",
                                        "IPD allumés : BA ; défaut localisé dans {A0, A1}",
                                        "ouverture télécommandée de SA1 (isolement)",
                                        "fermeture télécommandée de T : " + closing,
                                        "équipe sur place : défaut localisé dans {A0, A1}",
                                        "réparation terminée : {A0, A1} réalimentée"}));
    // Each remote operation takes 15 s: SA1 opens at 35.1 s and T closes at 50.1 s.
    EXPECT_EQ(times(sc.log_auto),
              (std::vector<double>{0.0, 0.1, t_loc, t_loc + 15.0, t_loc + 15.0 + 15.0, 3600.0, 14400.0}));
    EXPECT_EQ(sc.ops, (std::vector<SwitchOp>{{0.1, "BA", "ouverture"},
                                             {t_loc + 15.0, "SA1", "ouverture"},
                                             {t_loc + 30.0, "T", "fermeture"}}));
    EXPECT_EQ(texts(sc.log_manual),
              (std::vector<std::string>{"défaut permanent sur tronçon LA1, zone {A0, A1}",
                                        "déclenchement de BA : 20 clients, 200 kW coupés",
                                        "équipe : défaut trouvé dans {A0, A1} après recherche",
                                        "ouverture manuelle de SA1 (isolement)",
                                        "fermeture manuelle de T : " + closing,
                                        "réparation terminée : {A0, A1} réalimentée"}));
    // Without automation the fault is found at 5400 s, then each manual operation takes 600 s: SA1
    // at 6000 s, T at 6600 s.
    EXPECT_EQ(times(sc.log_manual), (std::vector<double>{0.0, 0.1, 5400.0, 6000.0, 6600.0, 14400.0}));
    // One outage time per zone, in seconds. Zone 2 holds the fault and waits for the repair in
    // both sequences; zone 3 comes back when T closes.
    EXPECT_EQ(sc.t_auto, (std::vector<double>{0, 0, 14400.0, t_loc + 30.0, 0, 0}));
    EXPECT_EQ(sc.t_manual, (std::vector<double>{0, 0, 14400.0, 6600.0, 0, 0}));
    // The state is the one held during the repair: BA and SA1 are still open and T closed,
    // although the log runs on to the end of the repair.
    EXPECT_EQ(g.closed_names(sc.final_closed),
              (std::vector<std::string>{"BB", "SB1", "T", "disjoncteur du poste"}));
}

TEST(FaultSimulation, CrewOperatesWhatTheAutomationCannot) {
    DistGrid g = two_arms();
    g.edges[3].switch_->remote = false;  // SA1 becomes manual: the located zone is isolated together with zone 3
    const Scenario sc = simulate_fault(g, std::nullopt, LA1);
    // Only the trip of BA is recorded. The region to isolate now covers zones 2 and 3, bounded by
    // BA and T, which are both open already.
    EXPECT_EQ(sc.ops.size(), 1u);
    const std::vector<double> t = times(sc.log_auto);
    // The crew arrives at 3600 s and works at 600 s per operation: SA1 opened at 4200 s, T closed
    // at 4800 s, which ends the outage of zone 3.
    EXPECT_EQ(t, (std::vector<double>{0.0, 0.1, 0.1 + 20.0, 3600.0, 4200.0, 4800.0, 14400.0}));
    EXPECT_EQ(sc.log_auto[4].text, "ouverture manuelle de SA1 (isolement)");
    EXPECT_EQ(sc.t_auto[3], 4800.0);
    // The crew's operations do not enter the final state: SA1 still counts as closed and T as
    // open.
    EXPECT_EQ(g.closed_names(sc.final_closed), (std::vector<std::string>{"BB", "SA1", "SB1", "disjoncteur du poste"}));

    // Later crew than automatic phase: the crew entry carries the end of the remote phase.
    FlisrParams early;
    // A crew due at 10 s would precede the remote operations, which end at 50.1 s. Its entry is
    // moved to that time, so the log stays in order.
    early.t_crew = 10.0;
    const Scenario quick = simulate_fault(two_arms(), std::nullopt, LA1, early);
    EXPECT_EQ(quick.log_auto[5].t, 0.1 + 20.0 + 30.0);
    EXPECT_TRUE(quick.log_auto[5].text.starts_with("équipe sur place"));
}

TEST(FaultSimulation, TransientFaults) {
    FlisrParams p;
    p.fault_kind = "transient";
    const DistGrid g = two_arms();
    const Scenario sc = simulate_fault(g, std::nullopt, LA1, p);
    EXPECT_EQ(texts(sc.log_auto), (std::vector<std::string>{"défaut fugitif sur tronçon LA1, zone {A0, A1}",
                                                             "déclenchement de BA : 20 clients, 200 kW coupés",
                                                             "réenclenchement de BA réussi : coupure brève"}));
    EXPECT_EQ(sc.log_manual, sc.log_auto);
    // The reclosing succeeds 1 s after the trip, so zones 2 and 3 are both out for 1.1 s, and the
    // manual sequence is the same.
    EXPECT_EQ(times(sc.log_auto), (std::vector<double>{0.0, 0.1, 0.1 + 1.0}));
    EXPECT_EQ(sc.t_auto, (std::vector<double>{0, 0, 0.1 + 1.0, 0.1 + 1.0, 0, 0}));
    EXPECT_EQ(sc.t_manual, sc.t_auto);
    EXPECT_EQ(sc.final_closed, g.normal_closed());
    ASSERT_TRUE(sc.check_final);
    EXPECT_TRUE(sc.check_final->ok);
    // The reclosing is logged but is not listed as an operation: ops holds the opening of BA
    // alone.
    EXPECT_EQ(sc.ops.size(), 1u);

    // With reclosing turned off, a breaker stays open after a transient fault and the sequence
    // runs on to the repair. Only the first text still calls the fault transient.
    p.reclose = false;
    const Scenario breaker = simulate_fault(g, std::nullopt, LA1, p);
    EXPECT_EQ(breaker.log_auto.front().text, "défaut fugitif sur tronçon LA1, zone {A0, A1}");
    EXPECT_EQ(breaker.log_auto.back().text, "réparation terminée : {A0, A1} réalimentée");

    DistGrid with_recloser = two_arms();
    // A recloser recloses whatever the reclose parameter says, hence the short log of three
    // entries.
    with_recloser.edges[1].switch_->kind = "recloser";
    EXPECT_EQ(simulate_fault(with_recloser, std::nullopt, LA1, p).log_auto.size(), 3u);

    FlisrParams other;
    // Any kind other than the ones known must not fail: this unknown word is treated as a
    // permanent fault.
    other.fault_kind = "fugitif";
    EXPECT_EQ(simulate_fault(g, std::nullopt, LA1, other).log_auto.front().text,
              "défaut permanent sur tronçon LA1, zone {A0, A1}");
}

TEST(FaultSimulation, WithoutAutomationBothSequencesAreTheReference) {
    FlisrParams p;
    p.automation = false;
    const DistGrid g = two_arms();
    const Scenario sc = simulate_fault(g, std::nullopt, LA1, p);
    EXPECT_EQ(sc.log_auto, sc.log_manual);
    EXPECT_EQ(sc.t_auto, sc.t_manual);
    EXPECT_EQ(g.closed_names(sc.final_closed),
              (std::vector<std::string>{"BB", "SA1", "SB1", "disjoncteur du poste"}));
    // No remote phase took place, so there is no final configuration to judge, and BA is the only
    // switch that has moved.
    EXPECT_FALSE(sc.check_final);
    EXPECT_EQ(sc.ops.size(), 1u);
}

TEST(FaultSimulation, NearestProtectiveDeviceTrips) {
    DistGrid g = two_arms();
    // The path to A3 now crosses the breaker BA and then the recloser SA1. The one closest to the
    // fault trips, so zone 2 upstream keeps its supply and its outage time is 0.
    g.edges[3].switch_->kind = "recloser";  // SA1
    g.loads[1].customers = 2.5;             // the load at A3
    g.zones();
    const Scenario sc = simulate_fault(g, std::string("A3"), std::nullopt);
    EXPECT_EQ(sc.tripped, "SA1");
    EXPECT_EQ(sc.fault_label, "noeud A3");
    // The 2.5 customers appear as 2 in the text.
    EXPECT_EQ(sc.log_auto[1].text, "déclenchement de SA1 : 2 clients, 100 kW coupés");
    EXPECT_EQ(sc.t_auto[2], 0.0);
    EXPECT_EQ(sc.t_manual[2], 0.0);
    EXPECT_EQ(sc.t_manual[3], 14400.0);  // radial: the fault zone waits for the repair

    // Edge and node both given: the edge decides.
    const Scenario both = simulate_fault(two_arms(), std::string("B3"), LA1);
    EXPECT_EQ(both.fault_label, "tronçon LA1");
    EXPECT_EQ(both.tripped, "BA");
}

// SRC =K (breaker, manual)= P =R (recloser, manual)= Q -L- Q2, and Q =M (manual)= P in parallel with R.
TEST(FaultSimulation, NoRemoteSwitchCanIsolate) {
    const DistGrid g("P", 20.0, {std::string(SRC), "P", "Q", "Q2"},
                     {device(std::string(SRC), "P", Switch{.name = "K", .kind = "breaker"}),
                      device("P", "Q", Switch{.name = "R", .kind = "recloser", .fpi = true}),
                      device("Q", "P", Switch{.name = "M"}), section("Q", "Q2", "L")},
                     {GLoad{.node = "Q2", .p_kw = 10.0, .q_kvar = 0.0}});
    // After R has tripped, M still joins P and Q. Neither M nor K is remote, so the automation has
    // nothing it can open to cut the fault off.
    const Scenario sc = simulate_fault(g, std::string("Q2"), std::nullopt);
    EXPECT_EQ(sc.tripped, "R");
    ASSERT_GE(sc.log_auto.size(), 5u);
    EXPECT_EQ(sc.log_auto[3].text, "aucun organe télécommandé ne permet d'isoler le défaut");
    // The refusal is dated at the end of the location, since no remote operation takes up time,
    // and the next entry is the arrival of the crew.
    EXPECT_EQ(sc.log_auto[3].t, 0.1 + 20.0);
    EXPECT_EQ(sc.log_auto[4].t, 3600.0);
    EXPECT_EQ(sc.ops.size(), 1u);
}

TEST(FaultSimulation, RefusedFaults) {
    std::vector<GEdge> edges;
    DistGrid base = two_arms();
    // The inserted breaker is dropped because the constructor below adds it again. The indices are
    // then 0 for the breaker, 1 to 9 for the two arms, 10 for OZ, 11 for N3-N4 and 12 for SN.
    edges.assign(base.edges.begin() + 1, base.edges.end());
    edges.push_back(device("B3", "Z", Switch{.name = "OZ", .closed = false}));
    edges.push_back(section("N3", "N4"));
    edges.push_back(device("B3", "N3", Switch{.name = "SN"}));
    std::vector<std::string> nodes(base.nodes.begin() + 1, base.nodes.end());
    for (const char* n : {"Z", "N3", "N4"}) nodes.push_back(n);
    const DistGrid g("P", 20.0, nodes, edges, base.loads);

    // A section without a name is labelled by its two ends.
    EXPECT_EQ(simulate_fault(g, std::nullopt, 11).fault_label, "tronçon N3-N4");
    expectError<FlisrError>([&] { (void)simulate_fault(g, std::nullopt, 0); },
                            "défaut sur un organe de coupure : placer le défaut sur un tronçon ou un noeud");
    // Z is declared but lies behind the open switch OZ. That is a different error from an unknown
    // node, which gives a KeyError.
    expectError<core::ValueError>([&] { (void)simulate_fault(g, std::string("Z"), std::nullopt); },
                                  "le défaut est placé dans une partie non alimentée du réseau");
    // SRC is supplied, but no breaker or recloser lies between the source and itself, so nothing
    // could trip.
    expectError<FlisrError>([&] { (void)simulate_fault(g, std::string(SRC), std::nullopt); },
                            "aucun organe de protection fermé en amont du défaut");
    expectError<core::KeyError>([&] { (void)simulate_fault(g, std::string("nowhere"), std::nullopt); },
                                "'nowhere'");
    expectError<core::KeyError>([&] { (void)simulate_fault(g, std::nullopt, 99); }, "99");
    // A negative index is refused and not counted from the end of the edge list.
    expectError<core::KeyError>([&] { (void)simulate_fault(g, std::nullopt, -1); }, "-1");
    expectError<core::KeyError>([&] { (void)simulate_fault(g, std::nullopt, std::nullopt); }, "None");
}

}  // namespace
}  // namespace tarvolt::der::flisr
