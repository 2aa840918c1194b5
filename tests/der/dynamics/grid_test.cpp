/*
 * Exercises the grid equivalent as a voltage source behind an impedance, with the rotation of that
 * source as its single state. A load-flow voltage and power go through init, which fixes e0 and
 * th0; source then rebuilds the EMF from these, the state and the time. The rating test needs no
 * init because it reads only outputs.
 */
#include "der/dynamics/grid.hpp"

#include <array>
#include <complex>

#include <gtest/gtest.h>

namespace tarvolt::der::dynamics {
namespace {

using namespace std::complex_literals;

TEST(Grid, TheveninSourceFromTheLoadFlow) {
    // I = conj(S/V) = 0.5 − 0.1j; E = 1 + 0.1j·I = 1.01 + 0.05j.
    Grid grid(0, {.zth = 0.1i});
    // The state is the angle relative to th0, so it starts at zero even though the EMF leads the
    // bus.
    EXPECT_EQ(grid.init(1.0, {0.5, 0.1}), std::vector<double>{0.0});
    // Polar form of E: sqrt(1.01² + 0.05²) = 1.011237 and atan(0.05/1.01) = 0.049465 rad.
    EXPECT_NEAR(grid.e0, 1.011237, 1e-6);
    EXPECT_NEAR(grid.th0, 0.049465, 1e-6);
    const std::array<double, 1> x = {0.0};
    const Source s = grid.source(x, 0.0);
    EXPECT_NEAR(std::abs(s.e - (1.01 + 0.05i)), 0.0, 1e-15);
    EXPECT_EQ(s.z, 0.1i);
    EXPECT_EQ(grid.pf_type, PfType::Slack);

    // Without impedance it holds the load-flow voltage.
    Grid ideal(0);
    (void)ideal.init(std::polar(1.02, -0.3), {0.4, -0.2});
    EXPECT_DOUBLE_EQ(ideal.e0, 1.02);
    EXPECT_DOUBLE_EQ(ideal.th0, -0.3);
}

TEST(Grid, ProfilesOfVoltageAndFrequency) {
    struct Case { std::function<double(double)> v; std::function<double(double)> f; double scale; double freq; };
    // A null profile counts as a constant 1.0, so each row isolates one effect.
    const Case cases[] = {
        {nullptr, nullptr, 1.0, 1.0},
        {nullptr, [](double) { return 0.99; }, 1.0, 0.99},
        {[](double) { return 0.9; }, nullptr, 0.9, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " f " << c.freq);
        Grid grid(0, {.zth = 0.05i, .v_profile = c.v, .f_profile = c.f});
        (void)grid.init(1.0, 0.5);
        const std::array<double, 1> x = {0.0};
        std::array<double, 1> dx{};
        grid.deriv(x, 1.0, 0.5, 0.3, dx);
        EXPECT_NEAR(dx[0], grid.wb * (c.freq - 1.0), 1e-12);  // −0.01·wb ≈ −3.1416 rad/s at 50 Hz
        const Source s = grid.source(x, 0.3);
        // The voltage profile scales the magnitude alone; the angle stays at th0.
        EXPECT_NEAR(std::abs(s.e), c.scale * grid.e0, 1e-15);
        EXPECT_NEAR(std::arg(s.e), grid.th0, 1e-15);
        const Outputs out = grid.outputs(x, 1.0, 0.5, 0.3, false);
        // Must abort here on a mismatch, since out[3] is read next.
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[3].first, "f");
        EXPECT_EQ(out[3].second, c.freq);
    }
}

TEST(Grid, RatingScalesTheRecordedValues) {
    Grid grid(0);
    grid.sr = 100.0;  // 100 MVA on a 1 MVA network base
    const std::array<double, 1> x = {0.0};
    const Outputs out = grid.outputs(x, 1.0, {50.0, -20.0}, 0.0, false);
    EXPECT_DOUBLE_EQ(out[0].second, 0.5);
    // S = V·conj(I) turns the current's −20 into +20, then 20/100 = 0.2.
    EXPECT_DOUBLE_EQ(out[1].second, 0.2);
    EXPECT_DOUBLE_EQ(out[2].second, std::abs(std::complex<double>(50.0, -20.0)) / 100.0);
}

TEST(Grid, AngleStateTurnsTheSource) {
    Grid grid(0, {.f_profile = [](double) { return 1.01; }});
    (void)grid.init(1.0, 0.0);
    const std::array<double, 1> x = {0.25};
    // Zero power at 1 pu gives th0 = 0, leaving only the state in the angle.
    EXPECT_NEAR(std::arg(grid.source(x, 0.0).e), 0.25, 1e-15);
    std::array<double, 1> dx{};
    grid.deriv(x, 1.0, 0.0, 0.0, dx);
    EXPECT_NEAR(dx[0], std::numbers::pi, 1e-12);  // 0.01·wb at 50 Hz
}

}  // namespace
}  // namespace tarvolt::der::dynamics
