/*
 * Checks the generated daily profiles of irradiance, load, temperature and wind, then the typical
 * days assembled from them. A daily profile is one row of 24 columns, and column h stands for the
 * middle of the hour, h + 0.5. That convention explains the pairs of equal columns around a peak
 * or a trough. The typical days stack such rows, one for each of twelve days, with weights that
 * add up to a year.
 */
#include "der/profiles.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace tarvolt::der {
namespace {

TEST(Profiles, ClearSkyDay) {
    const Eigen::ArrayXXd g = clear_sky_ghi();
    ASSERT_EQ(g.size(), 24);
    for (int h = 0; h < 6; ++h) {
        EXPECT_EQ(g(0, h), 0.0);
        // 23 - h mirrors h about noon, so the loop covers hours 0 to 5 and 18 to 23.
        EXPECT_EQ(g(0, 23 - h), 0.0);
    }
    for (int h = 6; h < 12; ++h) EXPECT_NEAR(g(0, h), g(0, 23 - h), 1e-9);  // symmetric about noon
    // Stated to two decimals.
    EXPECT_NEAR(g(0, 6), 119.85, 0.005);
    EXPECT_NEAR(g(0, 11), 921.74, 0.005);
    EXPECT_NEAR(g(0, 12), 921.74, 0.005);
    // The declination of day 80 is about -0.40 degree.
    EXPECT_NEAR(23.45 * std::sin(2.0 * std::numbers::pi * (284.0 + 80.0) / 365.0), -0.40, 0.005);
    // Column 11 is the instant 11.5, the middle of its hour. Noon then falls between columns 11
    // and 12, which is why those two are equal.
    EXPECT_EQ(clear_sky_ghi_at(11.5), g(0, 11));
    Eigen::ArrayXXd hours(2, 2);
    // The stream fills row by row, so at(0, 1) below is noon.
    hours << 0, 12, 6, 18;
    const Eigen::ArrayXXd at = clear_sky_ghi(hours, {.kt = 1.0});
    ASSERT_EQ(at.rows(), 2);
    EXPECT_EQ(at(0, 0), 0.0);
    EXPECT_GT(at(0, 1), 1300.0);
}

TEST(Profiles, ResidentialLoad) {
    const Eigen::ArrayXXd evening = residential_load();
    EXPECT_EQ(evening(0, 19), 1.0);
    EXPECT_EQ(evening(0, 0), 0.45);
    const Eigen::ArrayXXd noon = residential_load(2.0, false);
    const double start[] = {1.2, 1.3, 1.2, 1.1, 1.1, 1.2};
    for (int h = 0; h < 6; ++h) EXPECT_DOUBLE_EQ(noon(0, h), start[h]);
    Eigen::Index peak = 0;
    noon.row(0).maxCoeff(&peak);
    EXPECT_EQ(peak, 13);
    EXPECT_EQ(noon(0, 13), 2.0);
}

TEST(Profiles, TemperatureAndWindWaves) {
    const Eigen::ArrayXXd t = ambient_temperature();
    // The wave peaks at 15 h, between columns 14 (14.5 h) and 15 (15.5 h): 27 + 5 cos(π/24) =
    // 31.957. The trough, twelve hours away, gives 27 - 4.957 = 22.043.
    EXPECT_NEAR(t(0, 14), 31.957, 5e-4);
    EXPECT_NEAR(t(0, 15), 31.957, 5e-4);
    EXPECT_NEAR(t(0, 2), 22.043, 5e-4);
    EXPECT_NEAR(t(0, 3), 22.043, 5e-4);
    EXPECT_NEAR(t.maxCoeff(), t(0, 14), 1e-12);
    const Eigen::ArrayXXd w = wind_speed_day(1.0, 1.5);
    // The amplitude exceeds the mean, so the wave goes negative at night and is cut to exactly
    // zero: column 5 would be 1 + 1.5 cos(2π x 9.5/24), about -0.19.
    for (int h = 0; h < 6; ++h) EXPECT_EQ(w(0, h), 0.0);
    EXPECT_NEAR(w(0, 14), 1.0 + 1.5 * std::cos(2.0 * std::numbers::pi * -0.5 / 24.0), 1e-12);
}

TEST(Profiles, TypicalDays) {
    const TypicalDays days = typical_days();
    EXPECT_EQ(days.ghi.rows(), 12);
    EXPECT_EQ(days.ghi.cols(), 24);
    EXPECT_EQ(days.temp.rows(), 12);
    EXPECT_EQ(days.wind.cols(), 24);
    EXPECT_EQ(days.weights.sum(), 365.0);
    // Daily irradiation stated to three decimals of kWh/m2.
    EXPECT_NEAR(days.ghi.row(0).sum() / 1000.0, 5.074, 5e-4);
    EXPECT_NEAR(days.ghi.row(4).sum() / 1000.0, 7.205, 5e-4);
    // Exact equality holds because the row must come from the same daily function with the same
    // mean and amplitude.
    EXPECT_TRUE((days.temp.row(0) == ambient_temperature(22.0, 4.0).row(0)).all());
    EXPECT_TRUE((days.wind.row(6) == wind_speed_day(4.2, 1.2).row(0)).all());

    Eigen::ArrayXXd measured(12, 24);
    measured.setConstant(100.0);
    // Measured irradiance replaces the computed one as it is; the temperatures keep their
    // defaults.
    const TypicalDays given = typical_days(measured);
    EXPECT_TRUE((given.ghi == measured).all());
    EXPECT_TRUE((given.temp == days.temp).all());
}

}  // namespace
}  // namespace tarvolt::der
