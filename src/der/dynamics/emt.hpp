#pragma once
// Averaged EMT model of one three-phase grid-following inverter behind an R-L grid impedance. The converter
// is an ideal voltage source held over one control sample; filter and grid inductors are integrated in the
// stationary alpha-beta frame; the control (PLL, outer loop, ride-through, current limit, dq current loop)
// runs once per sample with a one-sample computation delay.
//
// dq and alpha-beta quantities are peak values (amplitude-invariant Clarke transform). p = 3/2·(vd·id + vq·iq),
// q = 3/2·(vq·id − vd·iq); p > 0 is power exported to the grid, and with the PLL locked q > 0 means iq < 0.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarvolt::der::dynamics {

inline constexpr double SQ3 = 1.7320508075688772;   // √3, correctly rounded

// Amplitude-invariant Clarke transform; the zero sequence of (a, b, c) is dropped.
[[nodiscard]] std::array<double, 2> abc_to_ab(double a, double b, double c);
// Its inverse for a three-wire system (no zero sequence).
[[nodiscard]] std::array<double, 3> ab_to_abc(double al, double be);

// Time profiles of a run. An empty p_ref is refused; an empty q_ref is 0 var; empty grid profiles are the
// nominal grid (1 pu on every phase, the record's f, no phase jump); an empty p_pv is no PV power.
struct EMTProfiles {
    std::function<double(double)> p_ref{};                    // W, exported power positive
    std::function<double(double)> q_ref{};                    // var
    std::function<std::array<double, 3>(double)> grid_v{};    // (ka, kb, kc), per unit of vpk
    std::function<double(double)> grid_f{};                   // Hz
    std::function<double(double)> grid_phase{};               // rad, added to the grid angle
    std::function<double(double)> p_pv{};                     // W into the DC bus (used only with dc_link)
};

// The 18 recorded series, in their key order (EMT_SERIES); element k belongs to control sample k.
struct EMTResult {
    std::vector<double> t, ia, ib, ic, va, vb, vc, p, q, f_pll, vdc, id, iq, vd, vq, id_ref, iq_ref, v_rms;

    // Series number k of EMT_SERIES (0 ≤ k < 18).
    [[nodiscard]] const std::vector<double>& series(std::size_t k) const;
};

inline constexpr std::array<std::string_view, 18> EMT_SERIES = {
    "t", "ia", "ib", "ic", "va", "vb", "vc", "p", "q", "f_pll", "vdc", "id", "iq", "vd", "vq", "id_ref", "iq_ref",
    "v_rms"};

// Parameters (the first 23 fields) and the constants derived from them once, by emt_inverter; a field
// changed afterwards does not update the derived constants.
struct EMTInverter {
    double s_kva = 100.0;           // kVA
    double v_ll = 400.0;            // V rms, line to line
    double f = 50.0;                // Hz
    double lf_pu = 0.1;             // filter reactance at f, per unit of the base impedance
    double rf_pu = 0.005;
    double scr = 10.0;              // short-circuit ratio: |Zgrid| = zb / scr
    double xr_grid = 5.0;
    double ts = 0.0001;             // s, control sampling period
    int substeps = 10;              // plant integration steps per control sample
    double bw_current_hz = 400.0;
    double pll_wn_hz = 20.0;
    double pll_zeta = 0.707;
    bool pll_maf = false;           // moving average over half a nominal period on the PLL error
    double imax_pu = 1.2;           // per unit of ipk
    bool lvrt = true;
    double v_lvrt = 0.9;            // per unit, on the filtered voltage magnitude
    double k_lvrt = 2.0;            // per-unit reactive current per per-unit voltage below v_lvrt
    bool dc_link = false;
    double v_dc_ref = 750.0;        // V
    double c_dc = 0.005;            // F
    double dc_bw_hz = 15.0;
    double v_dc_fixed = 750.0;      // V, when the DC bus is not simulated
    double t_init = 0.2;            // s of settling simulated before t = 0, not recorded

    double wb = 0.0;                // rad/s
    double vpk = 0.0;               // V, phase peak
    double ipk = 0.0;               // A, rated phase peak
    double Lf = 0.0;                // H
    double Rf = 0.0;                // Ω
    double Rg = 0.0;                // Ω
    double Lg = 0.0;                // H
    double kpi = 0.0;               // V/A
    double kii = 0.0;               // V/(A·s)
    double kp_pll = 0.0;            // rad/s per unit of error
    double ki_pll = 0.0;            // rad/s² per unit of error

    // Simulates t_end seconds after the settling run and returns the recorded series. Throws core::ValueError
    // for a run that cannot be counted or bounded, core::SimulationError when a state turns non-finite.
    [[nodiscard]] EMTResult run(double t_end, const EMTProfiles& profiles) const;
};

// Sets the derived constants of a record from its fields. A zero s_kva, f or scr is a core::ValueError.
[[nodiscard]] EMTInverter emt_inverter(EMTInverter fields = {});

// Peak-to-peak excursion of x over the samples with t0 ≤ t < t1; NaN inside the window gives NaN. An empty
// window or series of different lengths is a core::ValueError.
[[nodiscard]] double ripple(std::span<const double> x, std::span<const double> t, double t0, double t1);

}  // namespace tarvolt::der::dynamics
