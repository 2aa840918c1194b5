#pragma once
// loadflow/: the balanced load flow (Newton-Raphson, Gauss-Seidel, fast decoupled) on the network's bus tables.
// Uses core and network; third party Eigen.
//
// The balanced load flow: the calling form shared by the three solvers, their method table, the per-unit
// problem they solve and the bus powers they evaluate.
//
// Every solver follows one frame. It reads the network's bus tables in per unit after a flat start, then
// repeats passes: evaluate the injections, form the mismatches (scheduled minus computed: P at the PV and
// PQ nodes, then Q at the PQ nodes), stop when the largest one is at most the precision, stop at the pass
// limit, else count the pass and update the voltages. The state of the last pass is always written back,
// converged or not. Failure is a status, never an exception: `converged`, `iterations` and `errorMessage`
// on the network, where a non-convergence text never replaces an earlier one and a singular-matrix text
// always does.
//
// Node 0 is the neutral reference: it is never solved, its bus-vector entries are 0 and no sum reads row or
// column 0 of the admittance matrix.

#include <array>
#include <complex>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace tarvolt::network {
class Network;
enum class FlatStartBuild;
}  // namespace tarvolt::network

namespace tarvolt::loadflow {

using ComplexSparse = Eigen::SparseMatrix<std::complex<double>>;

// Pass limits when the caller gives none.
inline constexpr int NEWTON_RAPHSON_MAX_ITER = 50;
inline constexpr int GAUSS_SEIDEL_MAX_ITER = 500;
inline constexpr int FAST_DECOUPLED_MAX_ITER = 100;
inline constexpr double GAUSS_SEIDEL_ACCEL = 1.0;

// What a solver wrote back, in per unit: injections (positive into the node), magnitudes on Ubase and
// angles in radians, all indexed by node number with entry 0 at 0; `cycles` counts the update passes.
struct LoadFlowResult {
    Eigen::VectorXd P;
    Eigen::VectorXd Q;
    Eigen::VectorXd V;
    Eigen::VectorXd angV;
    int cycles = 0;
};

// The calling form every regulator uses: the network and the mismatch tolerance (pu of Sbase). The
// solver sets the network's status fields and writes its results back; callers may ignore the result.
using LoadFlowSolver = LoadFlowResult (*)(network::Network& net, double precision);

// One complete load flow with every regulating layer inside the caller, as an outer regulating layer runs
// it: the network, the solver to use and the precision; it returns the layer's count (moves made, or the
// value of its own inner load flow) and leaves its outcome on the network.
using InnerLoadFlow = std::function<int(network::Network& net, LoadFlowSolver solver, double precision)>;

// maxIter none means no pass limit. Without `build` the flat start rebuilds everything.
LoadFlowResult newtonRaphson(network::Network& net, double precision);
LoadFlowResult newtonRaphson(network::Network& net, double precision, std::optional<int> maxIter);
LoadFlowResult newtonRaphson(network::Network& net, double precision, std::optional<int> maxIter,
                             network::FlatStartBuild build);
LoadFlowResult gaussSeidel(network::Network& net, double precision);
LoadFlowResult gaussSeidel(network::Network& net, double precision, std::optional<int> maxIter,
                           double accel = GAUSS_SEIDEL_ACCEL);
LoadFlowResult gaussSeidel(network::Network& net, double precision, std::optional<int> maxIter, double accel,
                           network::FlatStartBuild build);
LoadFlowResult fastDecoupled(network::Network& net, double precision);
LoadFlowResult fastDecoupled(network::Network& net, double precision, std::optional<int> maxIter);
LoadFlowResult fastDecoupled(network::Network& net, double precision, std::optional<int> maxIter,
                             network::FlatStartBuild build);

struct LoadFlowMethod {
    std::string_view name;  // the request's method tag, compared exactly, case included
    LoadFlowSolver solver;
};

inline constexpr std::array<LoadFlowMethod, 3> LOAD_FLOW_METHODS{{
    {"newtonRaphson", &newtonRaphson},
    {"gaussSeidel", &gaussSeidel},
    {"fastDecoupled", &fastDecoupled},
}};

// The solver of a method tag; Newton-Raphson for an empty or unknown tag.
[[nodiscard]] LoadFlowSolver loadFlowSolver(std::string_view method);

// The load flow `solver` runs, with its pass limit, but a flat start that rebuilds only what `build` names
// (see network::FlatStartBuild); a solver outside the method table rebuilds everything, as it always does.
LoadFlowResult loadFlowWithFlatStart(network::Network& net, LoadFlowSolver solver, double precision,
                                     network::FlatStartBuild build);

// ---------------------------------------------------------------------------------------------------
// The numeric layer: one load flow in per unit, independent of the element model.

// The problem as a call reads it at its start-up.
struct BusSystem {
    ComplexSparse Y;        // n × n per-unit admittance matrix, row and column 0 those of the neutral
    Eigen::VectorXd V;      // start magnitudes, pu; 0 at node 0 and at nodes without a bus element
    Eigen::VectorXd angV;   // start angles, rad
    Eigen::VectorXd Psch;   // scheduled active injection, pu, positive into the node
    Eigen::VectorXd Qsch;   // scheduled reactive injection, pu
    std::vector<int> pvpq;  // PV and PQ nodes, ascending
    std::vector<int> pq;    // PQ nodes, ascending
    std::vector<int> pv;    // PV nodes, ascending (read by Gauss-Seidel only)
};

enum class LoadFlowExit {
    converged,       // the largest mismatch met the precision
    iterationLimit,  // the pass limit was reached
    singular,        // a linear solve met a singular matrix
};

struct LoadFlowOutcome {
    LoadFlowResult result;
    LoadFlowExit exit = LoadFlowExit::iterationLimit;
    std::string message;  // the solver's text for a non-converged exit, empty when converged
};

// Row-wise view of the admittance matrix without the neutral's row and column, with the modulus and
// argument of every stored entry computed once. The solvers' sums run along a row in ascending column
// order over the stored entries: the dense definition's skipped terms are exact zeros, so the sums agree
// with it bit for bit.
class AdmittanceRows {
public:
    // What the rows keep besides modulus and argument: the complex values themselves, or not (for a solver
    // that reads only the polar form, which spares their block).
    enum class Values { kept, dropped };

