/*
 * Turns weather values into electrical power with closed-form laws that keep no state between
 * calls. Each law is written once for a single value, and its table overload calls that scalar
 * form for each element, so the two cannot drift apart. A wind speed measured low down goes
 * through the shear law first, and its result is what the turbine law expects as hub-height speed.
 */
#include "der/production.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "der/interpolation.hpp"

namespace tarvolt::der {

namespace {

// The smaller of a and b, NaN when either is NaN, as an element-wise minimum gives it.
double nanMin(double a, double b) {
    // std::min alone would return a when b is NaN, because the comparison is false, and an
    // undefined limit would vanish.
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
    return std::min(a, b);
}

}  // namespace

double pv_power(double g_poa, double t_amb, double p_stc_kw, const PvOptions& options) {
    // At 1000 W/m2 and 25 degrees the default cell reaches 25 + 25/800·1000 = 56.25 degrees. The
    // temperature factor is then 1 − 0.004·31.25 = 0.875, and a 100 kW array gives
    // 100·0.875·0.9·0.97 = 76.4 kW AC.
    const double tc = t_amb + (options.noct - 20.0) / 800.0 * g_poa;
    const double pdc = p_stc_kw * g_poa / 1000.0 * (1.0 + options.gamma * (tc - 25.0)) * (1.0 - options.system_losses);
    double pac = core::nanMax(pdc * options.inverter_eff, 0.0);
    if (options.inverter_kva) pac = nanMin(pac, *options.inverter_kva);
    return pac;
}

Eigen::ArrayXXd pv_power(const Eigen::ArrayXXd& g_poa, const Eigen::ArrayXXd& t_amb, double p_stc_kw,
                         const PvOptions& options) {
    // The loop below pairs elements by storage index alone, so a 1 x 24 table against a 24 x 1 one
    // would pass unnoticed without this check.
    if (g_poa.rows() != t_amb.rows() || g_poa.cols() != t_amb.cols()) {
        throw core::ValueError(fmt::format("pv_power : irradiance {}x{} et température {}x{} de formes différentes",
                                           g_poa.rows(), g_poa.cols(), t_amb.rows(), t_amb.cols()));
    }
    Eigen::ArrayXXd out(g_poa.rows(), g_poa.cols());
    for (Eigen::Index k = 0; k < g_poa.size(); ++k) {
        out.data()[k] = pv_power(g_poa.data()[k], t_amb.data()[k], p_stc_kw, options);
    }
    return out;
}

double wind_power(double v_hub, double p_rated_kw, const WindOptions& options) {
    if (options.curve.empty()) throw core::ValueError("wind_power : courbe de puissance vide");
    // Wind power goes with density times speed cubed, hence the cube root. Correcting the speed
    // rather than the power keeps the rated plateau at 1.0: thin air only reaches it at a higher
    // wind.
    const double v = v_hub * std::pow(options.rho / 1.225, 1.0 / 3.0);
    const double p = interpolate(v, options.curve, options.curve.front().second, 0.0) * p_rated_kw;
    return p * (1.0 - options.losses);
}

Eigen::ArrayXXd wind_power(const Eigen::ArrayXXd& v_hub, double p_rated_kw, const WindOptions& options) {
    // Checked here as well because an empty speed table never enters the scalar law, and an empty
    // curve would go unreported.
    if (options.curve.empty()) throw core::ValueError("wind_power : courbe de puissance vide");
    Eigen::ArrayXXd out(v_hub.rows(), v_hub.cols());
    for (Eigen::Index k = 0; k < v_hub.size(); ++k) out.data()[k] = wind_power(v_hub.data()[k], p_rated_kw, options);
    return out;
}

// Both heights must lie above the roughness length z0, and h_ref = z0 would divide by zero. With 5
// m/s at 10 m and z0 = 0.03, a hub at 80 m sees 5·7.889/5.809 = 6.79 m/s.
double shear(double v_ref, double h_ref, double h_hub, double z0) {
    return v_ref * std::log(h_hub / z0) / std::log(h_ref / z0);
}

Eigen::ArrayXXd shear(const Eigen::ArrayXXd& v_ref, double h_ref, double h_hub, double z0) {
    Eigen::ArrayXXd out(v_ref.rows(), v_ref.cols());
    for (Eigen::Index k = 0; k < v_ref.size(); ++k) out.data()[k] = shear(v_ref.data()[k], h_ref, h_hub, z0);
    return out;
}

}  // namespace tarvolt::der
