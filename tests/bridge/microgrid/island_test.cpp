/*
 * Resolves a microgrid coupling point by name and checks what opening it cuts off. A name goes
 * through coupling_name and match_series, find_line turns it into a series group and a line index,
 * island takes a line index and returns the buses separated from the upstream grid, and f_island
 * reduces the device frequencies of a run to one curve. Networks are small enough to check by hand
 * and no simulation is run: run_with supplies made-up results. Refusals are expected by exception
 * type and by their French message.
 */
#include "bridge/microgrid/island.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/topology.hpp"
#include "core/errors.hpp"
#include "der/dynamics/grid.hpp"
#include "der/dynamics/grid_forming.hpp"
#include "der/dynamics/rnetwork.hpp"
#include "der/dynamics/simulator.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using der::dynamics::Device;
using der::dynamics::RNetwork;
using testing::expectError;

TEST(MicrogridCouplingName, NumbersAndBlanksAsTheRequestReaderLeavesThem) {
    struct Case {
        Value name;
        std::string text;
    };
    // Text loses a trailing ".0" only when digits alone stand before it: "12.0" becomes "12",
    // while "12.50", ".0" and "a1.0" stay as typed.
    for (const Case& c : {Case{Value(12.0), "12"}, Case{Value(7.0), "7"}, Case{Value(1e16), "1e+16"},
                          Case{Value(12.5), "12.5"}, Case{Value("  DJ1 \t"), "DJ1"}, Case{Value("12.0"), "12"},
                          Case{Value("12.50"), "12.50"}, Case{Value(".0"), ".0"}, Case{Value("a1.0"), "a1.0"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(coupling_name(c.name), c.text);
    }
}

TEST(MicrogridCouplingName, WhichSeriesElementANameDesignates) {
    // A name matches a whole label, the part before " - ", or either side of a "+". A mere prefix
    // such as "DJ" or "L" does not match, nor does "poste", which follows the dash.
    const std::vector<std::string> names{"L0", "DJ1 - poste", "A+B", "12", "A"};
    struct Case {
        std::string name;
        std::optional<std::size_t> hit;
    };
    for (const Case& c : {Case{"DJ1", 1}, Case{"DJ1 - poste", 1}, Case{"DJ", std::nullopt}, Case{"A", 2},
                          Case{"B", 2}, Case{"A+B", 2}, Case{"12", 3}, Case{"L", std::nullopt},
                          Case{"poste", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(match_series(names, c.name), c.hit);  // "A" matches position 2 before 4: the first one wins
    }
}

TEST(MicrogridCouplingName, FindsTheLineOfTheTopology) {
    const auto feeder = testing::twoBusFeeder();
    const Topology topo(*feeder.net);
    ASSERT_EQ(topo.series().size(), 1u);
    const std::vector<int> line_of{3};
    const LineOf hit = find_line(topo, line_of, Value(" Z "));
    EXPECT_EQ(hit.group, 0u);
    EXPECT_EQ(hit.line, 3);
    expectError<core::BridgeError>([&] { (void)find_line(topo, line_of, Value(" Y ")); },
                                   "point de couplage \"Y\" introuvable (organe de coupure ou élément série)");
}

// Buses 0 (grid) ─L0─ 1 ─L1 (pcc)─ 2 ─L2─ 3,  bus 4 unconnected,  and L3 2─0 out of service unless asked.
struct Radial {
    RNetwork rn{5};
    std::vector<std::unique_ptr<Device>> devs;
    explicit Radial(bool parallel_path = false, bool grid = true) {
        rn.add_line(0, 1, 0.01, 0.1);
        rn.add_line(1, 2, 0.01, 0.1);
        rn.add_line(2, 3, 0.01, 0.1);
        rn.add_line(2, 0, 0.01, 0.1);
        rn.lines[3].in_service = parallel_path;
        if (grid) devs.push_back(std::make_unique<der::dynamics::Grid>(0));
        devs.push_back(std::make_unique<der::dynamics::GridForming>(3, 1.0));
    }
};

TEST(MicrogridIsland, BusesCutOffFromTheGrid) {
    const Radial r;
    // Bus 4 joins no line at all: it is cut off too, and the coupling line has an end in the island.
    EXPECT_EQ(island(r.rn, r.devs, 1), (std::vector<int>{2, 3, 4}));
    // With L2 open, bus 2 is still fed through 0, 1 and 2, so it leaves the island.
    EXPECT_EQ(island(r.rn, r.devs, 2), (std::vector<int>{3, 4}));
}

TEST(MicrogridIsland, RefusesWhatSeparatesNothing) {
    const std::string nothing = "l'ouverture du point de couplage ne sépare pas d'îlot du réseau amont";
    {
        // L3 feeds buses 2 and 3 straight from bus 0 once L1 is open.
        const Radial r(/*parallel_path=*/true);
        expectError<core::BridgeError>([&] { (void)island(r.rn, r.devs, 1); }, nothing);
    }
    {
        // Only the isolated bus 4 is cut off, and the coupling line lies wholly on the grid side.
        RNetwork rn(5);
        rn.add_line(0, 1, 0.01, 0.1);
        rn.add_line(1, 2, 0.01, 0.1);
        rn.add_line(0, 2, 0.01, 0.1);
        rn.add_line(2, 3, 0.01, 0.1);
        std::vector<std::unique_ptr<Device>> devs;
        devs.push_back(std::make_unique<der::dynamics::Grid>(0));
        expectError<core::BridgeError>([&] { (void)island(rn, devs, 1); }, nothing);
    }
    {
        // Each bus has its own grid, so opening the only line leaves neither of them islanded.
        RNetwork rn(2);
        rn.add_line(0, 1, 0.01, 0.1);
        std::vector<std::unique_ptr<Device>> devs;
        devs.push_back(std::make_unique<der::dynamics::Grid>(0));
        devs.push_back(std::make_unique<der::dynamics::Grid>(1));
        expectError<core::BridgeError>([&] { (void)island(rn, devs, 0); }, nothing);
    }
    const Radial no_grid(false, /*grid=*/false);
    expectError<core::BridgeError>(
        [&] { (void)island(no_grid.rn, no_grid.devs, 1); },
        "banc d'essai : le bus balancier doit être le réseau amont (modèle dynamique « grid »)");
}

der::dynamics::RunResult run_with(std::vector<double> t,
                                  std::vector<std::pair<std::string, std::vector<double>>> f_series) {
    // Each device gets its numbers under both P and f; the bus voltages stay default constructed.
    der::dynamics::RunResult out;
    out.t = std::move(t);
    for (auto& [name, f] : f_series) out.devices.push_back({name, {{"P", f}, {"f", f}}});
    return out;
}

TEST(MicrogridIsland, FrequencyIsTheRatingWeightedMean) {
    const auto out = run_with({0.0, 1.0}, {{"GF1", {1.0, 1.0}}, {"GF3", {0.98, 1.0}}, {"PV", {0.9, 0.9}}});
    // PV must not count while forming sources have series: with its 5 MVA the first mean would be
    // 50 × 8.44 / 9, about 46.9 instead of 49.25.
    const IslandSources forming{.forming = {{"GF1", 1.0}, {"GF3", 3.0}}, .following = {{"PV", 5.0}}};
    const auto f = f_island(forming, 50.0, out);
    ASSERT_TRUE(f.has_value());
    EXPECT_NEAR((*f)[0], 49.25, 1e-12);  // 50 × (1 × 1.0 + 3 × 0.98) / 4, by hand; rounding of a few ulps
    EXPECT_NEAR((*f)[1], 50.0, 1e-12);

    // With no forming source the following units decide: 60 × 0.9 = 54. Counting the rating of
    // "absent" would give 60 × 4.5 / 6 = 45.
    const IslandSources following{.forming = {}, .following = {{"PV", 5.0}, {"absent", 1.0}}};
    const auto g = f_island(following, 60.0, out);
    ASSERT_TRUE(g.has_value());
    EXPECT_NEAR((*g)[0], 54.0, 1e-12);  // the unit without a series takes no part, nor its rating

    // Forming sources without a series: no fallback to the following units.
    const IslandSources silent{.forming = {{"absent", 1.0}}, .following = {{"PV", 5.0}}};
    EXPECT_FALSE(f_island(silent, 50.0, out).has_value());
    EXPECT_FALSE(f_island(IslandSources{}, 50.0, out).has_value());
}

}  // namespace
}  // namespace tarvolt::bridge
