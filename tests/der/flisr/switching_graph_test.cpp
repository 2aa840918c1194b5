/*
 * Checks DistGrid, which turns nodes, edges and loads into a switchable network. Construction puts
 * a breaker in front of the source bus unless a protective device already stands there, then
 * groups nodes into zones joined by edges without a switch. Queries about supply take a ClosedSet,
 * made from names by closed_set() or from the normal states by normal_closed(), and follow plain
 * sections plus the switches in that set. Expected edge numbers therefore count the inserted
 * breaker as edge 0, which shifts the listed edges up by one.
 */
#include "der/flisr/switching_graph.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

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

// Returns a sorted set, so the reach checks compare membership and do not depend on the order in
// which nodes were visited.
std::set<std::string> names(const DistGrid& g, const NodeMarks& marks) {
    std::set<std::string> out;
    for (const int i : marks.members()) out.insert(g.nodes[i]);
    return out;
}

// Keeps the order given by zone_nodes(), unlike names() above, so the zone checks also fix the
// order of nodes within a zone.
std::vector<std::string> zone_names(const DistGrid& g, int z) {
    std::vector<std::string> out;
    for (const int i : g.zone_nodes(z)) out.push_back(g.nodes[i]);
    return out;
}

// SRC is already listed, but second: it must move to the front without being duplicated, while N1
// and N2 keep their relative order. The breaker has to come first in edges, in switches() and in
// the adjacency of both its ends, and L1 moves from index 0 to 1.
TEST(SwitchingGraph, InsertsTheSubstationBreakerAtTheFront) {
    const DistGrid g("N1", 20.0, {"N1", std::string(SRC), "N2"}, {section("N1", "N2", "L1")});
    EXPECT_EQ(g.nodes, (std::vector<std::string>{std::string(SRC), "N1", "N2"}));
    ASSERT_EQ(g.edges.size(), 2u);
    const GEdge& b = g.edges[0];
    EXPECT_EQ(b.a, SRC);
    EXPECT_EQ(b.b, "N1");
    EXPECT_EQ(b.z, std::complex<double>(Z_SWITCH, 0.0));
    EXPECT_EQ(b.ampacity, INF);
    EXPECT_EQ(b.name, "disjoncteur du poste");
    EXPECT_EQ(b.rate, 0.0);
    ASSERT_TRUE(b.switch_);
    EXPECT_EQ(b.switch_->kind, "breaker");
    EXPECT_TRUE(b.switch_->closed && b.switch_->remote && b.switch_->fpi);
    EXPECT_EQ(g.switches().front().name, "disjoncteur du poste");
    EXPECT_EQ(g.adj(g.node_index(SRC)).front(), 0);
    EXPECT_EQ(g.adj(g.node_index("N1")).front(), 0);
    EXPECT_EQ(g.edges[1].name, "L1");
}

// The recloser is given from N1 to SRC, so it must be recognised whichever end is the source. No
// breaker is then added and the node order stays as passed, with SRC second. A switch of the
// default kind does not count as protection and still gets the breaker in front of it.
TEST(SwitchingGraph, ProtectiveDeviceAtTheSourceReplacesTheInsertion) {
    const Switch recloser{.name = "R", .kind = "recloser"};
    const DistGrid own("N1", 20.0, {"N1", std::string(SRC)}, {device("N1", std::string(SRC), recloser)});
    EXPECT_EQ(own.nodes, (std::vector<std::string>{"N1", std::string(SRC)}));
    EXPECT_EQ(own.edges.size(), 1u);

    const Switch plain{.name = "S"};
    const DistGrid inserted("N1", 20.0, {std::string(SRC), "N1"}, {device(std::string(SRC), "N1", plain)});
    EXPECT_EQ(inserted.edges.size(), 2u);
    EXPECT_EQ(inserted.edges[0].name, "disjoncteur du poste");
}

