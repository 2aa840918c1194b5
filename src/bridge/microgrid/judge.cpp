/*
 * Reduces a recorded run to seven figures and compares them with the limits of the request. judge
 * first obtains the island frequency from f_island, then locates the event and the start of the
 * voltage window in the recorded instants, and measures from those positions on. Its refusals come
 * before the first KPI is set, so a run it throws on leaves kpi and checks as they were. A run
 * without a frequency source adds one failed row and no KPI.
 */
#include "bridge/microgrid/judge.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "bridge/microgrid/island.hpp"
#include "bridge/values.hpp"
#include "core/checked.hpp"
#include "core/errors.hpp"
#include "der/dynamics/simulator.hpp"

namespace tarvolt::bridge {
namespace {

// Minimum that keeps a NaN, as the extremes of a diverged run must fail their checks.
double nan_min(double a, double b) {
    // std::min compares with "<", which is false for a NaN, so a NaN in the second argument would
    // be dropped without this test.
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
    return std::min(a, b);
}

// First recorded instant at or after t0: the instants increase.
std::size_t first_from(const std::vector<double>& t, double t0) {
    return static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), t0) - t.begin());
}

// Number of samples spanned by the window, at least one. A span beyond any run's length needs no exact count.
std::size_t window_samples(double window, double step, std::size_t n) {
    const double ratio = window / step;
    // Written as a negation so that a NaN ratio also takes this branch, and placed before the
    // rounding so that a huge ratio is not converted to an integer. The result n + 1 exceeds the
    // samples available, which judge reads as no full window.
    if (!(ratio < static_cast<double>(n) + 1.0)) return n + 1;
    // A 0.5 s window at a 0.01 s step spans 50 samples; a window of zero spans one.
    return static_cast<std::size_t>(std::max<std::int64_t>(1, core::roundHalfEven(ratio)));
}

}  // namespace

// The tolerance grows with the run but not below that of a 1 s run: for 30 s it is 3e-11 s. An
// infinite limit holds for every finite duration, and a NaN duration fails.
bool duration_holds(double duration, double limit, double span) {
    return duration <= limit + 1e-12 * std::max(1.0, std::fabs(span));
}

