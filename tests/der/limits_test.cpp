#include "der/limits.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarvolt::der {
namespace {

TEST(WithinCircle, FirstComponentHasPriorityAndTheSecondTakesTheRoomLeft) {
    struct Case {
        std::string name;
        double first, second, limit;
        double kept_first, kept_second;
    };
    // 0.6 beside a limit of 1 leaves 0.8: the 3-4-5 triangle.
    const Case cases[] = {
        {"inside the circle: untouched", 0.3, -0.2, 1.0, 0.3, -0.2},
        {"second cut to the room left", 0.6, 0.9, 1.0, 0.6, 0.8},
        {"negative components keep their sign", -0.6, -0.9, 1.0, -0.6, -0.8},
        {"first beyond the limit takes it all", 1.5, 0.3, 1.0, 1.0, 0.0},
        {"first below minus the limit", -4.0, -0.5, 2.0, -2.0, 0.0},
        {"no rating: nothing", 0.4, 0.4, 0.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [first, second] = within_circle(c.first, c.second, c.limit);
        // The room is a square root of a difference of squares: a rounding or two.
        EXPECT_DOUBLE_EQ(first, c.kept_first);
        EXPECT_DOUBLE_EQ(second, c.kept_second);
    }
}

}  // namespace
}  // namespace tarvolt::der
