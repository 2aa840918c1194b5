/*
 * Builds synthetic daily curves from closed formulas and small fixed tables. Sun, temperature and
 * wind each have a law for one hour, a version mapping it over a table of hours, and a version
 * that feeds in the 24 hour centres. The typical-day builder sits on top: it calls the hour-centre
 * versions once per month with that month's parameters and stacks the rows into 12 x 24 tables.
 * Nothing is random or remembered, so equal arguments give equal profiles.
 */
#include "der/profiles.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/checked.hpp"

namespace tarvolt::der {

namespace {

constexpr double PI = std::numbers::pi;

// Indexed by hour of day. The largest entry is exactly 1.0, at index 19, which is what makes
// peak_kw the true maximum of the scaled profile.
constexpr std::array<double, 24> LOAD_SHAPE{0.45, 0.4,  0.38, 0.37, 0.38, 0.45, 0.6,  0.65, 0.6,  0.55, 0.55, 0.6,
                                            0.65, 0.62, 0.6,  0.62, 0.7,  0.82, 0.95, 1.0,  0.98, 0.88, 0.72, 0.55};
// Monthly means, January first, in the same order as DAYS_IN_MONTH; the month index m reads all of
// these tables.
constexpr std::array<double, 12> MONTH_TEMPERATURE{22, 21, 22, 22, 23, 26, 28, 28, 28, 28, 26, 24};
constexpr std::array<double, 12> MONTH_WIND{6.4, 6.7, 6.9, 6.6, 6.0, 5.0, 4.2, 3.8, 3.9, 4.3, 5.2, 6.0};

double radians(double degrees) { return degrees * PI / 180.0; }

// Applies law to each element and keeps the shape of the input. The walk follows storage order, so
// law must depend on the hour's value only, not on its position.
template <typename Law>
Eigen::ArrayXXd elementWise(const Eigen::ArrayXXd& hours, Law law) {
    Eigen::ArrayXXd out(hours.rows(), hours.cols());
    for (Eigen::Index k = 0; k < hours.size(); ++k) out.data()[k] = law(hours.data()[k]);
    return out;
}

}  // namespace

Eigen::ArrayXXd hour_centres() {
    Eigen::ArrayXXd hours(1, 24);
    for (int h = 0; h < 24; ++h) hours(0, h) = h + 0.5;
    return hours;
}

double clear_sky_ghi_at(double hour, const ClearSky& sky) {
    const double phi = radians(sky.lat_deg);
    const double n = sky.day_of_year;
    // Solar declination, between −23.45 and +23.45 degrees. Day 80 gives the sine of 364/365 of a
    // turn, about −0.4 degrees, close to the equinox.
    const double delta = radians(23.45) * std::sin(2.0 * PI * (284.0 + n) / 365.0);
    // The sun turns 15 degrees per hour from solar noon: 9:00 gives −45 degrees, 12:00 gives 0.
    const double omega = radians(15.0 * (hour - 12.0));
    const double cosZenith = std::sin(phi) * std::sin(delta) + std::cos(phi) * std::cos(delta) * std::cos(omega);
    // The cosine is negative while the sun is below the horizon; holding it at 0 makes night hours
    // dark instead of giving negative irradiance.
    const double g0 = 1367.0 * (1.0 + 0.033 * std::cos(2.0 * PI * n / 365.0)) * core::nanMax(cosZenith, 0.0);
    return sky.kt * g0;
}

Eigen::ArrayXXd clear_sky_ghi(const Eigen::ArrayXXd& hours, const ClearSky& sky) {
    return elementWise(hours, [&](double h) { return clear_sky_ghi_at(h, sky); });
}

Eigen::ArrayXXd clear_sky_ghi(const ClearSky& sky) { return clear_sky_ghi(hour_centres(), sky); }

Eigen::ArrayXXd residential_load(double peak_kw, bool evening_peak) {
    Eigen::ArrayXXd out(1, 24);
    for (std::size_t h = 0; h < 24; ++h) {
        // Reading 6 entries ahead moves the curve earlier: hour 13 takes entry 19, the peak, and
        // hour 18 wraps round to entry 0.
        const std::size_t from = evening_peak ? h : (h + 6) % 24;
        out(0, static_cast<Eigen::Index>(h)) = peak_kw * LOAD_SHAPE[from];
    }
    return out;
}

double ambient_temperature_at(double hour, double t_mean, double amplitude) {
    // Full swing is t_mean ± amplitude, at 15:00 and 3:00. Hour centres miss both extremes
    // slightly: with 27 and 5 the highest sample is 27 + 5·cos(7.5°) = 31.96, at 14.5 and 15.5.
    return t_mean + amplitude * std::cos(2.0 * PI * (hour - 15.0) / 24.0);
}

Eigen::ArrayXXd ambient_temperature(const Eigen::ArrayXXd& hours, double t_mean, double amplitude) {
    return elementWise(hours, [&](double h) { return ambient_temperature_at(h, t_mean, amplitude); });
}

Eigen::ArrayXXd ambient_temperature(double t_mean, double amplitude) {
    return ambient_temperature(hour_centres(), t_mean, amplitude);
}

double wind_speed_day_at(double hour, double v_mean, double amplitude) {
    // The floor acts when the amplitude exceeds the mean: 1.0 with 1.5 would give −0.5 at 3:00.
    // The day's average then lies above v_mean.
    return core::nanMax(v_mean + amplitude * std::cos(2.0 * PI * (hour - 15.0) / 24.0), 0.0);
}

Eigen::ArrayXXd wind_speed_day(const Eigen::ArrayXXd& hours, double v_mean, double amplitude) {
    return elementWise(hours, [&](double h) { return wind_speed_day_at(h, v_mean, amplitude); });
}

Eigen::ArrayXXd wind_speed_day(double v_mean, double amplitude) {
    return wind_speed_day(hour_centres(), v_mean, amplitude);
}

TypicalDays typical_days(const std::optional<Eigen::ArrayXXd>& ghi, const std::optional<Eigen::ArrayXXd>& temp,
                         const std::optional<Eigen::ArrayXXd>& wind, double lat_deg) {
    TypicalDays out;
    // rowOf must return a 1 x 24 row, which the hour-centre overloads do.
    const auto synthesise = [](auto rowOf) {
        Eigen::ArrayXXd table(12, 24);
        for (int m = 0; m < 12; ++m) table.row(m) = rowOf(m);
        return table;
    };
    out.ghi = ghi ? *ghi : synthesise([&](int m) {
        // Days run from 15 for January to 349.4 for December. The clearness index is 0.62 at both
        // ends of the year and rises to about 0.68 in June and July.
        return clear_sky_ghi(ClearSky{.lat_deg = lat_deg,
                                      .day_of_year = 15.0 + 30.4 * m,
                                      .kt = 0.62 + 0.06 * std::sin(PI * m / 11.0)});
    });
    out.temp = temp ? *temp : synthesise([](int m) {
        return ambient_temperature(MONTH_TEMPERATURE[static_cast<std::size_t>(m)], 4.0);
    });
    out.wind = wind ? *wind : synthesise([](int m) {
        return wind_speed_day(MONTH_WIND[static_cast<std::size_t>(m)], 1.2);
    });
    // The weights sum to 365 whichever tables were supplied, so a table passed in needs its rows
    // in month order, January first, to match them.
    out.weights.resize(12);
    for (int m = 0; m < 12; ++m) out.weights(m) = DAYS_IN_MONTH[static_cast<std::size_t>(m)];
    return out;
}

}  // namespace tarvolt::der