// Zone numbers used here: 0 is the source, 1 is P, 2 and 3 are the A arm going outwards, 4 and 5
// the B arm.
TEST(SwitchingGraph, ZonesFollowSwitchEdgesOnly) {
    DistGrid g = two_arms();
    // 6 switch edges on a graph with one loop through the open tie: the tie bounds zones already apart.
    ASSERT_EQ(g.n_zones(), 6);
    EXPECT_EQ(zone_names(g, 0), (std::vector<std::string>{std::string(SRC)}));
    EXPECT_EQ(zone_names(g, 1), (std::vector<std::string>{"P"}));
    EXPECT_EQ(zone_names(g, 2), (std::vector<std::string>{"A0", "A1"}));
    EXPECT_EQ(zone_names(g, 5), (std::vector<std::string>{"B2", "B3"}));
    EXPECT_EQ(g.zone_customers(), (std::vector<double>{0, 0, 10, 10, 10, 10}));
    EXPECT_EQ(g.zone_p(), (std::vector<double>{0, 0, 100, 100, 100, 100}));
    EXPECT_EQ(g.zone("A3"), 3);

    // Loads are edited in place, so zones() must be called again before the totals are read. It
    // has to rebuild them from zero: zone 2 becomes 2 x 100 + 5 = 205 kW, where adding to the old
    // total would give 305.
    for (GLoad& l : g.loads) l.p_kw *= 2.0;
    g.loads.push_back({.node = "A1", .p_kw = 5.0, .q_kvar = 0.0, .customers = 2.5});
    g.zones();
    EXPECT_EQ(g.n_zones(), 6);
    EXPECT_EQ(g.zone_p(), (std::vector<double>{0, 0, 205, 200, 200, 200}));
    EXPECT_EQ(g.zone_customers()[2], 12.5);
    EXPECT_EQ(zone_names(g, 3), (std::vector<std::string>{"A2", "A3"}));
}

// The plain section joins N1 and N2 whatever the state of S, so a switch edge marks a zone
// boundary only if no switch-free path links its two ends.
TEST(SwitchingGraph, SwitchBesideAPlainPathDividesNothing) {
    const DistGrid g("N1", 20.0, {"N1", "N2"}, {section("N1", "N2"), device("N1", "N2", Switch{.name = "S"})});
    EXPECT_EQ(g.n_zones(), 2);  // SRC, and N1 with N2
    EXPECT_EQ(g.zone("N1"), g.zone("N2"));
}

// Edges are numbered 0 breaker, 1 the closed S, 2 the section, 3 the open S. The single entry S
// holds the second position in switches() but points to edge 3, whose state decides the normal
// configuration.
TEST(SwitchingGraph, DuplicateSwitchNamesKeepFirstPlaceAndLastEdge) {
    const DistGrid g("N1", 20.0, {"N1", "N2", "N3"},
                     {device("N1", "N2", Switch{.name = "S", .closed = true}), section("N2", "N3"),
                      device("N1", "N3", Switch{.name = "S", .closed = false})});
    ASSERT_EQ(g.switches().size(), 2u);
    EXPECT_EQ(g.switches()[1].name, "S");
    EXPECT_EQ(g.switches()[1].edge, 3);
    // The kept edge is the normally open one, so S is not normally closed.
    EXPECT_EQ(g.closed_names(g.normal_closed()), (std::vector<std::string>{"disjoncteur du poste"}));
}

TEST(SwitchingGraph, UnknownNamesAreLookupFailures) {
    expectError<core::KeyError>([] { (void)DistGrid("N1", 20.0, {"N1"}, {section("N1", "X")}); }, "'X'");
    expectError<core::KeyError>([] { (void)DistGrid("N9", 20.0, {"N1"}, {}); }, "'N9'");
    expectError<core::KeyError>(
        [] { (void)DistGrid("N1", 20.0, {"N1"}, {}, {GLoad{.node = "Q", .p_kw = 1, .q_kvar = 0}}); }, "'Q'");
    const DistGrid g = two_arms();
    // The zones of this grid run from 0 to 5, so 6 is the first number out of range.
    expectError<core::KeyError>([&g] { (void)g.zone_label(6); }, "'6'");
    expectError<core::KeyError>([&g] { (void)g.reach("nowhere", g.normal_closed()); }, "'nowhere'");
}

// Names starting with "~" are left out of labels. A zone with no other names is described by its
// sections instead: at most three, so M4 is dropped without an ellipsis. Node names are limited to
// four, and only a fifth, as in the N5 zone, adds the ellipsis. The source zone has no section to
// name and gives empty braces.
TEST(SwitchingGraph, ZoneLabels) {
    std::vector<GEdge> edges{section("N1", "N2"), section("N2", "N3"), section("N3", "N4"),
                             device("N4", "~v1", Switch{.name = "S"}), section("~v1", "~v2", "L1"),
                             section("~v2", "~v3", "L2"), device("N1", "~w1", Switch{.name = "S2"}),
                             section("~w1", "~w2", "M1"), section("~w2", "~w3", "M2"), section("~w3", "~w4", "M3"),
                             section("~w4", "~w5", "M4"), device("N4", "N5", Switch{.name = "S3"}),
                             section("N5", "N6"), section("N6", "N7"), section("N7", "N8"), section("N8", "N9")};
    const DistGrid g("N1", 20.0, {"N1", "N2", "N3", "N4", "~v1", "~v2", "~v3", "~w1", "~w2", "~w3", "~w4", "~w5",
                                  "N5", "N6", "N7", "N8", "N9"},
                     std::move(edges));
    struct Case {
        std::string node;
        std::string label;
    };
    for (const Case& c : {Case{std::string(SRC), "{}"}, Case{"N1", "{N1, N2, N3, N4}"}, Case{"~v1", "{L1, L2}"},
                          Case{"~w1", "{M1, M2, M3}"}, Case{"N5", "{N5, N6, N7, N8\u2026}"}}) {
        SCOPED_TRACE(c.node);
        EXPECT_EQ(g.zone_label(g.zone(c.node)), c.label);
    }
}

