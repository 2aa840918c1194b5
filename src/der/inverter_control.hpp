#pragma once
// Set-point of an inverter-connected DER for the voltage it sees: fixed power factor, fixed reactive power,
// volt-var Q(V), volt-watt P(V) or both, followed by the apparent-power limit of the inverter.
// P > 0 is injected, Q > 0 supplied (over-excited).

#include <span>
#include <utility>

#include "der/feeder.hpp"

namespace tarvolt::der {

enum class ControlMode { PowerFactor, FixedQ, VoltVar, VoltWatt, VoltVarWatt, Other };

[[nodiscard]] ControlMode control_mode(std::string_view mode);

struct SetPoint {
    double p = 0.0;  // kW
    double q = 0.0;  // kvar
};

// The curve held flat beyond both ends; ValueError for an empty curve.
[[nodiscard]] double interp_curve(double v, std::span<const std::pair<double, double>> curve);

[[nodiscard]] SetPoint der_setpoint(const DER& d, double v_pu);
// The same with the control mode already read from d.control.mode (the sweep reads it once per run).
[[nodiscard]] SetPoint der_setpoint(const DER& d, ControlMode mode, double v_pu);

}  // namespace tarvolt::der
