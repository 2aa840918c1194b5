#pragma once
// One control state of a feeder for the volt/VAR study: a tap position (on the source voltage or on the
// ratio of one named transformer), capacitor bank steps and inverter reactive powers or control mode, solved
// by the three-phase load flow and reduced to the one number to minimise (losses, or the power drawn at the
// source under conservation voltage reduction) plus a penalty for voltages outside the band.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "der/feeder.hpp"
#include "der/load_flow_result.hpp"

namespace tarvolt::der::ivvc {

// Change of the source voltage per tap position, pu.
inline constexpr double TAP_STEP = 0.00625;

struct CapBank {
    std::string name{};
    std::string bus{};
    double q_step_kvar = 0.0;  // per step at nominal voltage; > 0 capacitor, < 0 reactor
    int n_steps = 0;
    int step0 = 0;  // position before any control
    double v_lo = 0.98;  // pu, local relay thresholds
    double v_hi = 1.02;
};

struct IVVCParams {
    std::string objective = "losses";  // "cvr": power drawn at the source, voltage-dependent loads
    double v_min = 0.95;  // pu
    double v_max = 1.05;  // pu
    int tap_min = -8;
    int tap_max = 8;
    double tap_step = TAP_STEP;  // pu per position, source-voltage mode
    std::optional<std::vector<double>> zip_{};  // Z, I, P fractions under "cvr"; absent or empty: 0.4, 0.3, 0.3
    double op_penalty = 0.002;  // per switching operation, relative to the step's warm-start cost
    int passes = 3;
    std::vector<std::string> strategies{"S0", "S1", "S2", "S3"};
    std::string oltc{};  // transformer whose tap changer is controlled; empty: the source voltage
    int oltc_pos0 = 0;   // position at which that transformer is described
    double oltc_pct = 1.25;  // % of its primary rating per position
    // The changer's ratio sits at the downstream end, its impedance in front of it: kv1 goes as
    // 1 / (1 + position × pct / 100), the impedance referred to the secondary as the square of that ratio, and
    // the position rises with the tap (position = oltc_pos0 + tap). Otherwise kv1 goes as the ratio and
    // position = oltc_pos0 − tap. Either way a higher tap raises the downstream voltage.
    bool oltc_downstream = false;
};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> NAMES{{
    {"S0", "sans réglage"},
    {"S1", "réglage local (Q(V), relais des gradins)"},
    {"S2", "IVVC centralisé (prise + gradins)"},
    {"S3", "IVVC/r (prise + gradins + onduleurs)"},
}};

// Active power (kW) by DER name; a DER not listed keeps its own p_kw.
using DerPowers = std::unordered_map<std::string, double>;

// Largest reactive power magnitude (kvar) of an inverter at an active power (kW): sqrt(max(s^2 - p^2, 0)).
[[nodiscard]] double qmax(const DER& d, double p_kw);

// Invariant: base() is the feeder given at construction, deep-copied once and never changed; the working
// feeder of an evaluation takes from it only what the evaluation changes.
class Eval {
public:
    // caps and p are held by reference and must outlive the evaluator.
    Eval(const Feeder& fd, const std::vector<CapBank>& caps, const IVVCParams& p);

    [[nodiscard]] const Feeder& base() const { return base_; }
    // Warm start of every load flow; absent after construction.
    void set_v0(std::optional<PhaseArray> v0) { v0_ = std::move(v0); }
    [[nodiscard]] const std::optional<PhaseArray>& v0() const { return v0_; }
    // Load flows that returned a result, converged or not.
    [[nodiscard]] std::int64_t n_eval() const { return n_eval_; }

    // tap: positions from the feeder's own setting; steps: bank positions in caps order (missing entries add
    // no bank load); q: kvar per DER in base order, imposed in mode "q"; mode: imposed on every DER when q is
    // absent. LoadFlowError "load flow non convergé" for an unconverged load flow (still counted).
    [[nodiscard]] LoadFlowResult run(double scale, const DerPowers& p_der, int tap, std::span<const int> steps,
                                     const std::vector<double>* q = nullptr,
                                     std::optional<std::string_view> mode = std::nullopt);
    // kW: losses (or source power under "cvr") plus 50 x load x the voltage excess beyond the band.
    [[nodiscard]] double cost(const LoadFlowResult& r) const;

private:
    Feeder base_;
    const std::vector<CapBank>& caps_;
    const IVVCParams& p_;
    double v_src0_;
    std::optional<PhaseArray> v0_{};
    std::int64_t n_eval_ = 0;
    Feeder work_;  // buses and lines as in base_; loads, DERs and transformers rewritten by every run
};

}  // namespace tarvolt::der::ivvc
