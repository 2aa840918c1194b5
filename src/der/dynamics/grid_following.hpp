#pragma once
// Grid-following inverter: a current source on the axes of a PLL, with first-order current loops toward
// references built from the power set-points, a frequency droop with dead band, a Q(V) droop, low-voltage
// ride-through (reactive priority), blocking at low voltage, a current limit (active priority) and an optional
// battery that narrows the power window.
//
// States: θ, xp, wf, vm, id, iq, soc, v1. The injected current is (id + j·iq)·e^(jθ)·sr, so with the PLL locked
// P = vm·id and Q = −vm·iq (device pu).
//   vq = Im(V·e^(−jθ)), Δω = kp·vq + xp
//   dθ/dt = wb·Δω, dxp/dt = ki·vq, dwf/dt = (1 + Δω − wf)/tau_w, dvm/dt = (|V| − vm)/tau_v
//   did/dt = (id* − id)/tau_i, diq/dt = (iq* − iq)/tau_i with (id*, iq*) = refs(x)
//   soc, v1: the battery's own rates at the delivered power; 0 without battery.

#include <complex>
#include <numbers>
#include <optional>
#include <string>
#include <utility>

#include "circuits/battery.hpp"
#include "der/dynamics/device.hpp"

namespace tarvolt::der::dynamics {

struct GridFollowingSettings {
    double p_set = 0.5;  // device pu
    double q_set = 0.0;  // device pu
    double wn_pll = 2.0 * std::numbers::pi * 15.0;  // rad/s
    double zeta = 0.707;
    double tau_i = 0.01;  // s
    double tau_w = 0.05;  // s
    double tau_v = 0.01;  // s
    std::optional<double> R = std::nullopt;  // frequency droop; none or 0: off
    double db = 0.0004;   // pu frequency dead band
    double kv = 0.0;      // Q(V) gain; 0: off
    double imax = 1.1;    // device pu
    bool lvrt = true;
    double v_lvrt = 0.9;  // pu
    double k_lvrt = 2.0;  // pu current per pu voltage
    double v_block = 0.0; // pu; 0 never blocks
    double pmax = 1.0;    // device pu
    double pmin = -1.0;   // device pu (not 0: absorption allowed)
    std::optional<double> p_avail = std::nullopt;  // device pu; none: no cap
    std::optional<circuits::Battery> battery = std::nullopt;
    std::string name = "GFL";
};

// Current references on the PLL axes, device pu.
struct CurrentRefs {
    double id;
    double iq;
};

class GridFollowing final : public Device {
public:
    GridFollowing(int bus, double s_mva, GridFollowingSettings settings = {});

    [[nodiscard]] DeviceKind kind() const override { return DeviceKind::I; }
    [[nodiscard]] std::span<const std::string_view> states() const override;
    [[nodiscard]] std::vector<double> init(std::complex<double> v, std::complex<double> s) override;
    [[nodiscard]] CurrentRefs refs(std::span<const double> x, double t) const;
    [[nodiscard]] std::complex<double> current(std::span<const double> x, double t) const override;
    void deriv(std::span<const double> x, std::complex<double> v, std::complex<double> i, double t,
               std::span<double> dx) const override;
    [[nodiscard]] Outputs outputs(std::span<const double> x, std::complex<double> v, std::complex<double> i,
                                  double t, bool limited) const override;
    [[nodiscard]] std::optional<double> imax() const override { return imax_pu; }

    double wn;
    double zeta;
    double tau_i;
    double tau_w;
    double tau_v;
    std::optional<double> R;
    double db;
    double kv;
    double imax_pu;  // the attribute "imax"
    bool lvrt;
    double v_lvrt;
    double k_lvrt;
    double v_block;
    double pmax0;
    double pmin0;
    std::optional<double> p_avail;
    std::optional<circuits::Battery> battery;
    double kp = 0.0;    // PLL gains, set by init
    double ki = 0.0;
    double pref = 0.0;  // device pu, set by init
    double qref = 0.0;
    double vref = 0.0;  // pu, set by init

protected:
    [[nodiscard]] std::vector<Field> fields() override;
    [[nodiscard]] bool set_field(std::string_view field, const core::Value& value) override;
};

}  // namespace tarvolt::der::dynamics
