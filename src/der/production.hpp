#pragma once
// Production laws of generating units: AC power of a PV array from plane-of-array irradiance and ambient
// temperature, electrical power of a wind turbine from hub-height wind speed through a density-corrected power
// curve, and the logarithmic wind shear between two heights. Each law exists for one value and element by
// element over a table (24 hours, or 12 typical days x 24 hours).
// Units: W/m2, degrees Celsius, kW, kVA, m/s, m, kg/m3.

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace tarvolt::der {

// Generic wind-turbine curve (speed m/s, power pu of rating): cut-in 3 m/s, rated from 12 to 25 m/s, a steep
// cut-out over the last 0.01 m/s.
inline constexpr std::array<std::pair<double, double>, 13> GENERIC_CURVE{{
    {0.0, 0.0}, {3.0, 0.0}, {4.0, 0.03}, {5.0, 0.08}, {6.0, 0.16}, {7.0, 0.26}, {8.0, 0.39}, {9.0, 0.55},
    {10.0, 0.72}, {11.0, 0.88}, {12.0, 1.0}, {25.0, 1.0}, {25.01, 0.0}}};

struct PvOptions {
    double gamma = -0.004;  // power temperature coefficient, 1/degree C
    double noct = 45.0;     // nominal operating cell temperature, degrees C
    double system_losses = 0.1;
    double inverter_eff = 0.97;
    std::optional<double> inverter_kva;  // limit of the active power when given
};

struct WindOptions {
    std::vector<std::pair<double, double>> curve{GENERIC_CURVE.begin(), GENERIC_CURVE.end()};  // increasing speeds
    double rho = 1.225;  // air density, kg/m3
    double losses = 0.06;
};

[[nodiscard]] double pv_power(double g_poa, double t_amb, double p_stc_kw, const PvOptions& options = {});
// Element by element; ValueError when the two tables differ in shape.
[[nodiscard]] Eigen::ArrayXXd pv_power(const Eigen::ArrayXXd& g_poa, const Eigen::ArrayXXd& t_amb, double p_stc_kw,
                                       const PvOptions& options = {});

// 0 beyond the last speed of the curve; ValueError for an empty curve.
[[nodiscard]] double wind_power(double v_hub, double p_rated_kw, const WindOptions& options = {});
[[nodiscard]] Eigen::ArrayXXd wind_power(const Eigen::ArrayXXd& v_hub, double p_rated_kw,
                                         const WindOptions& options = {});

[[nodiscard]] double shear(double v_ref, double h_ref, double h_hub, double z0 = 0.03);
[[nodiscard]] Eigen::ArrayXXd shear(const Eigen::ArrayXXd& v_ref, double h_ref, double h_hub, double z0 = 0.03);

}  // namespace tarvolt::der
