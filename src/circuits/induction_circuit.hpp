#pragma once
// Steady-state per-phase equivalent circuit of a cage induction machine, in per unit of the machine's own
// rating, motor convention: S = P + jQ is absorbed, the slip s = (ws - wr)/ws is negative when generating.
//
//      Rs + jXs            Rr/s + jXr
//   o---[====]----+-------[=======]----+
//                 |                    |
//               [jXm]                  |
//                 |                    |
//   o-------------+--------------------+
//
// The electromagnetic torque is the air-gap power |Ir|^2 Rr/s and scales with |v|^2, so every search below
// solves the circuit at 1 pu only. The searches run a fixed number of passes (a bisection leaves out only the
// passes after its bracket has stopped moving): their results are bit for bit the same on every run and every
// caller, which the load-flow fixed point and the dynamic initialisation rely on.

#include <complex>
#include <optional>

#include "core/ordered_map.hpp"

namespace tarvolt::circuits {

struct SteadyPoint {
    std::complex<double> s;  // absorbed complex power, pu
    double te = 0.0;         // electromagnetic torque, pu
    std::complex<double> i;  // stator current, pu
};

struct SlipSolution {
    double s = 0.0;
    bool ok = true;  // false for a stalled motor or a runaway generator
};

// The breakdown slips of one circuit once searched, for a caller that solves the same circuit again and
// again: they depend on its five parameters only, so searching them once gives the very same bits.
struct BreakdownSlips {
    std::optional<double> tmax;
    std::optional<double> tmin;
};

struct TransientParameters {
    double x_transient = 0.0;     // X' = Xs + Xm Xr/(Xm + Xr), pu
    double x_open = 0.0;          // X = Xs + Xm, pu
    double t0_times_omega = 0.0;  // T0' wb = (Xr + Xm)/Rr: divide by 2 pi f for seconds
};

class Circuit {  // invariant: xm > 0 and rr > 0 (both finite), so every slip but 0 has a rotor branch
public:
    // Throws core::ValueError "machine asynchrone : Xm et Rr doivent être positifs" when xm or rr is not > 0.
    explicit Circuit(double rs = 0.01, double xs = 0.08, double xm = 3.0, double rr = 0.03, double xr = 0.08);

    [[nodiscard]] double rs() const { return rs_; }
    [[nodiscard]] double xs() const { return xs_; }
    [[nodiscard]] double xm() const { return xm_; }
    [[nodiscard]] double rr() const { return rr_; }
    [[nodiscard]] double xr() const { return xr_; }

    [[nodiscard]] std::complex<double> z(double s) const;
    [[nodiscard]] SteadyPoint steady(std::complex<double> v, double s) const;
    [[nodiscard]] double te1(double s) const;
    // Slip of the largest motor torque, searched on [1e-6, 1]; of the most negative generator torque on [-1, -1e-6].
    [[nodiscard]] double s_tmax() const;
    [[nodiscard]] double s_tmin() const;
    // Stable slip under the load torque t0 (1 - s)^k of a motor (t0 > 0) or the constant driving torque t0 of a
    // generator (t0 < 0; k unused). Only |v| counts.
    [[nodiscard]] SlipSolution solve_slip(std::complex<double> v, double t0, double k = 2.0) const;
    // The same, taking the breakdown slip from `known` and searching it there only when missing. `known` must
    // belong to this circuit alone (start from an empty one).
    [[nodiscard]] SlipSolution solve_slip(std::complex<double> v, double t0, double k, BreakdownSlips& known) const;
    // Starting and breakdown values at 1 pu ("I_start", "T_start", "T_max", "s_Tmax", "Z_start"), and with a load
    // torque the load point as well ("s", "ok", "P", "Q", "I", "cosphi").
    [[nodiscard]] core::OrderedMap summary() const;
    [[nodiscard]] core::OrderedMap summary(double t0, double k = 2.0) const;
    [[nodiscard]] TransientParameters transient() const;

private:
    double rs_;
    double xs_;
    double xm_;
    double rr_;
    double xr_;
};

}  // namespace tarvolt::circuits
