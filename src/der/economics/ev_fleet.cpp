/*
 * Works out when a fleet is plugged in, how much energy it needs, and the load it draws if nobody
 * schedules it. ev_uncontrolled takes its windows from ev_windows, passes each window's length to
 * ev_targets for the energy to add, and fills the steps in order until that need is met. No state
 * is kept between calls, and each window starts again from the arrival energy.
 */
#include "der/economics/ev_fleet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"

namespace tarvolt::der::economics {
namespace {

// Remainder toward minus infinity, as the hour-of-day and cyclic step arithmetic needs.
double floorMod(double x, double m) {
    const double r = std::fmod(x, m);
    return r < 0.0 ? r + m : r;
}

std::int64_t floorMod(std::int64_t x, std::int64_t m) {
    const std::int64_t r = x % m;
    return r < 0 ? r + m : r;
}

}  // namespace

std::vector<std::vector<int>> ev_windows(int T, double dt, double arrival_h, double departure_h) {
    if (!(dt > 0.0) || !std::isfinite(dt)) {
        throw core::ValueError(fmt::format("pas de temps dt_h nul, négatif ou non fini ({})", core::numberText(dt)));
    }
    if (!std::isfinite(arrival_h) || !std::isfinite(departure_h)) {
        throw core::ValueError(fmt::format("flotte VE : heure d'arrivée ({}) ou de départ ({}) non finie",
                                           core::numberText(arrival_h), core::numberText(departure_h)));
    }
    std::vector<std::vector<int>> windows;
    if (T <= 0) return windows;
    // Wrapping the difference into a day handles overnight stays: 18 h to 7 h gives −11, hence 13
    // h.
    double span = floorMod(departure_h - arrival_h, 24.0);
    if (span == 0.0) span = 24.0;
    // The small subtraction keeps rounding noise in T·dt/24 from adding a day to a horizon of
    // whole days.
    const double days = std::max(1.0, std::ceil(static_cast<double>(T) * dt / 24.0 - 1e-09));
    // Each day is visited: a step of a thousand years must not make a horizon of a billion days.
    if (days > 1e6) {
        throw core::ValueError(fmt::format("flotte VE : horizon de {:.0f} jours au-delà de 1000000 jours", days));
    }
    // Steps are counted in 64-bit integers: an hour or a step length that puts a step beyond them is refused.
    constexpr double reach = 4e18;
    if (std::fabs(arrival_h / dt) >= reach || span / dt >= reach || 24.0 * days / dt >= reach) {
        throw core::ValueError(fmt::format("flotte VE : arrivée à {} h hors de portée pour des pas de {} h",
                                           core::numberText(arrival_h), core::numberText(dt)));
    }
    const std::int64_t m = std::max<std::int64_t>(1, core::roundHalfEven(span / dt));
    // Capping at T keeps a window from visiting the same step twice once it wraps around.
    const std::int64_t length = std::min<std::int64_t>(m, T);
    for (double d = 0.0; d < days; d += 1.0) {
        const std::int64_t a = core::roundHalfEven((24.0 * d + arrival_h) / dt);
        // Arrivals only get later from day to day, so the first one past the horizon ends the
        // search. With 30 steps of 1 h and arrival at 18 h, the second day's arrival at step 42
        // gets no window.
        if (a >= T) break;
        std::vector<int> window(static_cast<std::size_t>(length));
        for (std::int64_t k = 0; k < length; ++k) {
            window[static_cast<std::size_t>(k)] = static_cast<int>(floorMod(a + k, static_cast<std::int64_t>(T)));
        }
        windows.push_back(std::move(window));
    }
    return windows;
}

std::pair<double, double> ev_targets(const EVFleet& f, int n_steps, double dt) {
    const double e0 = f.n * f.e_kwh * f.soc_arr;
    const double e1 = std::min(f.n * f.e_kwh * f.soc_dep, e0 + f.n * f.p_kw * f.eta * n_steps * dt);
    return {e0, e1};
}

std::vector<double> ev_uncontrolled(const EVFleet& f, int T, double dt) {
    std::vector<double> profile(static_cast<std::size_t>(std::max(T, 0)), 0.0);
    for (const std::vector<int>& window : ev_windows(T, dt, f.arrival_h, f.departure_h)) {
        const auto [e0, e1] = ev_targets(f, static_cast<int>(window.size()), dt);
        double need = e1 - e0;
        for (const int t : window) {
            if (need <= 1e-09) break;
            // Full power until the last step, which takes only the remainder. The default fleet
            // needs 300 kWh and stores 68.08 kWh per hour at 74 kW, so the fifth hour draws about
            // 30.1 kW.
            const double pk = std::min(f.n * f.p_kw, need / (f.eta * dt));
            profile[static_cast<std::size_t>(t)] += pk;
            need -= pk * f.eta * dt;
        }
    }
    return profile;
}

}  // namespace tarvolt::der::economics
