#pragma once
// Full Newton-Raphson load flow in polar coordinates, with a sparse Jacobian of fixed pattern.

#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "loadflow/load_flow.hpp"
#include "network/sparse_factor.hpp"

namespace tarvolt::loadflow {

// The sparse factorisation lives in network/, which the nodal solution shares with the load flow.
using network::FactorBackend;
using network::RealSparse;
using network::SparseFactor;

// The Jacobian of the bus injections by the angles of the PV and PQ nodes and the magnitudes of the PQ
// nodes. Invariant: the sparsity is fixed at construction (it follows the admittance pattern and the bus
// types only); fill rewrites the values through slots recorded once, without searching or allocating.
class NewtonJacobian {
public:
    // pvpq and pq as a BusSystem holds them: ascending, pq within pvpq.
    NewtonJacobian(const AdmittanceRows& rows, std::span<const int> pvpq, std::span<const int> pq);

    // Values at the state (V, angV) whose entry cosines and sines busPowers has just kept.
    void fill(const AdmittanceRows& rows, const Eigen::VectorXd& V, std::span<const double> cosines,
              std::span<const double> sines);

    // The pattern, with the values of the last fill (unset before the first).
    [[nodiscard]] const RealSparse& matrix() const { return J_; }

private:
    RealSparse J_;
    std::vector<int> rowNodes_;  // the PV and PQ nodes, in row order
    // Per stored admittance entry (i, j), i ≠ j, of a row node i: slot in J_.valuePtr() of ∂P_i/∂δ_j,
    // ∂P_i/∂V_j, ∂Q_i/∂δ_j and ∂Q_i/∂V_j, or -1 when that derivative is no entry of the Jacobian. Entries
    // of other rows, which fill never reads, are left unset (Eigen vectors start so).
    Eigen::VectorXi offPA_, offPV_, offQA_, offQV_;
    // Per row node i: slot of the same four derivatives with j = i, -1 when absent (a PV node has only the
    // first); unset for the other nodes.
    Eigen::VectorXi diagPA_, diagPV_, diagQA_, diagQV_;
};

[[nodiscard]] LoadFlowOutcome solveNewtonRaphson(const BusSystem& system, double precision,
                                                 std::optional<int> maxIter = NEWTON_RAPHSON_MAX_ITER,
                                                 FactorBackend backend = FactorBackend::klu);

}  // namespace tarvolt::loadflow
