#pragma once
// One iteration of the multi-period OPF: a linearised DistFlow model of a radial feeder over all T steps.
//
// Per branch j from bus i to bus k (r, x in ohm per phase), with three-phase P, Q (MW, Mvar), v = V² (kV²) and
// ℓ the squared current (MVA²/kV²):
//     P_j = Σ_children P_c + r ℓ_j + load_k − generation_k          (and Q with x)
//     v_k = v_i − 2 (r P_j + x Q_j) + (r² + x²) ℓ_j
// ℓ_j v_i = P_j² + Q_j² is replaced by tangent planes of the paraboloid, vden ℓ_j ≥ 2 P̄ P_j + 2 Q̄ Q_j − P̄² − Q̄²,
// at fixed grid points scaled by the flow estimate and at the flows of earlier iterations. Every cut lies under
// the paraboloid and none bounds ℓ from above: r ℓ is priced at its step's loss price, so the optimum sits on the
// highest cut wherever a loss costs at the margin. Where it earns (its energy has only dearer outlets, or it
// holds a voltage down) ℓ rises above its cuts, and the driver raises that step's price.
//
// Columns, in creation order: P, Q, l (nb × T each), v (n × T), flat with column = first + j·T + t; then the
// renewables' blocks, the gensets', the batteries'; then import, export, q_source and, with export, dir.
// Rows: the device rows, the dir rows, per branch its balance, voltage, cut and limit families, then the source.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "der/economics/milp.hpp"
#include "der/economics/opf_records.hpp"
#include "der/feeder.hpp"
#include "der/feeder_topology.hpp"

namespace tarvolt::der::economics {

// A branch of the single-voltage equivalent: from-bus i (nearer the source), to-bus j, per-phase r and x (ohm,
// the mean of the self impedances) and its name.
struct BranchEntry {
    int i = 0;
    int j = 0;
    double r = 0.0;
    double x = 0.0;
    std::string name;
};

struct BranchData {
    Topology topo;
    std::vector<BranchEntry> br;  // breadth-first: a branch comes after the branch feeding its from-bus
};

// The topology's LoadFlowError for a feeder that is not one tree fed from its source, then a ValueError for a
// feeder with transformers.
[[nodiscard]] BranchData branch_data(const Feeder& fd);

// P² + Q² ≤ S² approached by the inscribed regular polygon of nseg sides: nseg families of T rows over the
// columns of p and q (MW, Mvar), s in MVA.
void capability(Model& m, Block p, Block q, double s, int nseg = 12);

// The solved values at the columns of idx, in its order.
[[nodiscard]] std::vector<double> get(const Solution& sol, const Index& idx);

// What every iteration of one call reads, fixed for the call; it refers to its problem, which must outlive it.
struct OpfContext {
    const OPFProblem* pb = nullptr;
    BranchData data;
    int n = 0;
    int nb = 0;
    int T = 0;
    double dt = 0.0;
    double kv = 0.0;                     // kV at the source bus
    std::vector<double> lp{};            // load multiplier per step
    std::vector<double> pl0{}, ql0{};    // MW, Mvar of nominal load per bus
    double smax_est = 0.0;               // MVA
    std::vector<double> price_import{};  // F/kWh per step
    std::vector<double> price_export{};
    double time_limit = 300.0;
    double gap = 1e-4;
};

// Checks the problem and prepares the call's context; nothing is built when the data are refused.
[[nodiscard]] OpfContext prepare_opf(const OPFProblem& pb, double time_limit = 300.0, double gap = 1e-4);

// Branch flows of an earlier iteration, nb × T row-major.
struct FlowPoint {
    std::vector<double> p;  // MW
    std::vector<double> q;  // Mvar
};

struct OpfModelSize {
    std::int64_t columns = 0;
    std::int64_t rows = 0;
    std::int64_t coefficients = 0;
    std::int64_t integers = 0;
};

// The size of the model that an iteration with n_extra earlier flow points builds, counted before building it.
[[nodiscard]] OpfModelSize opf_model_size(const OpfContext& ctx, std::int64_t n_extra);

struct OpfBuild {
    Model m{"opf"};
    Block P, Q, L, V;
    std::vector<std::pair<std::string, Block>> out;  // reported device blocks, then import, export, q_source
};

// The model of one iteration; vden is nb × T row-major (kV²), loss_price the price of each step's linearised
// losses (F/kWh, T values; empty: the problem's loss_penalty at every step). A model above the coefficient cap is
// refused.
[[nodiscard]] OpfBuild build_opf_model(const OpfContext& ctx, const std::vector<double>& vden,
                                       const std::vector<FlowPoint>& extra, std::span<const double> loss_price = {});

struct OpfIteration {
    Solution sol;
    OpfBuild build;
    std::vector<double> xP{}, xQ{}, xL{};  // nb × T
    std::vector<double> xV{};              // n × T, kV²
    std::vector<double> rs{};              // ohm per branch
    std::vector<double> loss_lin{};        // kW per step: 1000 Σ r ℓ
    std::vector<double> exact{};           // kW per step: 1000 Σ r (P² + Q²) / v_from
    // kW per step: 1000 Σ r max(0, ℓ − (P² + Q²) / vden), the linearised losses above what the flows carry at the
    // cuts' own denominators. Every cut lies under the paraboloid, so a loss held on its highest cut has none: a
    // positive excess is a loss raised because raising it paid, a loss that does not exist.
    std::vector<double> phantom{};
    // Per step, the first branch past the nose of its power-flow curve, −1 where none: its far end below the drop
    // across it (v_k < (r² + x²) ℓ), or its loss recomputed from the flows not finite (nothing at its from-bus).
    // Of the two states that carry a step's powers this is the lower, a voltage collapse, whose losses only ever
    // pay where a loss earns: its flows carry them, but no sound state does.
    std::vector<int> collapsed{};
};

[[nodiscard]] OpfIteration solve_once(const OpfContext& ctx, const std::vector<double>& vden,
                                      const std::vector<FlowPoint>& extra, std::span<const double> loss_price = {});

}  // namespace tarvolt::der::economics
