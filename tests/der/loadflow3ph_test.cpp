#include "der/loadflow3ph.hpp"

#include <cmath>
#include <complex>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/test_feeders.hpp"

namespace tarvolt::der {
namespace {

using namespace std::complex_literals;

// 33-bus system, flat start at 1.0 pu: the published results are 202.67 kW of losses and 0.9131 pu at bus 18;
// the 8-digit values below are the fixed point of the sweep, which agree with them to the published digits.
TEST(Sweep, Ieee33MatchesPublishedResults) {
    const LoadFlowResult r = solve(ieee33());
    ASSERT_TRUE(r.converged);
    EXPECT_EQ(r.iterations, 8);
    // 1e-7 kW: the sweep is converged to 1e-8 pu, far below the eighth digit of the losses.
    EXPECT_NEAR(r.losses().real(), 202.67712603, 1e-7);
    EXPECT_NEAR(r.losses().imag(), 135.14097069, 1e-7);
    EXPECT_NEAR(std::round(r.losses().real() * 100.0) / 100.0, 202.68, 1e-9);
    const VoltageExtreme low = r.v_min();
    EXPECT_NEAR(low.value, 0.91309048, 1e-8);
    EXPECT_EQ(low.bus, "18");
    EXPECT_EQ(low.phase, "a");
    EXPECT_NEAR(r.S_source.real(), 3917.677124, 1e-6);
    EXPECT_NEAR(r.S_source.imag(), 2435.140969, 1e-6);
    // Constant-power loads draw exactly their nominal power at any voltage.
    EXPECT_NEAR(r.S_load.real(), 3715.0, 1e-9);
    EXPECT_NEAR(r.S_load.imag(), 2300.0, 1e-9);
    // Balanced feeder: all three phases carry the same magnitude.
    for (Eigen::Index k = 0; k < r.v_pu.rows(); ++k) {
        EXPECT_NEAR(r.v_pu(k, 0), r.v_pu(k, 1), 1e-12);
        EXPECT_NEAR(r.v_pu(k, 0), r.v_pu(k, 2), 1e-12);
    }
}

}  // namespace
}  // namespace tarvolt::der