TEST(SwitchingGraph, EnergisedReachAndNormalConfiguration) {
    const DistGrid g = two_arms();
    // An unknown name is ignored rather than refused, which leaves every switch open, the breaker
    // included.
    const ClosedSet none = g.closed_set({"not a switch"});
    EXPECT_EQ(names(g, g.energized(none)), (std::set<std::string>{std::string(SRC)}));
    // reach() starts from any node, energised or not. With all switches open it still crosses the
    // plain section from A2 to A3; closing SA1 then adds A0 and A1, and the open BA and T stop it
    // at both ends.
    EXPECT_EQ(names(g, g.reach("A2", none)), (std::set<std::string>{"A2", "A3"}));
    EXPECT_EQ(names(g, g.reach("A3", g.closed_set({"SA1"}))), (std::set<std::string>{"A0", "A1", "A2", "A3"}));

    const ClosedSet normal = g.normal_closed();
    // The names come back sorted by character code, so capitals precede the lower-case breaker
    // name.
    EXPECT_EQ(g.closed_names(normal),
              (std::vector<std::string>{"BA", "BB", "SA1", "SB1", "disjoncteur du poste"}));
    EXPECT_EQ(g.energized(normal).members().size(), g.nodes.size());
    std::vector<std::string> with_junk = g.closed_names(normal);
    with_junk.push_back("zzz");
    EXPECT_EQ(g.closed_set(with_junk), normal);

    // Without the substation breaker nothing beyond SRC is energised and no path exists.
    const ClosedSet no_breaker = g.closed_set({"BA", "BB", "SA1", "SB1", "T"});
    EXPECT_EQ(names(g, g.energized(no_breaker)), (std::set<std::string>{std::string(SRC)}));
    // An empty path has three causes: the node is cut off, it is the source itself, or its name is
    // unknown. Unlike reach(), path_to() does not throw for an unknown name, so a caller cannot
    // tell these cases apart from the result.
    EXPECT_TRUE(g.path_to("A3", no_breaker).empty());
    EXPECT_TRUE(g.path_to(std::string(SRC), normal).empty());
    EXPECT_TRUE(g.path_to("unknown", normal).empty());
}

TEST(SwitchingGraph, PathsAreChainsOfPassableEdgesFromTheSource) {
    const DistGrid g = two_arms();
    const ClosedSet normal = g.normal_closed();
    EXPECT_EQ(g.path_to("A3", normal), (std::vector<int>{0, 1, 2, 3, 4}));
    // With the tie closed and SA1 open, A2 is fed the long way round through the B arm.
    const ClosedSet via_tie = g.closed_set({"disjoncteur du poste", "BA", "BB", "SB1", "T"});
    const std::vector<int> path = g.path_to("A2", via_tie);
    // Edge 9 is the tie between B3 and A3, and edge 4 is then crossed from A3 back to A2, against
    // the direction used in the path above.
    EXPECT_EQ(path, (std::vector<int>{0, 5, 6, 7, 8, 9, 4}));
    int at = g.src();
    for (const int k : path) {
        EXPECT_TRUE(g.passable(k, via_tie));
        // ASSERT rather than EXPECT, because other_end() is meaningful only when the current node
        // is one of the two ends of the edge.
        ASSERT_TRUE(g.edge_a(k) == at || g.edge_b(k) == at);
        at = g.other_end(k, at);
    }
    EXPECT_EQ(g.nodes[at], "A2");
    // A meshed configuration: the shortest path wins.
    const ClosedSet meshed = g.closed_set({"disjoncteur du poste", "BA", "BB", "SA1", "SB1", "T"});
    // B3 is five edges away through its own arm and six through the A arm and the tie (0, 1, 2, 3,
    // 4, 9).
    EXPECT_EQ(g.path_to("B3", meshed), (std::vector<int>{0, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace tarvolt::der::flisr
