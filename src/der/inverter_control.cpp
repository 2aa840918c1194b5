/*
 * Computes a set-point in three stages: active power, curtailed by the volt-watt curve in the
 * modes that use it, then reactive power by mode, then the apparent-power limit. The order matters
 * because the fixed power factor works on the active power left by the first stage.
 */
#include "der/inverter_control.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "der/interpolation.hpp"
#include "der/limits.hpp"

namespace tarvolt::der {

ControlMode control_mode(std::string_view mode) {
    if (mode == "pf") return ControlMode::PowerFactor;
    if (mode == "q") return ControlMode::FixedQ;
    if (mode == "volt_var") return ControlMode::VoltVar;
    if (mode == "volt_watt") return ControlMode::VoltWatt;
    if (mode == "vv_vw") return ControlMode::VoltVarWatt;
    // An unknown name is no error: it ends in a set-point without reactive power.
    return ControlMode::Other;
}

double interp_curve(double v, std::span<const std::pair<double, double>> curve) {
    if (curve.empty()) {
        throw core::ValueError("courbe de régulation vide : au moins un point (tension, valeur) requis");
    }
    return interpolate(v, curve, curve.front().second, curve.back().second);
}

SetPoint der_setpoint(const DER& d, double v_pu) { return der_setpoint(d, control_mode(d.control.mode), v_pu); }

SetPoint der_setpoint(const DER& d, ControlMode mode, double v_pu) {
    const InverterControl& c = d.control;
    const double s = d.s_kva;
    // A unit without a positive rating has no room in the P-Q circle: it delivers nothing.
    if (s <= 0.0) return {0.0, 0.0};
    double p = d.p_kw;
    const bool voltWatt = mode == ControlMode::VoltWatt || mode == ControlMode::VoltVarWatt;
    if (voltWatt && p > 0.0) {
        const double rated = d.p_rated.value_or(d.s_kva);
        // With 80 kW available, a rating of 100 kW, a curve value of 0.5 and a floor of 0.2, the
        // result is min(80, 50) = 50 kW. The floor wins wherever the curve falls below it.
        p = std::min(p, std::max(c.p_min_pu, interp_curve(v_pu, c.vw_curve)) * rated);
    }
    double q = 0.0;
    switch (mode) {
    case ControlMode::PowerFactor: {
        const double phi = std::acos(clip(c.pf, 0.0, 1.0));
        // At 100 kW and a power factor of 0.8, tan(phi) is 0.75, giving 75 kvar; abs(p) keeps the
        // sign of q independent of the direction of p.
        q = c.absorb ? -std::abs(p) * std::tan(phi) : std::abs(p) * std::tan(phi);
        break;
    }
    case ControlMode::FixedQ: q = c.q_kvar; break;
    case ControlMode::VoltVar:
    case ControlMode::VoltVarWatt: q = interp_curve(v_pu, c.vv_curve) * s; break;
    case ControlMode::VoltWatt:
    case ControlMode::Other: q = 0.0; break;
    }
    // The component to favour goes first into the limit; a priority other than "P" favours
    // reactive power.
    if (c.priority == "P") {
        const auto [p_kept, q_kept] = within_circle(p, q, s);
        return {p_kept, q_kept};
    }
    const auto [q_kept, p_kept] = within_circle(q, p, s);
    return {p_kept, q_kept};
}

}  // namespace tarvolt::der