    explicit AdmittanceRows(const ComplexSparse& Y, Values values = Values::kept);

    [[nodiscard]] int numNodes() const { return static_cast<int>(rowStart_.size()) - 1; }
    [[nodiscard]] int rowBegin(int bus) const { return rowStart_[bus]; }
    [[nodiscard]] int rowEnd(int bus) const { return rowStart_[bus + 1]; }
    [[nodiscard]] int column(int entry) const { return column_[entry]; }
    // Only for rows that keep their values.
    [[nodiscard]] std::complex<double> value(int entry) const { return value_[entry]; }
    [[nodiscard]] double magnitude(int entry) const { return magnitude_[entry]; }
    [[nodiscard]] double angle(int entry) const { return angle_[entry]; }  // rad, in [-π, π]
    [[nodiscard]] int numEntries() const { return static_cast<int>(column_.size()); }
    // Entry of Y[bus, bus], or -1 when it is not stored.
    [[nodiscard]] int diagonalEntry(int bus) const { return diagonal_[bus]; }

private:
    std::vector<int> rowStart_;
    // Per entry, each written once by the constructor (Eigen vectors start unset, sparing a clearing pass).
    Eigen::VectorXi column_;
    Eigen::VectorXcd value_;
    Eigen::VectorXd magnitude_;
    Eigen::VectorXd angle_;
    std::vector<int> diagonal_;
};

// The bus injections of the present voltages into P and Q (length n, entry 0 set to 0). When `cosines`
// and `sines` are not empty (length numEntries), the cosine and sine of every entry's angle term are kept
// there for a Jacobian built from the same state.
void busPowers(const AdmittanceRows& rows, const Eigen::VectorXd& V, const Eigen::VectorXd& angV,
               Eigen::VectorXd& P, Eigen::VectorXd& Q, std::span<double> cosines = {},
               std::span<double> sines = {});

// The same as a pair of new vectors, from the matrix itself.
[[nodiscard]] std::pair<Eigen::VectorXd, Eigen::VectorXd> busPowers(const ComplexSparse& Y,
                                                                    const Eigen::VectorXd& V,
                                                                    const Eigen::VectorXd& angV);

// Largest absolute mismatch over the PV and PQ nodes (active) and the PQ nodes (reactive); NaN as soon as
// one mismatch is NaN, 0.0 when both lists are empty.
[[nodiscard]] double largestMismatch(const BusSystem& system, const Eigen::VectorXd& P, const Eigen::VectorXd& Q);

// The frame's stopping rule, once a pass has put the injections of the present voltages in
// `outcome.result`: true when the run ends here, with `exit` converged when the largest mismatch met the
// precision, or left at iterationLimit when `cycles` reached the pass limit; otherwise the pass is counted and
// the solver updates the voltages. Convergence is tested first, so a run that meets the precision when the
// limit is reached counts as converged.
[[nodiscard]] bool runEnds(const BusSystem& system, LoadFlowOutcome& outcome, double precision,
                           std::optional<int> maxIter);

// ---------------------------------------------------------------------------------------------------
// The frame around a numeric solve.

// Flat start on the network and the per-unit problem read from it.
[[nodiscard]] BusSystem readBusSystem(network::Network& net);
[[nodiscard]] BusSystem readBusSystem(network::Network& net, network::FlatStartBuild build);

// Status fields and write-back after a numeric solve; returns the written result.
LoadFlowResult finishLoadFlow(network::Network& net, LoadFlowOutcome outcome);

}  // namespace tarvolt::loadflow
