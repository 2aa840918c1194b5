/*
 * Checks the charging model of an electric fleet from the bottom up: first the steps in which
 * vehicles are plugged in, then the energy they can reach, then the power drawn when charging
 * starts on arrival. Horizons are cyclic, so a stay that runs past the last step continues at step
 * 0. The window lists and the two error cases come first because the later energy and power
 * figures rest on those step counts.
 */
#include "der/economics/ev_fleet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "der/economics/milp.hpp"

namespace tarvolt::der::economics {
namespace {

std::vector<int> range(int from, int to) {  // from..to inclusive
    std::vector<int> out;
    for (int k = from; k <= to; ++k) out.push_back(k);
    return out;
}

std::vector<int> join(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(EvWindows, DailyWindowsOnCyclicHorizons) {
    struct Case {
        const char* label;
        int T;
        double dt, arrival, departure;
        std::vector<std::vector<int>> windows;
    };
    // Halves go to the even step: a 12.5 h stay takes 12 steps, an arrival at 18.5 starts at 18
    // and one at 19.5 at 20. The stay is rounded as a length, so 19.5 to 8.5 is 13 steps, 20..23
    // then 0..8.
    const std::vector<Case> cases{
        {"default fleet, one day", 24, 1.0, 18, 7, {join(range(18, 23), range(0, 6))}},
        {"two days", 48, 1.0, 18, 7, {range(18, 30), join(range(42, 47), range(0, 6))}},
        {"quarter hours", 96, 0.25, 18, 7, {join(range(72, 95), range(0, 27))}},
        {"12.5 h rounds to 12 steps", 24, 1.0, 18, 6.5, {join(range(18, 23), range(0, 5))}},
        {"18.5 h starts at 18", 24, 1.0, 18.5, 7.5, {join(range(18, 23), range(0, 6))}},
        {"19.5 h starts at 20", 24, 1.0, 19.5, 8.5, {join(range(20, 23), range(0, 8))}},
        {"same hour: all day", 24, 1.0, 8, 8, {join(range(8, 23), range(0, 7))}},
        {"arrival before the first hour", 24, 1.0, -1, 5, {{23, 0, 1, 2, 3, 4}}},
        {"arrival after the horizon", 12, 1.0, 18, 7, {}},
        {"overlapping windows", 30, 1.0, 2, 22, {range(2, 21), join(range(26, 29), range(0, 15))}},
        {"no step", 0, 1.0, 18, 7, {}},
        {"a short stay still takes one step", 24, 1.0, 10, 10.2, {{10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The comparison is ordered: steps follow the stay in time, so a wrapped window lists
        // 18..23 before 0..6, and windows follow their arrivals.
        EXPECT_EQ(ev_windows(c.T, c.dt, c.arrival, c.departure), c.windows);
    }
}

TEST(EvWindows, StepLengthAndHoursMustBeNumbers) {
    for (const double dt : {0.0, -1.0, std::nan(""), INF}) {
        SCOPED_TRACE(dt);
        EXPECT_THROW((void)ev_windows(24, dt, 18, 7), core::ValueError);
    }
    try {
        (void)ev_windows(24, 0.0, 18, 7);
        ADD_FAILURE();
    } catch (const core::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "pas de temps dt_h nul, négatif ou non fini (0.0)");
    }
    EXPECT_THROW((void)ev_windows(24, 1.0, std::nan(""), 7), core::ValueError);
}

TEST(EvTargets, ChargersCapTheDepartureEnergy) {
    const EVFleet f{.name = "bus"};
    // The default fleet arrives with 150 kWh and wants 450 kWh; 13 is the window's number of
    // steps, 18 to 7 at one hour each.
    const auto [e0, e1] = ev_targets(f, 13, 1.0);
    EXPECT_DOUBLE_EQ(e0, 150.0);
    EXPECT_DOUBLE_EQ(e1, 450.0);  // the cap 150 + 10·7.4·0.92·13 = 1035.04 does not bind
    // Three steps store at most 3 · 68.08 = 204.24 kWh, less than the 300 kWh wanted, so the cap
    // sets the target.
    const auto capped = ev_targets(f, 3, 1.0);
    EXPECT_NEAR(capped.second, 150.0 + 204.24, 1e-12);
}

TEST(EvUncontrolled, FullPowerFromArrivalUntilTheTarget) {
    const EVFleet f{.name = "bus"};
    const std::vector<double> profile = ev_uncontrolled(f, 24, 1.0);
    // 74 kW stores 68.08 kWh a step; four steps leave 300 − 272.32 = 27.68 kWh, drawn as 27.68 / 0.92.
    for (int t = 0; t < 24; ++t) {
        SCOPED_TRACE(t);
        const double expected = (t >= 18 && t <= 21) ? 74.0 : (t == 22 ? 27.68 / 0.92 : 0.0);
        EXPECT_NEAR(profile[static_cast<std::size_t>(t)], expected, 1e-12);
    }
    // Energy is conserved: what is stored equals the target less the arrival energy.
    const double stored = std::accumulate(profile.begin(), profile.end(), 0.0) * f.eta;
    EXPECT_NEAR(stored, 300.0, 1e-9);

    // Twelve steps end before the arrival at 18, so there is no window and the profile stays at
    // zero.
    EXPECT_EQ(ev_uncontrolled(f, 12, 1.0), std::vector<double>(12, 0.0));
    // A fleet that arrives above its target draws nothing; the need does not turn into a negative
    // power.
    EXPECT_EQ(ev_uncontrolled(EVFleet{.name = "x", .soc_arr = 0.9, .soc_dep = 0.5}, 24, 1.0),
              std::vector<double>(24, 0.0));
    // With zero efficiency nothing can be stored, and the division by eta must not put an infinity
    // or NaN in the profile.
    EXPECT_EQ(ev_uncontrolled(EVFleet{.name = "x", .eta = 0.0}, 24, 1.0), std::vector<double>(24, 0.0));

    // Two windows sharing steps 2..15: an empty fleet needs 500 / 68.08 = 7.3 full steps, so the second window,
    // arriving at step 26, still charges at steps 2 and 3 of the next cycle while the first starts there.
    const EVFleet day{.name = "day", .arrival_h = 2, .departure_h = 22, .soc_arr = 0.0, .soc_dep = 1.0};
    const std::vector<double> both = ev_uncontrolled(day, 30, 1.0);
    const std::vector<double> firstOnly = ev_uncontrolled(day, 24, 1.0);
    // Both windows draw 74 kW at step 2, and the profile adds them up. With 24 steps there is a
    // single arrival, hence 74.
    EXPECT_NEAR(both[2], 148.0, 1e-12);
    EXPECT_NEAR(firstOnly[2], 74.0, 1e-12);
}

}  // namespace
}  // namespace tarvolt::der::economics
