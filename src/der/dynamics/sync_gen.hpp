#pragma once
// Synchronous machine: constant EMF behind the transient reactance (classical model), or a one-axis model
// when Td0p is set; a droop governor with a first-order actuator, an optional first-order exciter with field
// limits and an optional stabiliser (washout and lead-lag on the speed deviation) acting on the exciter.
// A motor is the same model with a negative p_set and no governor (constant load power).
//
// States: δ (rad), ω (pu), pm (device pu), e'q (pu), efd (pu), the stabiliser's washout and lead-lag states.
//   dδ/dt   = wb·(ω − 1)
//   dω/dt   = (pm − Re(E·conj(Im)) − D·(ω − 1)) / (2H),       E = e'q·e^(jδ), Im = I/sr
//   dpm/dt  = (pref − (ω − 1)/R − pm) / Tg                      governor on; 0 otherwise
//   de'q/dt = (efd − e'q − (xd − x'd)·id) / Td0p                id = −Im(Im·e^(−jδ)); 0 for the classical model
//   defd/dt = (Ka·(vref − |V| + Vs) − efd) / Ta                 exciter on; 0 otherwise
// pm is held in [0, pmax] and efd in [efd_min, efd_max] by stopping a derivative that points outward at its
// bound; the states themselves are never clipped.

#include <complex>
#include <optional>
#include <string>

#include "der/dynamics/device.hpp"

namespace tarvolt::der::dynamics {

struct SyncGenSettings {
    double p_set = 0.5;  // device pu
    double v_set = 1.0;  // pu
    double H = 1.5;      // s
    double D = 0.0;      // pu power per pu speed
    double xd_p = 0.25;  // device pu
    double ra = 0.0;     // device pu
    std::optional<double> R = 0.05;  // droop; none or 0 holds the mechanical power
    double Tg = 0.5;     // s
    double pmax = 1.0;   // device pu
    double xd = 1.8;     // device pu
    std::optional<double> Td0p = std::nullopt;  // s; none or 0: classical model
    double Ka = 0.0;     // 0: constant field voltage
    double Ta = 0.05;    // s
    double efd_min = 0.0;
    double efd_max = 3.0;
    std::string name = "SG";
    bool slack = false;
    double Kpss = 0.0;   // 0: no stabiliser
    double Tw = 10.0;    // s
    double T1 = 0.2;     // s
    double T2 = 0.05;    // s; not positive removes the lead-lag stage
    double vs_max = 0.1; // pu
};

// Where the controls' settings mean something, given the gains that switch the controls on: the machine divides
// by a control's time constant only while that control acts (the governor's Tg with a droop R, the exciter's Ta
// with a gain Ka, the stabiliser's washout Tw with a gain Kpss, which also bounds its output by vs_max and weighs
// its lead T1 when it has a lag T2 > 0); the settings of a control that does not act are only required finite,
// or +inf for the output limit, which is then none.
struct SyncGenControlRanges {
    Range Tg;
    Range Ta;
    Range Tw;
    Range T1;
    Range vs_max;
};
[[nodiscard]] SyncGenControlRanges sync_gen_control_ranges(std::optional<double> R, double Ka, double Kpss, double T2);

// Where a machine's reactances (the synchronous xd and the transient x'd, device pu) mean something: they store
// magnetic energy, so below 0 they have none; 0 is kept, which the roads read as "not given" or as no reactance.
inline constexpr Range SYNC_GEN_REACTANCE = NON_NEGATIVE;

// Stabiliser output, already limited, and the derivatives of its two states.
struct PssResult {
    double vs;
    double dxw;
    double dxl;
};

class SyncGen final : public Device {
public:
    SyncGen(int bus, double s_mva, SyncGenSettings settings = {});

    [[nodiscard]] std::span<const std::string_view> states() const override;
    [[nodiscard]] std::vector<double> init(std::complex<double> v, std::complex<double> s) override;
    [[nodiscard]] PssResult pss(double w, double xw, double xl) const;
    [[nodiscard]] Source source(std::span<const double> x, double t) const override;
    void deriv(std::span<const double> x, std::complex<double> v, std::complex<double> i, double t,
               std::span<double> dx) const override;
    [[nodiscard]] Outputs outputs(std::span<const double> x, std::complex<double> v, std::complex<double> i,
                                  double t, bool limited) const override;

    double H;
    double D;
    std::complex<double> z;  // ra + j·x'd, device pu
    double xd;
    double xdp;
    std::optional<double> R;
    double Tg;
    double pmax;
    std::optional<double> Td0p;
    double Ka;
    double Ta;
    double efd_min;
    double efd_max;
    double Kpss;
    double Tw;
    double T1;
    double T2;
    double vs_max;
    double pref = 0.0;  // device pu, set by init
    double efd0 = 0.0;  // pu, set by init
    double vref = 0.0;  // pu, set by init

protected:
    [[nodiscard]] std::vector<Field> fields() override;
    // The controls' settings under the gains the change leaves (sync_gen_control_ranges).
    [[nodiscard]] std::vector<DependentSetting> dependent_settings(std::string_view field,
                                                                   const core::Value& value) const override;
};

}  // namespace tarvolt::der::dynamics
