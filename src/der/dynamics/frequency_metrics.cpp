/*
 * Reduces a sampled frequency trace to its extremes, steepest change and final deviation, and
 * separately solves the equal-area criterion in closed form. The two functions share no state.
 */
#include "der/dynamics/frequency_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"

namespace tarvolt::der::dynamics {

FrequencyMetrics frequency_metrics(std::span<const double> t, std::span<const double> f_pu, double f_nom,
                                   double t_event, double window) {
    if (t.empty() || t.size() != f_pu.size()) {
        throw core::ValueError(
            fmt::format("trace de fréquence invalide : {} instants pour {} valeurs", t.size(), f_pu.size()));
    }
    FrequencyMetrics m;
    const std::size_t n = t.size();
    bool any = false;
    double lo = 0.0;
    double hi = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        // Written as a negation so that a NaN time is skipped too.
        if (!(t[k] >= t_event)) continue;
        const double f = f_pu[k] * f_nom;
        lo = any ? std::min(lo, f) : f;
        hi = any ? std::max(hi, f) : f;
        any = true;
    }
    if (!any) {
        // Every sample precedes the event (an event after the end of the run): judge the whole trace.
        lo = hi = f_pu[0] * f_nom;
        for (std::size_t k = 0; k < n; ++k) {
            lo = std::min(lo, f_pu[k] * f_nom);
            hi = std::max(hi, f_pu[k] * f_nom);
        }
    }
    m.nadir_hz = lo;
    m.zenith_hz = hi;
    if (n >= 2) {
        const double dt = t[1] - t[0];
        if (!std::isfinite(dt) || dt <= 0.0) {
            throw core::ValueError(
                fmt::format("trace de fréquence invalide : pas d'échantillonnage {} s", core::numberText(dt)));
        }
        const double ratio = window / dt;
        if (!std::isfinite(ratio)) {
            throw core::ValueError(fmt::format("fenêtre de calcul invalide ({} s)", core::numberText(window)));
        }
        // The window becomes a whole number of samples, at least one: 0.1 s at dt = 0.03 s gives
        // 3.33, hence 3 samples. The count stays a double until it is known to be below n, since
        // converting a huge ratio to size_t would be undefined.
        const double w_real = std::max(1.0, std::nearbyint(ratio));
        if (static_cast<double>(n) > w_real) {
            const auto w = static_cast<std::size_t>(w_real);
            double best = 0.0;
            // The slide covers the whole trace, including samples before t_event.
            for (std::size_t k = 0; k + w < n; ++k) {
                best = core::nanMax(best, std::abs(f_pu[k + w] * f_nom - f_pu[k] * f_nom));
            }
            // Divides by the span really covered, 0.09 s in that example, not by the requested
            // window.
            m.rocof_hz_s = best / (w_real * dt);
        }
    }
    m.f_final_hz = f_pu[n - 1] * f_nom;
    m.df_final_hz = m.f_final_hz - f_nom;
    return m;
}

std::pair<double, double> critical_clearing_time_smib(double H, double pm, double e, double v, double x_total,
                                                      double f) {
    const double pmax = e * v / x_total;
    const double d0 = std::asin(pm / pmax);
    const double dmax = std::numbers::pi - d0;
    // Equates the accelerating area pm·(δcr − δ0) with the decelerating area under pmax·sin δ up
    // to dmax, the unstable equilibrium. For pm/pmax = 0.5, d0 = 0.524, dmax = 2.618 and cos δcr =
    // 0.181, so δcr is about 1.389 rad.
    const double dcr = std::acos((pm / pmax) * (dmax - d0) + std::cos(dmax));
    // With no electrical power the acceleration is constant, so the angle grows as t² and the time
    // follows by a square root.
    const double tcr = std::sqrt(4.0 * H * (dcr - d0) / (2.0 * std::numbers::pi * f * pm));
    return {dcr, tcr};
}

}  // namespace tarvolt::der::dynamics
