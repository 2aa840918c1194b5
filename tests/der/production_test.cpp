/*
 * Checks the photovoltaic, wind turbine and wind shear formulas against operating points worked
 * out by hand. Each formula is tried on single numbers first, then on tables, where a cell must
 * give what the scalar call gives. Limits, missing data and refused inputs are covered beside the
 * normal points.
 */
#include "der/production.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/der_checks.hpp"

namespace tarvolt::der {
namespace {

TEST(PvPower, StatedOperatingPoints) {
    // Tc = 25 + 25/800 x 1000 = 56.25; 1 x (1 - 0.004 x 31.25) x 0.9 x 0.97 = 0.763875: products of short
    // decimals, exact to rounding.
    EXPECT_NEAR(pv_power(1000.0, 25.0, 1.0), 0.763875, 1e-12);
    EXPECT_NEAR(pv_power(800.0, 30.0, 10.0), 6.14592, 1e-12);
    // The uncapped output of the line above, 6.14592, exceeds the inverter rating and is cut to
    // exactly 6.
    EXPECT_EQ(pv_power(800.0, 30.0, 10.0, {.inverter_kva = 6.0}), 6.0);
    EXPECT_EQ(pv_power(0.0, 30.0, 10.0), 0.0);
    EXPECT_EQ(pv_power(-50.0, 30.0, 10.0), 0.0);
    EXPECT_TRUE(std::isnan(pv_power(std::numeric_limits<double>::quiet_NaN(), 30.0, 10.0)));
    // A missing irradiance must stay NaN through the inverter limit too; a minimum that picked the
    // rating would turn it into a plausible 6 kW.
    EXPECT_TRUE(std::isnan(pv_power(std::numeric_limits<double>::quiet_NaN(), 30.0, 10.0, {.inverter_kva = 6.0})));
}

TEST(PvPower, ElementWiseOverATable) {
    Eigen::ArrayXXd g(2, 3);
    g << 1000.0, 800.0, 0.0, -5.0, 1000.0, 800.0;
    Eigen::ArrayXXd t(2, 3);
    t << 25.0, 30.0, 20.0, 20.0, 25.0, 30.0;
    const Eigen::ArrayXXd p = pv_power(g, t, 10.0, {.inverter_kva = 6.0});
    ASSERT_EQ(p.rows(), 2);
    ASSERT_EQ(p.cols(), 3);
    // data() walks the arrays column by column, so k = 1 is row 1, column 0 (irradiance -5). All
    // three arrays share that layout, so k names the same cell in each.
    for (Eigen::Index k = 0; k < p.size(); ++k) {
        EXPECT_EQ(p.data()[k], pv_power(g.data()[k], t.data()[k], 10.0, {.inverter_kva = 6.0}));
    }
    // 3x2 and 2x3 both hold six values, so only a comparison of the shapes, not of the sizes,
    // catches this.
    testing::expectError<core::ValueError>([&] { (void)pv_power(g, Eigen::ArrayXXd::Zero(3, 2), 10.0); },
                                           "pv_power : irradiance 2x3 et température 3x2 de formes différentes");
}

TEST(WindPower, GenericCurve) {
    struct Case {
        double v;
        double p;
        double tol;  // the stated values are rounded to 0.01 kW or 0.1 kW
    };
    // Past 25 m/s the output falls to zero within 0.01 m/s: 25.005 is halfway down, 94 x 0.5 = 47,
    // and 25.01 is the foot of the ramp.
    for (const Case& c : {Case{10.0, 67.68, 1e-9}, Case{8.5, 44.18, 1e-9}, Case{12.0, 94.0, 1e-9},
                          Case{25.0, 94.0, 1e-9}, Case{25.005, 47.0, 0.05}, Case{26.0, 0.0, 0.0}, Case{2.0, 0.0, 0.0},
                          Case{-1.0, 0.0, 0.0}, Case{25.01, 0.0, 1e-9}}) {
        SCOPED_TRACE(c.v);
        EXPECT_NEAR(wind_power(c.v, 100.0), c.p, c.tol);
    }
    // Thinner air: equivalent speed 10 x (1/1.225)^(1/3) = 9.3459 m/s.
    EXPECT_NEAR(10.0 * std::cbrt(1.0 / 1.225), 9.3459, 5e-5);
    EXPECT_NEAR(wind_power(10.0, 100.0, {.rho = 1.0}), 57.23, 0.005);
}

TEST(WindPower, CustomCurveEndsAtZeroBeyondItsLastSpeedAndTables) {
    // With no losses the output is the curve value times the rating, so the comparisons can be
    // exact.
    const WindOptions flat{.curve = {{3.0, 0.5}, {10.0, 1.0}}, .losses = 0.0};
    // Below its first speed the curve holds its first value, 0.5 x 10 = 5, whereas beyond the last
    // speed it drops to zero.
    EXPECT_EQ(wind_power(2.0, 10.0, flat), 5.0);
    EXPECT_EQ(wind_power(10.0, 10.0, flat), 10.0);
    EXPECT_EQ(wind_power(10.5, 10.0, flat), 0.0);
    Eigen::ArrayXXd v(12, 24);
    v.setConstant(10.0);
    const Eigen::ArrayXXd p = wind_power(v, 100.0);
    ASSERT_EQ(p.rows(), 12);
    EXPECT_NEAR(p(11, 23), 67.68, 1e-9);
    testing::expectError<core::ValueError>([] { (void)wind_power(5.0, 10.0, {.curve = {}}); },
                                           "wind_power : courbe de puissance vide");
}

TEST(Shear, LogarithmicProfile) {
    EXPECT_NEAR(shear(5.0, 10.0, 80.0), 6.7898, 5e-5);
    // With equal heights the two logarithms cancel and the speed comes back unchanged.
    EXPECT_NEAR(shear(5.0, 10.0, 10.0), 5.0, 1e-15);
    Eigen::ArrayXXd v(1, 24);
    v.setConstant(5.0);
    EXPECT_NEAR(shear(v, 10.0, 80.0)(0, 23), 6.7898, 5e-5);
}

}  // namespace
}  // namespace tarvolt::der
