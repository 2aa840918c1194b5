/*
 * Brackets the answer between a size that passed and a larger one, then halves the bracket. One
 * lambda judges a size by adding the PV, solving and comparing with the limits, and the whole
 * search rests on its yes or no. The method relies on sizes passing up to one threshold and
 * failing above it.
 */
#include "der/hosting_capacity.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "der/loadflow3ph.hpp"

namespace tarvolt::der {

namespace {

// Beyond this size the doubling stops even if every trial passes.
constexpr double SIZE_CAP_KW = 1e7;

}  // namespace

double hosting_capacity(const Feeder& fd, std::string_view bus, const HostingOptions& options) {
    // Without a positive finite tolerance the bisection never ends.
    if (!(options.tol_kw > 0.0) || !std::isfinite(options.tol_kw)) {
        throw core::ValueError(fmt::format("capacité d'accueil : la tolérance tol_kw doit être positive et finie ({})",
                                           core::numberText(options.tol_kw)));
    }
    const Feeder base = fd;
    double hi = options.p_hi.value_or(0.0);
    if (hi == 0.0) {
        double total = 0.0;
        for (const Load& l : base.loads) {
            std::complex<double> s = 0.0;
            for (const auto& entry : l.s) s += entry.second;
            total += std::abs(s);
        }
        // Loads adding up to 150 kVA start the search at 3000 kW; a feeder without load starts at
        // 20 kW.
        hi = 20.0 * std::max(1.0, total);
        if (!std::isfinite(hi)) {
            throw core::ValueError(fmt::format(
                "capacité d'accueil : taille d'essai initiale non finie ({}) : puissances des charges hors limites",
                core::numberText(hi)));
        }
    } else if (!(hi > 0.0) || !std::isfinite(hi)) {
        // A negative first size would double away from the cap and never end.
        throw core::ValueError(fmt::format("capacité d'accueil : p_hi doit être positif et fini ({})",
                                           core::numberText(hi)));
    }
    const InverterControl control = options.control.value_or(InverterControl{.mode = "pf", .pf = 1.0});
    const std::string busName(bus);

    const auto passes = [&](double p) {
        Feeder trial = base;
        trial.add_der(DER::create({.bus = busName,
                                   .s_kva = std::max(p, 0.001),
                                   .p_kw = p,
                                   .control = control,
                                   .name = "HC"}));
        LoadFlowResult r;
        try {
            r = solve(trial, SolveOptions{.load_scale = options.load_scale});
        } catch (const core::LoadFlowError&) {
            // Only a load flow failure counts as a size that does not fit; other errors, such as
            // an unknown bus, reach the caller.
            return false;
        }
        if (!r.converged) return false;
        const double lmax = max_loading(r);
        const double vmax = voltage_range(r).second;
        return vmax <= options.v_max && lmax <= options.loading_max;
    };

    double lo = 0.0;
    // Solving 0 kW first makes lo a size that passes, which the bisection needs; a feeder already
    // beyond a limit without PV gives 0.
    if (!passes(0.0)) return 0.0;
    // If 20 and 40 pass and 80 fails, the bracket is 40 to 80. When the cap ends the loop, hi
    // itself has passed and the bisection climbs towards it.
    while (passes(hi) && hi < SIZE_CAP_KW) {
        lo = hi;
        hi = 2.0 * hi;
    }
    // A 40 kW bracket with a 1 kW tolerance takes six halvings, down to 0.625 kW.
    while (hi - lo > options.tol_kw) {
        const double mid = (lo + hi) / 2.0;
        if (passes(mid)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace tarvolt::der
