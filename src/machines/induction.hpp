#pragma once
// Cage induction machines in the load flow: a PQbus whose derType is "motor", "im" or "induction" absorbs
// the power of its equivalent circuit at the bus voltage instead of a fixed load.
//
// Per unit of the machine's own rating sn (MVA), on the network's base voltage. Powers leave the model in
// MW and Mvar as absorbed (motor convention: a generator driven at a constant torque absorbs a negative P).
//
// The load-flow layer is a fixed point between voltage and slip: run the inner load flow, evaluate every
// machine at the voltage it gave, write the new powers into the elements, and repeat until no power moves
// by 1e-7 pu of its machine's rating, at most 40 passes.
#include <array>
#include <complex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "circuits/induction_circuit.hpp"
#include "core/ordered_map.hpp"
#include "machines/settings.hpp"
#include "core/value.hpp"
#include "loadflow/load_flow.hpp"
#include "network/port.hpp"

namespace tarvolt::network {
class Dipole;
class Network;
}  // namespace tarvolt::network

namespace tarvolt::machines::induction {

inline constexpr std::array<SettingDefault, 8> DEFAULTS{{
    {"imRs", 0.01},
    {"imXs", 0.08},
    {"imXm", 3.0},
    {"imRr", 0.03},
    {"imXr", 0.08},
    {"imLoad", 0.8},       // load torque at synchronous speed, pu; negative: a generator
    {"imLoadExp", 2.0},    // exponent k of T0 (1 - s)^k
    {"imH", 0.5},          // inertia constant, s
}};

// A PQbus whose derType, lower-cased, is "motor", "im" or "induction".
[[nodiscard]] bool is_machine(const network::Dipole& d);

// The setting `key` as a real: its DEFAULTS entry (else 0.0) when absent or not convertible.
[[nodiscard]] double f(const core::OrderedMap& ex, std::string_view key);

class Machine {  // invariant: sn is finite and > 0; every circuit and load setting is finite
public:
    // Reads the element's settings. core::ValueError when a number setting is written as no number, when imSn
    // is missing or not a positive number, when the circuit refuses Xm or Rr, when another setting is not
    // finite, when a resistance, a leakage reactance or the R/X ratio is below 0, or when the inertia is not
    // positive.
    explicit Machine(const network::Dipole& d);

    [[nodiscard]] network::DipoleIndex d() const { return d_; }
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] double sn() const { return sn_; }  // MVA
    [[nodiscard]] const circuits::Circuit& c() const { return c_; }
    [[nodiscard]] double t0() const { return t0_; }  // pu
    [[nodiscard]] double k() const { return k_; }
    [[nodiscard]] double h() const { return h_; }    // s
    // The last operating point (s 0, ok true, te and i 0 before the first).
    [[nodiscard]] double s() const { return s_; }
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] double te() const { return te_; }  // pu
    [[nodiscard]] double i() const { return i_; }    // pu of rated current
    // Voltage (pu) of the layer's last evaluation; the model itself neither reads nor writes it.
    [[nodiscard]] double v() const { return v_; }
    void set_v(double v) { v_ = v; }

    // (P MW, Q Mvar) absorbed at the terminal voltage v (pu; only |v| counts); updates s, ok, te, i.
    std::pair<double, double> operate(std::complex<double> v);
    // operate, then the powers written into the element's Pload and Qload.
    std::pair<double, double> apply(network::Network& net, std::complex<double> v);
    // (R, X) in ohms referred to u_kv, from the locked-rotor impedance; independent of the operating point.
    [[nodiscard]] std::pair<double, double> sc_impedance(double u_kv) const;
    // "im-slip", "im-speed", "im-torque", "im-current", "im-stalled", "im-p", "im-q" (the last two read from
    // the element).
    [[nodiscard]] core::OrderedMap tags(const network::Network& net) const;

private:
    network::DipoleIndex d_;
    std::string name_;
    double sn_;
    circuits::Circuit c_;
    circuits::BreakdownSlips breakdown_;  // of c_, which never changes: searched at the first operate only
    double t0_;
    double k_;
    double h_;
    std::optional<double> rx_;  // imRX; none when absent
    double s_ = 0.0;
    bool ok_ = true;
    double te_ = 0.0;
    double i_ = 0.0;
    double v_ = 1.0;
};

// One Machine per machine element, in network order.
[[nodiscard]] std::vector<Machine> collect(const network::Network& net);

// Every machine at its 1 pu operating point, with a warning for each that has none there.
void normalize(network::Network& net);

// The warning of a machine without a stable operating point at v (pu): a stalled motor or a runaway generator.
[[nodiscard]] std::string stall_text(const Machine& m, double v);

// The machine layer around `inner`; returns the value of its last call of inner.
int solve_load_flow(network::Network& net, loadflow::LoadFlowSolver solver, double precision,
                    const loadflow::InnerLoadFlow& inner);

}  // namespace tarvolt::machines::induction
