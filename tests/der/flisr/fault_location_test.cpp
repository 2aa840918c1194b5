#include "der/flisr/fault_location.hpp"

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

// The two-arm grid with a side branch A1 =SX= X0 -LX- X1 behind a closed switch without indicator, and
// optionally without the indicators of BA and SA1.
DistGrid with_side_branch(bool indicators) {
    DistGrid base = two_arms();
    std::vector<GEdge> edges(base.edges.begin() + 1, base.edges.end());  // without the inserted breaker
    for (GEdge& e : edges)
        if (e.switch_ && (e.name == "BA" || e.name == "SA1")) e.switch_->fpi = indicators;
    edges.push_back(device("A1", "X0", Switch{.name = "SX"}));
    edges.push_back(section("X0", "X1", "LX"));
    std::vector<std::string> nodes(base.nodes.begin() + 1, base.nodes.end());
    nodes.push_back("X0");
    nodes.push_back("X1");
    return DistGrid("P", 20.0, nodes, edges, base.loads);
}

TEST(FaultLocation, RegionAndLitIndicators) {
    const DistGrid g = with_side_branch(true);
    const DistGrid dark = with_side_branch(false);
    const int zx = g.zone("X0");
    struct Case {
        std::string name;
        const DistGrid* grid;
        std::string node;
        int trip_idx;
        std::vector<std::string> lit;
        std::vector<int> region;
    };
    const std::vector<Case> cases{
        // BA trips and lights; SA1 stays dark and bounds the region; the side branch has no indicator.
        {"fault in A1, BA trips", &g, "A1", 1, {"BA"}, {2, zx}},
        // The breaker carries an indicator but lies before the tripping position: never listed.
        {"fault in A3 beyond the lit SA1", &g, "A3", 1, {"BA", "SA1"}, {3}},
        {"last lit indicator is the final path edge", &g, "A2", 1, {"BA", "SA1"}, {3}},
        // No indicator from the trip on: the region grows from just downstream of BA across SA1, not the tie.
        {"no indicators", &dark, "A3", 1, {}, {2, 3, zx}},
        // The lit indicator of BB, dark here, keeps the other arm out.
        {"the breaker trips and lights", &dark, "A1", 0, {"disjoncteur du poste"}, {1, 2, 3, zx}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClosedSet closed = c.grid->normal_closed();
        const std::vector<int> path = c.grid->path_to(c.node, closed);
        const Location loc = loc_region(*c.grid, closed, path, c.grid->zone(c.node), c.trip_idx);
        EXPECT_EQ(loc.lit, c.lit);
        EXPECT_EQ(loc.region, c.region);
    }
    const ClosedSet closed = g.normal_closed();
    const std::vector<int> path = g.path_to("A1", closed);
    expectError<core::KeyError>([&] { (void)loc_region(g, closed, path, 2, 3); }, "3");
    expectError<core::KeyError>([&] { (void)loc_region(g, closed, {}, 2, 0); }, "0");
}

TEST(FaultLocation, ClosureAcrossSwitchesThatCannotBeOperated) {
    const DistGrid g = with_side_branch(true);
    const ClosedSet closed = g.normal_closed();
    const int zx = g.zone("X0");
    const Operable all = [](const Switch&) { return true; };
    const Operable none = [](const Switch&) { return false; };
    const Operable remote = [](const Switch& s) { return s.remote; };
    EXPECT_EQ(closure(g, {3}, closed, all), (std::vector<int>{3}));
    EXPECT_EQ(closure(g, {}, closed, none), (std::vector<int>{}));
    // SX is not remote: the side branch joins zone 2. The open tie T is never crossed.
    EXPECT_EQ(closure(g, {2}, closed, remote), (std::vector<int>{2, zx}));
    EXPECT_EQ(closure(g, {3}, closed, none), (std::vector<int>{0, 1, 2, 3, 4, 5, zx}));
    const ClosedSet no_ba = g.closed_set({"disjoncteur du poste", "SA1", "SX"});
    EXPECT_EQ(closure(g, {3}, no_ba, none), (std::vector<int>{2, 3, zx}));
    expectError<core::KeyError>([&] { (void)closure(g, {99}, closed, all); }, "'99'");
}

}  // namespace
}  // namespace tarvolt::der::flisr
