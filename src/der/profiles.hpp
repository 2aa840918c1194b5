#pragma once
// Synthetic daily profiles: clear-sky global horizontal irradiance, a residential load shape, daily
// temperature and wind-speed waves, and twelve monthly typical days weighted by their day counts. Hours are
// solar time; unless given, a profile is taken at the 24 hour centres 0.5, 1.5, ..., 23.5 and is a 1 x 24 row.
// Units: W/m2, kW, degrees Celsius, m/s, degrees of latitude (north positive).

#include <array>
#include <optional>

#include <Eigen/Core>

namespace tarvolt::der {

inline constexpr std::array<int, 12> DAYS_IN_MONTH{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The hour centres 0.5 ... 23.5 as a 1 x 24 row.
[[nodiscard]] Eigen::ArrayXXd hour_centres();

struct ClearSky {
    double lat_deg = 14.7;
    double day_of_year = 80.0;  // may be fractional
    double kt = 0.7;            // clearness index
};

[[nodiscard]] double clear_sky_ghi_at(double hour, const ClearSky& sky = {});
[[nodiscard]] Eigen::ArrayXXd clear_sky_ghi(const Eigen::ArrayXXd& hours, const ClearSky& sky = {});
[[nodiscard]] Eigen::ArrayXXd clear_sky_ghi(const ClearSky& sky = {});

// Peak at hour 19; without the evening peak the shape is rotated left by 6 hours (peak at 13).
[[nodiscard]] Eigen::ArrayXXd residential_load(double peak_kw = 1.0, bool evening_peak = true);

// Warmest at 15:00.
[[nodiscard]] double ambient_temperature_at(double hour, double t_mean, double amplitude);
[[nodiscard]] Eigen::ArrayXXd ambient_temperature(const Eigen::ArrayXXd& hours, double t_mean = 27.0,
                                                  double amplitude = 5.0);
[[nodiscard]] Eigen::ArrayXXd ambient_temperature(double t_mean = 27.0, double amplitude = 5.0);

// Strongest at 15:00, never negative.
[[nodiscard]] double wind_speed_day_at(double hour, double v_mean, double amplitude);
[[nodiscard]] Eigen::ArrayXXd wind_speed_day(const Eigen::ArrayXXd& hours, double v_mean = 6.0,
                                             double amplitude = 1.5);
[[nodiscard]] Eigen::ArrayXXd wind_speed_day(double v_mean = 6.0, double amplitude = 1.5);

struct TypicalDays {
    Eigen::ArrayXXd ghi;   // 12 x 24, W/m2
    Eigen::ArrayXXd temp;  // 12 x 24, degrees C
    Eigen::ArrayXXd wind;  // 12 x 24, m/s
    Eigen::ArrayXd weights;  // day count of each month
};

// A table given is returned as it is; a missing one is synthesised month by month.
[[nodiscard]] TypicalDays typical_days(const std::optional<Eigen::ArrayXXd>& ghi = std::nullopt,
                                       const std::optional<Eigen::ArrayXXd>& temp = std::nullopt,
                                       const std::optional<Eigen::ArrayXXd>& wind = std::nullopt,
                                       double lat_deg = 14.7);

}  // namespace tarvolt::der
