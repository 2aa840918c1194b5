#pragma once
// Grid-forming inverter: an internal EMF e·e^(jδ) behind the coupling impedance rc + j·xc, whose frequency
// comes from a filtered P-f droop (mode "droop") or from a virtual synchronous machine (any other mode), and
// whose magnitude follows a filtered Q-V droop. The network solution limits its current at imax; an
// integrator xl acting on the frequency keeps the filtered power inside [pmin, pmax], a window that an
// attached battery narrows with its state of charge.
//
// States: δ, ω, pf, qf, e, xl, soc, v1. With S = V·conj(I)/sr = p + jq (device pu) and k = ki_lim·mp:
//   dxl/dt = k·(pmax − pf) while xl < 0 or pf > pmax (never upward from xl ≥ 0),
//            k·(pmin − pf) while xl > 0 or pf < pmin (never downward from xl ≤ 0), else 0
//   A step that carries xl across zero with pf inside the window ends at xl = 0, and so does one whose stages
//   were evaluated beyond zero: the pull toward zero is k·(pmax − pf) from below and k·(pmin − pf) from above,
//   unequal, so a fixed step would leave xl chattering around zero with a mean that holds the power off its
//   set-point. A window side at ±inf has no limit: nothing winds xl there, and it returns to zero at once.
//   droop: frequency 1 + mp·(pref − pf) + xl + w_bias, dω/dt = 0
//   vsm:   frequency ω, 2H·dω/dt = pref − p − (ω − 1 − w_bias)/mp + xl/mp
//   dδ/dt = wb·(frequency − 1), dpf/dt = (p − pf)/tau_f, dqf/dt = (q − qf)/tau_f
//   de/dt = (vset + v_bias + mq·(qref − qf) − e)/tau_v
//   soc, v1: the battery's own rates at the delivered power p·s_mva·1000 kW; 0 without battery.

#include <complex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "circuits/battery.hpp"
#include "der/dynamics/device.hpp"

namespace tarvolt::der::dynamics {

struct GridFormingSettings {
    double p_set = 0.0;  // device pu
    double v_set = 1.0;  // pu
    std::string mode = "droop";  // any other text selects the virtual synchronous machine
    double mp = 0.02;    // pu frequency per pu power
    double mq = 0.05;    // pu voltage per pu reactive power
    double H = 2.0;      // s
    double tau_f = 0.05; // s
    double tau_v = 0.02; // s
    double xc = 0.15;    // device pu
    double rc = 0.01;    // device pu
    double imax = 1.2;   // device pu
    double pmax = 1.0;   // device pu
    double pmin = -1.0;  // device pu
    double ki_lim = 20.0;
    std::optional<circuits::Battery> battery = std::nullopt;
    std::string name = "GFM";
    bool slack = false;
};

// Where mp and H mean something under a mode's frequency law: the droop mode reads mp as a droop, 0 holding the
// frequency, and has no inertia (H is only required finite); the virtual machine divides by mp and by H.
struct GridFormingModeRanges {
    Range mp;
    Range H;
};
[[nodiscard]] GridFormingModeRanges grid_forming_mode_ranges(std::string_view mode);

class GridForming final : public Device {
public:
    GridForming(int bus, double s_mva, GridFormingSettings settings = {});

    [[nodiscard]] std::span<const std::string_view> states() const override;
    // Active-power window (pmin, pmax) in device pu at the battery state soc, v1.
    [[nodiscard]] std::pair<double, double> plim(double soc, double v1) const;
    [[nodiscard]] std::vector<double> init(std::complex<double> v, std::complex<double> s) override;
    [[nodiscard]] Source source(std::span<const double> x, double t) const override;
    // Frequency of the internal EMF, pu.
    [[nodiscard]] double omega(std::span<const double> x) const;
    void deriv(std::span<const double> x, std::complex<double> v, std::complex<double> i, double t,
               std::span<double> dx) const override;
    // Holds xl at zero when the step's end or one of its stages lay across zero from its start, with the filtered
    // power inside the window at the end, and returns it to zero on a side of the window that has no limit.
    void end_step(std::span<const double> start, const StageStates& stages, std::span<double> end) const override;
    [[nodiscard]] Outputs outputs(std::span<const double> x, std::complex<double> v, std::complex<double> i,
                                  double t, bool limited) const override;
    [[nodiscard]] std::optional<double> imax() const override { return imax_pu; }

    std::string mode;
    double mp;
    double mq;
    double H;
    double tau_f;
    double tau_v;
    std::complex<double> z;  // rc + j·xc, device pu
    std::optional<double> imax_pu;  // the attribute "imax"; none: never limited
    double pmax0;
    double pmin0;
    double ki_lim;
    std::optional<circuits::Battery> battery;
    double w_bias = 0.0;  // pu frequency, written by the synchroniser
    double v_bias = 0.0;  // pu voltage, written by the synchroniser
    double pref = 0.0;    // device pu, set by init
    double qref = 0.0;    // device pu, set by init
    double vset = 0.0;    // pu EMF magnitude, set by init (not the load-flow v_set)

protected:
    [[nodiscard]] std::vector<Field> fields() override;
    // mp and H under the mode the change leaves (grid_forming_mode_ranges).
    [[nodiscard]] std::vector<DependentSetting> dependent_settings(std::string_view field,
                                                                   const core::Value& value) const override;
    [[nodiscard]] bool set_field(std::string_view field, const core::Value& value) override;
};

}  // namespace tarvolt::der::dynamics
