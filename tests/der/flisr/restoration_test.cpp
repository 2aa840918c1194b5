#include "der/flisr/restoration.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "der/flisr/flisr_grids.hpp"

namespace tarvolt::der::flisr {
namespace {

using testing::device;
using testing::remote_fpi;
using testing::section;
using testing::two_arms;

const Operable all = [](const Switch&) { return true; };

struct Phase {
    std::vector<double> restore_t;
    std::vector<LogEntry> log;
    std::vector<SwitchOp> ops;
};

Phase waiting(const DistGrid& g) { return {std::vector<double>(g.n_zones(), -1.0), {}, {}}; }

NodeMarks everything(const DistGrid& g) { return g.energized(g.normal_closed()); }

// A zone Z behind Sa with two more zones behind Sb and Sc, switches listed out of name order:
//   SRC =breaker= P =Sa= Z ; Z =Sc= Y ; Z =Sb= X
TEST(Restoration, IsolationOpensBoundariesInNameOrder) {
    const DistGrid g("P", 20.0, {"P", "Z", "X", "Y"},
                     {device("Z", "Y", Switch{.name = "Sc"}), device("P", "Z", Switch{.name = "Sa"}),
                      device("Z", "X", Switch{.name = "Sb"})});
    const FlisrParams p;
    Restorer r(g, p, everything(g));
    ClosedSet closed = g.normal_closed();
    Phase ph = waiting(g);
    const double t = r.run(closed, {g.zone("Z")}, all, 20.0, 15.0, ph.restore_t, ph.log, ph.ops, "manuelle");
    EXPECT_EQ(t, 65.0);
    EXPECT_EQ(ph.ops, (std::vector<SwitchOp>{{35.0, "Sa", "ouverture"}, {50.0, "Sb", "ouverture"},
                                             {65.0, "Sc", "ouverture"}}));
    EXPECT_EQ(ph.log[0].text, "ouverture manuelle de Sa (isolement)");
    // Nothing could be restored: X and Y are only reachable through the isolated zone.
    EXPECT_EQ(ph.restore_t, std::vector<double>(g.n_zones(), -1.0));
    EXPECT_EQ(g.closed_names(closed), (std::vector<std::string>{"disjoncteur du poste"}));

    // With no zone to isolate and nothing open, nothing happens and the start time comes back.
    ClosedSet normal = g.normal_closed();
    Phase idle = waiting(g);
    EXPECT_EQ(r.run(normal, {}, all, 7.0, 15.0, idle.restore_t, idle.log, idle.ops, "manuelle"), 7.0);
    EXPECT_TRUE(idle.log.empty());
}

// The tie T (30 A) feeds a de-energised chain C1 =S1= M =S2= C2 at its middle, 600 kW at each node: the
// whole chain (52 A) and two nodes (35 A) overload the tie, M alone (17 A) does not.
DistGrid chain(double ampacity) {
    std::vector<GEdge> edges{device("P", "M", Switch{.name = "T", .closed = false}, ampacity),
                             device("C1", "M", Switch{.name = "S1"}), device("M", "C2", Switch{.name = "S2"})};
    std::vector<GLoad> loads{{.node = "M", .p_kw = 600.0, .q_kvar = 0.0, .customers = 10.0},
                             {.node = "C1", .p_kw = 600.0, .q_kvar = 0.0, .customers = 5.0},
                             {.node = "C2", .p_kw = 600.0, .q_kvar = 0.0, .customers = 5.0}};
    return DistGrid("P", 20.0, {"P", "M", "C1", "C2"}, std::move(edges), std::move(loads));
}

TEST(Restoration, PartialTransferOpensTheBlockBoundariesFirst) {
    const DistGrid g = chain(30.0);
    const FlisrParams p;
    Restorer r(g, p, everything(g));
    ClosedSet closed = g.normal_closed();
    Phase ph = waiting(g);
    ph.restore_t[g.zone("P")] = 0.0;
    const double t = r.run(closed, {}, all, 100.0, 15.0, ph.restore_t, ph.log, ph.ops, "manuelle");
    EXPECT_EQ(t, 145.0);
    EXPECT_EQ(ph.ops, (std::vector<SwitchOp>{{115.0, "S1", "ouverture"}, {130.0, "S2", "ouverture"},
                                             {145.0, "T", "fermeture"}}));
    ASSERT_EQ(ph.log.size(), 3u);
    EXPECT_EQ(ph.log[0].text, "ouverture manuelle de S1 (report partiel)");
    const Check c = r.check(closed);
    ASSERT_TRUE(c.ok);
    EXPECT_NEAR(c.loading, 100.0 * 600.0 / (std::sqrt(3.0) * 20.0) / 30.0, 0.5);  // drop of a few 0.1 %
    EXPECT_EQ(ph.log[2].text, fmt::format("fermeture manuelle de T : 10 clients, 600 kW réalimentés (Vmin {:.3f} pu, "
                                          "charge max {:.0f} %)",
                                          c.v_min, c.loading));
    EXPECT_EQ(ph.restore_t[g.zone("M")], 145.0);
    EXPECT_LT(ph.restore_t[g.zone("C1")], 0.0);
    EXPECT_LT(ph.restore_t[g.zone("C2")], 0.0);
    EXPECT_EQ(ph.restore_t[g.zone("P")], 0.0);  // a zone restored before keeps its time

    // When the tie carries everything the whole chain is transferred in one closing.
    const DistGrid strong = chain(100.0);
    Restorer rs(strong, p, everything(strong));
    ClosedSet cs = strong.normal_closed();
    Phase whole = waiting(strong);
    EXPECT_EQ(rs.run(cs, {}, all, 0.0, 15.0, whole.restore_t, whole.log, whole.ops, "télécommandée"), 15.0);
    EXPECT_EQ(whole.ops, (std::vector<SwitchOp>{{15.0, "T", "fermeture"}}));
    EXPECT_TRUE(whole.log[0].text.starts_with("fermeture télécommandée de T : 20 clients, 1800 kW réalimentés"));
}

// The chain again with a 40 A tie: M with either neighbour passes (35 A), all three do not (52 A). Growth
// tries the blocks in the order of their numbers, given by the names of their nodes, so the neighbour whose
// name sorts first is taken and the switch towards the other is opened.
TEST(Restoration, GrowthTakesBlocksInNameOrder) {
    struct Case {
        std::string left;  // name of the node behind S1
        std::string opened;
    };
    for (const Case& c : {Case{"C1", "S2"}, Case{"D1", "S1"}}) {
        SCOPED_TRACE(c.left);
        std::vector<GEdge> edges{device("P", "M", Switch{.name = "T", .closed = false}, 40.0),
                                 device(c.left, "M", Switch{.name = "S1"}), device("M", "C2", Switch{.name = "S2"})};
        std::vector<GLoad> loads{{.node = "M", .p_kw = 600.0, .q_kvar = 0.0, .customers = 10.0},
                                 {.node = c.left, .p_kw = 600.0, .q_kvar = 0.0, .customers = 5.0},
                                 {.node = "C2", .p_kw = 600.0, .q_kvar = 0.0, .customers = 5.0}};
        const DistGrid g("P", 20.0, {"P", "M", c.left, "C2"}, std::move(edges), std::move(loads));
        const FlisrParams p;
        Restorer r(g, p, everything(g));
        ClosedSet closed = g.normal_closed();
        Phase ph = waiting(g);
        ph.restore_t[g.zone("M")] = 5.0;  // restored earlier: keeps its time
        (void)r.run(closed, {}, all, 100.0, 15.0, ph.restore_t, ph.log, ph.ops, "manuelle");
        ASSERT_GE(ph.ops.size(), 2u);
        EXPECT_EQ(ph.ops[0], (SwitchOp{115.0, c.opened, "ouverture"}));
        EXPECT_EQ(ph.ops[1], (SwitchOp{130.0, "T", "fermeture"}));
        EXPECT_TRUE(ph.log[1].text.starts_with("fermeture manuelle de T : 15 clients, 1200 kW"));
        EXPECT_EQ(ph.restore_t[g.zone("M")], 5.0);
        const std::string taken = c.opened == "S2" ? c.left : "C2";
        EXPECT_EQ(ph.restore_t[g.zone(taken)], 130.0);
    }
}

TEST(Restoration, ASingleBlockThatFailsIsPassedOver) {
    // S1 and S2 may not be operated: the chain is one block and the failing full transfer is all there is.
    const DistGrid g = chain(30.0);
    const FlisrParams p;
    Restorer r(g, p, everything(g));
    ClosedSet closed = g.normal_closed();
    Phase ph = waiting(g);
    const Operable only_tie = [](const Switch& s) { return s.name == "T"; };
    EXPECT_EQ(r.run(closed, {}, only_tie, 0.0, 15.0, ph.restore_t, ph.log, ph.ops, "manuelle"), 0.0);
    EXPECT_TRUE(ph.ops.empty());
    EXPECT_EQ(closed, g.normal_closed());
}

// Two open switches from the energised P to parts behind them, in edge order E1 then E2.
DistGrid rivals(double c1, double p1, double c2, double p2, std::string_view kind1 = "switch") {
    std::vector<GEdge> edges{device("P", "N1", Switch{.name = "E1", .kind = std::string(kind1), .closed = false}),
                             device("P", "N2", Switch{.name = "E2", .closed = false})};
    std::vector<GLoad> loads{{.node = "N1", .p_kw = p1, .q_kvar = 0.0, .customers = c1},
                             {.node = "N2", .p_kw = p2, .q_kvar = 0.0, .customers = c2}};
    return DistGrid("P", 20.0, {"P", "N1", "N2"}, std::move(edges), std::move(loads));
}

TEST(Restoration, TheBestGainIsClosedFirst) {
    struct Case {
        std::string name;
        double c1, p1, c2, p2;
        std::vector<std::string> order;
    };
    const std::vector<Case> cases{
        {"equal gains: the earlier switch", 5, 50, 5, 50, {"E1", "E2"}},
        {"more customers beat more kW", 4, 500, 5, 50, {"E2", "E1"}},
        {"equal customers: more kW", 5, 40, 5, 50, {"E2", "E1"}},
        {"zero customers with kW is still applied", 0, 30, 0, 0, {"E1"}},
        {"nothing to gain ends the passes", 0, 0, 0, 0, {}},
    };
    const FlisrParams p;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DistGrid g = rivals(c.c1, c.p1, c.c2, c.p2);
        Restorer r(g, p, everything(g));
        ClosedSet closed = g.normal_closed();
        Phase ph = waiting(g);
        (void)r.run(closed, {}, all, 0.0, 1.0, ph.restore_t, ph.log, ph.ops, "manuelle");
        std::vector<std::string> order;
        for (const SwitchOp& op : ph.ops) order.push_back(op.name);
        EXPECT_EQ(order, c.order);
    }
}

TEST(Restoration, ReclosingAProtectiveDeviceAndRefusedBoundaries) {
    const FlisrParams p;
    const DistGrid g = rivals(2.5, 10, 0, 0, "recloser");
    Restorer r(g, p, everything(g));
    ClosedSet closed = g.normal_closed();
    Phase ph = waiting(g);
    (void)r.run(closed, {}, all, 0.0, 1.0, ph.restore_t, ph.log, ph.ops, "télécommandée");
    ASSERT_EQ(ph.log.size(), 1u);
    EXPECT_TRUE(ph.log[0].text.starts_with("refermeture télécommandée de E1 : 2 clients, 10 kW réalimentés"));
    EXPECT_EQ(ph.ops[0].action, "fermeture");

    // An isolated zone whose boundary may not be opened keeps every candidate behind it out.
    const DistGrid two = two_arms();
    Restorer r2(two, p, everything(two));
    ClosedSet after_trip = two.closed_set({"disjoncteur du poste", "BB", "SA1", "SB1"});
    Phase ph2 = waiting(two);
    const Operable not_sa1 = [](const Switch& s) { return s.name != "SA1"; };
    (void)r2.run(after_trip, {2}, not_sa1, 0.0, 1.0, ph2.restore_t, ph2.log, ph2.ops, "manuelle");
    EXPECT_TRUE(ph2.ops.empty());
    EXPECT_LT(ph2.restore_t[3], 0.0);
    // With SA1 operable it opens, and the tie brings zone 3 back; zone 2 never gets a time.
    ClosedSet again = two.closed_set({"disjoncteur du poste", "BB", "SA1", "SB1"});
    Phase ph3 = waiting(two);
    (void)r2.run(again, {2}, all, 0.0, 1.0, ph3.restore_t, ph3.log, ph3.ops, "manuelle");
    EXPECT_EQ(ph3.ops, (std::vector<SwitchOp>{{1.0, "SA1", "ouverture"}, {2.0, "T", "fermeture"}}));
    EXPECT_EQ(ph3.restore_t[3], 2.0);
    EXPECT_LT(ph3.restore_t[2], 0.0);
}

TEST(Restoration, DerFilterOfTheChecks) {
    // 1500 kW at the far end of a weak line: only with the PV connected is the voltage within 0.92 pu.
    DER pv = DER::create({.bus = "N1", .s_kva = 2000.0, .p_kw = 1500.0});
    const DistGrid g("P", 20.0, {"P", "N1"}, {section("P", "N1", "L", 0.0, {20.0, 20.0})},
                     {GLoad{.node = "N1", .p_kw = 1500.0, .q_kvar = 0.0}}, {pv});
    NodeMarks none;
    none.clear(g.n_nodes());
    FlisrParams p;
    const Restorer filtered(g, p, none);
    EXPECT_FALSE(filtered.check(g.normal_closed()).ok);
    p.reconnect_der = true;
    const Restorer reconnecting(g, p, none);
    EXPECT_TRUE(reconnecting.check(g.normal_closed()).ok);
}

}  // namespace
}  // namespace tarvolt::der::flisr
