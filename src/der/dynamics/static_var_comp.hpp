#pragma once
// Static reactive-power compensator, STATCOM (current-limited) or SVC (susceptance-limited): a purely reactive
// current source oriented by a PLL, regulating along the sloped characteristic V = vref − slope·Q/icap with a
// PI regulator, a lag on its output and an integrator frozen while the output is saturated toward the error.
//
// States: θ (rad), PLL integrator xp, measured voltage vm, regulator integrator xi, output y (device pu:
// reactive current for a STATCOM, susceptance for an SVC). The reactive current is ir = y (STATCOM) or
// y·vm (SVC); the injected current is −j·ir·e^(jθ), so Q = vm·ir, ir > 0 capacitive.
//   dθ/dt = wb·(kp·vq + xp),  dxp/dt = ki·vq,  vq = Im(V·e^(−jθ))
//   dvm/dt = (|V| − vm)/tau_v
//   e = vref − vm − slope·vm·ir/max(icap, 1e-9),  u = kpv·e + xi,  y* = clip(u, −iind, icap)
//   dxi/dt = kiv·e, held at 0 when u ≥ icap with e > 0 or u ≤ −iind with e < 0
//   dy/dt = (y* − y)/tau_i
//
// In the initial load flow the compensator is a PV bus whose set-point adjust_pf moves onto the
// characteristic (fixed-point step, then secant steps), or a PQ bus at a reactive limit. The error
// f(v_set) = v_set − target(Q(v_set)) grows with v_set, so secant steps converge; the history survives a stay
// at a limit, and a unit leaving one restarts from the secant estimate: on a stiff bus
// (slope·dQ/dV/icap > 1) a fixed-point step overshoots, and the unit would cycle between regulation and its
// limits until the passes run out.

#include <complex>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "der/dynamics/device.hpp"

namespace tarvolt::der::dynamics {

struct StaticVarCompSettings {
    std::string kind_ = "statcom";  // exactly "svc" selects the susceptance model
    double v_set = 1.0;             // pu: the characteristic's reference
    double qcap = 1.0;              // Mvar, capacitive rating
    double qind = 1.0;              // Mvar, inductive rating (equal to qcap by default, not 0)
    double slope = 0.03;            // pu voltage drop at the full capacitive output
    double kp = 2.0;                // regulator proportional gain
    double ki = 100.0;              // regulator integral gain, 1/s
    double tau_i = 0.01;            // s
    double tau_v = 0.01;            // s
    double wn_pll = 2.0 * std::numbers::pi * 15.0;  // rad/s
    double zeta = 0.707;
    std::string name = "STATCOM";
};

class StaticVarComp final : public Device {
public:
    StaticVarComp(int bus, double s_mva, StaticVarCompSettings settings = {});

    [[nodiscard]] DeviceKind kind() const override { return DeviceKind::I; }
    [[nodiscard]] std::span<const std::string_view> states() const override;

    // Reactive-power range (lo, hi) in device pu at the voltage magnitude vm.
    [[nodiscard]] std::pair<double, double> q_limits(double vm) const;
    // Voltage of the characteristic at the reactive power q (device pu).
    [[nodiscard]] double target(double q) const;
    [[nodiscard]] std::optional<bool> adjust_pf(std::complex<double> v, std::complex<double> s) override;
    // Neither on the characteristic within its limits (PV) nor held at the limit the voltage calls for (PQ).
    [[nodiscard]] bool off_characteristic(std::complex<double> v, std::complex<double> s) const override;
    [[nodiscard]] std::vector<double> init(std::complex<double> v, std::complex<double> s) override;
    [[nodiscard]] double ir(std::span<const double> x) const;
    [[nodiscard]] std::complex<double> current(std::span<const double> x, double t) const override;
    void deriv(std::span<const double> x, std::complex<double> v, std::complex<double> i, double t,
               std::span<double> dx) const override;
    [[nodiscard]] Outputs outputs(std::span<const double> x, std::complex<double> v, std::complex<double> i,
                                  double t, bool limited) const override;

    bool svc;
    double vref;
    double icap;  // device pu
    double iind;  // device pu, positive
    double slope;
    double kpv;
    double kiv;
    double tau_i;
    double tau_v;
    double wn;
    double zeta;
    std::vector<std::pair<double, double>> hist;  // (v_set, f) pairs of the set-point search
    double kp = 0.0;  // PLL gains, set by init
    double ki = 0.0;

protected:
    [[nodiscard]] std::vector<Field> fields() override;

private:
    // The secant step on the last two (v_set, f) pairs of hist, or the fallback without two distinct errors.
    [[nodiscard]] double secant_or(double fallback) const;
};

}  // namespace tarvolt::der::dynamics
