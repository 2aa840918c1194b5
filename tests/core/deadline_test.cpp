#include "core/deadline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "core/errors.hpp"

namespace tarvolt::core {
namespace {

const std::string NO_TIME_LEFT = "durée maximale de calcul presque atteinte : plus de temps pour l'optimisation ; "
                                 "réduisez la taille de l'étude (durée simulée, nombre de pas, profils)";

// The bounds below leave minutes of slack either way, so a slow or loaded machine cannot change the outcome.
TEST(CalculationDeadline, SetForItsScopeThenRestored) {
    EXPECT_FALSE(remaining_seconds().has_value());
    {
        const CalculationDeadline outer(600.0);
        ASSERT_TRUE(remaining_seconds().has_value());
        EXPECT_GT(*remaining_seconds(), 300.0);
        EXPECT_LE(*remaining_seconds(), 600.0);
        {
            // Farther than the enclosing deadline: the enclosing one still holds.
            const CalculationDeadline later(6000.0);
            EXPECT_LE(*remaining_seconds(), 600.0);
        }
        {
            const CalculationDeadline sooner(60.0);
            EXPECT_LE(*remaining_seconds(), 60.0);
        }
        EXPECT_GT(*remaining_seconds(), 300.0);
    }
    EXPECT_FALSE(remaining_seconds().has_value());
}

TEST(CalculationDeadline, ExtremeLimits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const double passed : {0.0, -5.0, nan, -inf}) {
        SCOPED_TRACE(passed);
        const CalculationDeadline deadline(passed);
        ASSERT_TRUE(remaining_seconds().has_value());
        EXPECT_LE(*remaining_seconds(), 0.0);
    }
    for (const double none : {1e12, inf}) {
        SCOPED_TRACE(none);
        const CalculationDeadline deadline(none);
        EXPECT_FALSE(remaining_seconds().has_value());
    }
}

TEST(CalculationDeadline, BelongsToItsThreadOnly) {
    const CalculationDeadline mine(600.0);
    std::optional<double> seen_there = 0.0;
    std::optional<double> set_there;
    std::thread other([&] {
        seen_there = remaining_seconds();
        const CalculationDeadline theirs(0.0);
        set_there = remaining_seconds();
    });
    other.join();
    EXPECT_FALSE(seen_there.has_value());
    ASSERT_TRUE(set_there.has_value());
    EXPECT_LE(*set_there, 0.0);
    // The other thread's passed deadline did not reach this one.
    EXPECT_GT(*remaining_seconds(), 300.0);
}

TEST(SolverTimeLimit, SmallerOfOwnLimitAndRemainingLessMargin) {
    struct Case {
        double own;
        std::optional<double> remaining;
        std::optional<double> limit;
    };
    const Case cases[] = {
        {120.0, std::nullopt, 120.0},  // no deadline: the solver's own limit
        {300.0, std::nullopt, 300.0},
        {120.0, 40.0, 38.0},    // 2 s margin (5 % would be 2 s too)
        {120.0, 30.0, 28.0},    // 2 s margin, more than 5 %
        {120.0, 100.0, 95.0},   // 5 % margin, more than 2 s
        {300.0, 1000.0, 300.0}, // 950 s left: the own limit is the smaller
        {10.0, 40.0, 10.0},
        {120.0, 2.5, 0.5},
        {120.0, 2.0, std::nullopt},  // nothing beyond the margin
        {120.0, 0.5, std::nullopt},
        {120.0, -3.0, std::nullopt},  // already passed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.own << " s, " << (c.remaining ? *c.remaining : -1e300) << " s left");
        const std::optional<double> got = solver_time_limit(c.own, c.remaining);
        ASSERT_EQ(got.has_value(), c.limit.has_value());
        if (c.limit) {
            EXPECT_DOUBLE_EQ(*got, *c.limit);
        }
    }
}

TEST(SolverTimeLimit, ThisThreadsDeadline) {
    EXPECT_EQ(solver_time_limit(120.0), 120.0);
    {
        const CalculationDeadline far(600.0);
        EXPECT_EQ(solver_time_limit(120.0), 120.0);
        const CalculationDeadline near(100.0);
        const double limit = solver_time_limit(120.0);
        EXPECT_LE(limit, 95.0);  // at most 100 s less 5 %
        EXPECT_GT(limit, 0.0);
    }
    for (const double seconds : {0.0, 1.0, 2.0}) {
        SCOPED_TRACE(seconds);
        const CalculationDeadline deadline(seconds);
        try {
            static_cast<void>(solver_time_limit(120.0));
            ADD_FAILURE() << "a limit was given with no time left";
        } catch (const CalcError& error) {
            EXPECT_EQ(std::string(error.what()), NO_TIME_LEFT);
        }
    }
}

}  // namespace
}  // namespace tarvolt::core
