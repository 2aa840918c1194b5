// Fast decoupled load flow.
//
// The Newton step is decoupled and its blocks frozen: with B' = Im Y restricted to the rows and columns of
// the PV and PQ nodes, and B'' = Im Y restricted to those of the PQ nodes (both in ascending node order,
// the admittance matrix's own sign, every shunt susceptance on the diagonal included), each pass solves
//
//     B' · x = ΔP / V      δ ← δ − x        (PV and PQ nodes)
//     B''· y = ΔQ / V      V ← V − y        (PQ nodes)
//
// Since B ≈ −∂P/∂δ / V² for an inductive network, subtracting the solutions moves the state the way the
// Newton step would. Both half-steps rest on one evaluation of the injections, made at the start of the
// pass, and divide by the magnitudes of that moment. Nothing is damped or bounded.
//
// B' and B'' do not change during a call: each is factorised once, at the first pass that needs it, and a
// singular one is reported then, with that pass counted. A pass whose magnitude solve fails keeps the angle
// correction it has already applied.

#include "loadflow/fast_decoupled.hpp"

#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "network/bus_tables.hpp"

namespace tarvolt::loadflow {

namespace {

// Im Y at the rows and columns of `nodes`, in list order.
RealSparse susceptanceBlock(const AdmittanceRows& rows, std::span<const int> nodes) {
    std::vector<int> position(static_cast<std::size_t>(rows.numNodes()), -1);
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        position[static_cast<std::size_t>(nodes[k])] = static_cast<int>(k);
    }
    std::vector<Eigen::Triplet<double>> triplets;
    for (const int i : nodes) {
        for (int e = rows.rowBegin(i); e < rows.rowEnd(i); ++e) {
            const int col = position[static_cast<std::size_t>(rows.column(e))];
            if (col >= 0) {
                triplets.emplace_back(position[static_cast<std::size_t>(i)], col, rows.value(e).imag());
            }
        }
    }
    const auto size = static_cast<Eigen::Index>(nodes.size());
    RealSparse block(size, size);
    block.setFromTriplets(triplets.begin(), triplets.end());
    block.makeCompressed();
    return block;
}

// A factorisation made on first use; its outcome is kept for the whole call.
class FrozenFactor {
public:
    FrozenFactor(RealSparse matrix, FactorBackend backend) : matrix_(std::move(matrix)), factor_(backend) {}

    // x = matrix⁻¹ · rhs; false when the matrix is singular. A non-finite right-hand side or matrix is no
    // singularity: the solution is not finite and the run goes on to its pass limit, as a dense solve would.
    [[nodiscard]] bool solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x) {
        if (!factorised_) {
            factorised_ = true;
            finite_ = Eigen::Map<const Eigen::VectorXd>(matrix_.valuePtr(), matrix_.nonZeros()).allFinite();
            regular_ = matrix_.rows() == 0 || !finite_ || analyseAndFactorise();
        }
        if (!finite_) {
            x.setConstant(std::numeric_limits<double>::quiet_NaN());
        } else if (regular_ && matrix_.rows() > 0) {
            factor_.solve(rhs, x);
        }
        return regular_;
    }

private:
    bool analyseAndFactorise() {
        factor_.analyzePattern(matrix_);
        return factor_.factorize(matrix_);
    }

    RealSparse matrix_;
    SparseFactor factor_;
    bool factorised_ = false;
    bool regular_ = false;
    bool finite_ = true;
};

}  // namespace

LoadFlowOutcome solveFastDecoupled(const BusSystem& system, double precision, std::optional<int> maxIter,
                                   FactorBackend backend) {
    const AdmittanceRows rows(system.Y);
    const int n = rows.numNodes();
    const auto npvpq = static_cast<Eigen::Index>(system.pvpq.size());
    const auto npq = static_cast<Eigen::Index>(system.pq.size());
    FrozenFactor bp(susceptanceBlock(rows, system.pvpq), backend);
    FrozenFactor bpp(susceptanceBlock(rows, system.pq), backend);

    LoadFlowOutcome outcome;
    LoadFlowResult& r = outcome.result;
    r.V = system.V;
    r.angV = system.angV;
    r.P = Eigen::VectorXd::Zero(n);
    r.Q = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd rhsP(npvpq);
    Eigen::VectorXd rhsQ(npq);
    Eigen::VectorXd x(npvpq);
    Eigen::VectorXd y(npq);

    while (true) {
        busPowers(rows, r.V, r.angV, r.P, r.Q);
        if (runEnds(system, outcome, precision, maxIter)) {
            break;
        }
        for (Eigen::Index k = 0; k < npq; ++k) {
            const int b = system.pq[static_cast<std::size_t>(k)];
            rhsQ[k] = (system.Qsch[b] - r.Q[b]) / r.V[b];
        }
        if (npvpq > 0) {
            for (Eigen::Index k = 0; k < npvpq; ++k) {
                const int b = system.pvpq[static_cast<std::size_t>(k)];
                rhsP[k] = (system.Psch[b] - r.P[b]) / r.V[b];
            }
            if (!bp.solve(rhsP, x)) {
                outcome.exit = LoadFlowExit::singular;
                break;
            }
            for (Eigen::Index k = 0; k < npvpq; ++k) {
                r.angV[system.pvpq[static_cast<std::size_t>(k)]] -= x[k];
            }
        }
        if (npq > 0) {
            if (!bpp.solve(rhsQ, y)) {
                outcome.exit = LoadFlowExit::singular;
                break;
            }
            for (Eigen::Index k = 0; k < npq; ++k) {
                r.V[system.pq[static_cast<std::size_t>(k)]] -= y[k];
            }
        }
    }

    switch (outcome.exit) {
    case LoadFlowExit::converged:
        break;
    case LoadFlowExit::iterationLimit:
        outcome.message = fmt::format("découplé rapide : pas de convergence en {} itérations", r.cycles);
        break;
    case LoadFlowExit::singular:
        outcome.message = "matrice B' ou B'' singulière";
        break;
    }
    return outcome;
}

LoadFlowResult fastDecoupled(network::Network& net, double precision) {
    return fastDecoupled(net, precision, FAST_DECOUPLED_MAX_ITER);
}

LoadFlowResult fastDecoupled(network::Network& net, double precision, std::optional<int> maxIter) {
    return fastDecoupled(net, precision, maxIter, network::FlatStartBuild::full);
}

LoadFlowResult fastDecoupled(network::Network& net, double precision, std::optional<int> maxIter,
                             network::FlatStartBuild build) {
    const BusSystem system = readBusSystem(net, build);
    return finishLoadFlow(net, solveFastDecoupled(system, precision, maxIter));
}

}  // namespace tarvolt::loadflow