std::optional<std::vector<double>> judge(std::string_view code, const IslandView& bench,
                                         const der::dynamics::RunResult& out, const Limits& lim, double t_ev,
                                         Checks& checks, Kpi& kpi, std::optional<double> t_settle) {
    const std::vector<double>& t = out.t;
    std::optional<std::vector<double>> f_opt = f_island(bench.sources, bench.f, out);
    if (!f_opt) {
        checks.push_back({std::string(code), "fréquence de l'îlot", "aucune source", "source formant le réseau",
                          false});
        return std::nullopt;
    }
    const std::vector<double>& f = *f_opt;
    // The entry refuses runs too short to hold the event and two recorded instants.
    const std::size_t ev = first_from(t, t_ev);
    if (t.size() < 2 || ev >= t.size()) {
        throw core::ServerError(fmt::format("jugement de {} : {} instants enregistrés, aucun après {} s", code,
                                            t.size(), fmt_number(t_ev)));
    }
    const std::size_t vw = first_from(t, t_ev + lim.v_window);
    if (vw >= t.size()) {
        throw core::BridgeError(fmt::format("fenêtre de jugement des tensions vide : mg-v-window ({} s) trop longue",
                                            fmt_number(lim.v_window)));
    }

    // Starting from a recorded sample is possible because ev was checked to lie inside the run.
    double nadir = f[ev];
    double zenith = f[ev];
    for (std::size_t k = ev + 1; k < f.size(); ++k) {
        nadir = nan_min(nadir, f[k]);
        zenith = core::nanMax(zenith, f[k]);
    }

    const double step = t[1] - t[0];
    const std::size_t n_event = t.size() - ev;
    const std::size_t w = window_samples(lim.rocof_window, step, n_event);
    double rocof = 0.0;
    // When the samples after the event do not span one full window, no pair can be compared and
    // the rate stays 0.
    if (n_event > w) {
        double largest = std::fabs(f[ev + w] - f[ev]);
        for (std::size_t k = ev + 1; k + w < t.size(); ++k) largest = core::nanMax(largest, std::fabs(f[k + w] - f[k]));
        // Divides by the time the w samples really cover, not by the requested window, since w was
        // rounded. A largest change of 0.6 Hz over 50 steps of 0.01 s gives 1.2 Hz/s.
        rocof = largest / (static_cast<double>(w) * step);
    }

    const double f_final = f.back();
    const double ts = t_settle.value_or(t_ev);
    double settle = 0.0;
    const std::size_t settle_from = first_from(t, ts);
    // Scans backwards, so the first sample found outside the band is the last departure from it.
    // Measured from 5.0 s with the last departure at 6.2 s, settling takes 1.2 s; with none it
    // takes 0. A NaN final frequency makes the comparison false throughout, and the run then fails
    // on its nadir and final frequency instead.
    for (std::size_t k = t.size(); k-- > settle_from;) {
        if (std::fabs(f[k] - f_final) > lim.settle_band) {
            settle = t[k] - ts;
            break;
        }
    }

    // The infinite starting values give way to the first voltage read: vw lies inside the run, and
    // island() refuses an empty island.
    double v_lo = std::numeric_limits<double>::infinity();
    double v_hi = -std::numeric_limits<double>::infinity();
    for (std::size_t r = vw; r < t.size(); ++r) {
        for (const int bus : bench.island) {
            const double v = out.V(static_cast<Eigen::Index>(r), bus);
            v_lo = nan_min(v_lo, v);
            v_hi = core::nanMax(v_hi, v);
        }
    }

    // The code prefixes each label, which keeps the figures of several tests apart in one map.
    const std::string c(code);
    kpi.set(c + " nadir (Hz)", nadir);
    kpi.set(c + " zénith (Hz)", zenith);
    kpi.set(c + " RoCoF (Hz/s)", rocof);
    kpi.set(c + " fréquence finale (Hz)", f_final);
    kpi.set(c + " stabilisation (s)", settle);
    kpi.set(c + " Vmin îlot (pu)", v_lo);
    kpi.set(c + " Vmax îlot (pu)", v_hi);

    // A lower limit of 0 and a maximum of +inf are none: every finite value holds, and a NaN of a diverged run
    // still fails.
    checks.push_back({c, "fréquence mini", fmt::format("{:.3f} Hz", nadir), lower_limit_text(lim.f_min, "Hz"),
                      holds_lower_limit(nadir, lim.f_min)});
    checks.push_back({c, "fréquence maxi", fmt::format("{:.3f} Hz", zenith), limit_text("≤", lim.f_max, "Hz"),
                      zenith <= lim.f_max});
    checks.push_back({c, fmt::format("RoCoF ({} ms)", fmt_number(lim.rocof_window * 1000.0)),
                      fmt::format("{:.2f} Hz/s", rocof), limit_text("≤", lim.rocof_max, "Hz/s"),
                      rocof <= lim.rocof_max});
    // The nominal value goes into the relation, so the text reads "50 ± 0.5 Hz", or "sans limite"
    // for an infinite band.
    checks.push_back({c, "fréquence finale", fmt::format("{:.3f} Hz", f_final),
                      limit_text(fmt::format("{} ±", fmt_number(lim.f_nom)), lim.f_band, "Hz"),
                      std::fabs(f_final - lim.f_nom) <= lim.f_band});
    checks.push_back({c, fmt::format("temps de stabilisation (± {} Hz)", fmt_number(lim.settle_band)),
                      fmt::format("{:.2f} s", settle), limit_text("≤", lim.settle_max, "s"),
                      duration_holds(settle, lim.settle_max, t.back())});
    checks.push_back({c, "tension mini de l'îlot", fmt::format("{:.3f} pu", v_lo), lower_limit_text(lim.v_min, "pu"),
                      holds_lower_limit(v_lo, lim.v_min)});
    checks.push_back({c, "tension maxi de l'îlot", fmt::format("{:.3f} pu", v_hi), limit_text("≤", lim.v_max, "pu"),
                      v_hi <= lim.v_max});
    return f_opt;
}

}  // namespace tarvolt::bridge
