// Newton-Raphson load flow.
//
// Unknowns, in this order: the angles δ of the PV and PQ nodes (list pvpq, ascending), then the magnitudes
// V of the PQ nodes (list pq, ascending). Equations, in the same order: the active mismatches
// ΔP_i = Psch_i − P_i of the pvpq nodes, then the reactive mismatches ΔQ_i = Qsch_i − Q_i of the pq nodes,
// where, with a_il = θ_il − δ_i + δ_l and Y_il = |Y_il|·e^(jθ_il), over the nodes l = 1 … n − 1,
//
//     P_i = Σ_l V_i·V_l·|Y_il|·cos a_il        Q_i = −Σ_l V_i·V_l·|Y_il|·sin a_il.
//
// The Jacobian J = [∂P/∂δ ∂P/∂V; ∂Q/∂δ ∂Q/∂V] has, for j ≠ i (Σ' runs over l ≠ i):
//
//     ∂P_i/∂δ_j = −V_i·V_j·|Y_ij|·sin a_ij      ∂P_i/∂δ_i = Σ' V_i·V_l·|Y_il|·sin a_il
//     ∂P_i/∂V_j =  V_i·|Y_ij|·cos a_ij          ∂P_i/∂V_i = 2·V_i·|Y_ii|·cos θ_ii + Σ' V_l·|Y_il|·cos a_il
//     ∂Q_i/∂δ_j = −V_i·V_j·|Y_ij|·cos a_ij      ∂Q_i/∂δ_i = Σ' V_i·V_l·|Y_il|·cos a_il
//     ∂Q_i/∂V_j = −V_i·|Y_ij|·sin a_ij          ∂Q_i/∂V_i = −2·V_i·|Y_ii|·sin θ_ii − Σ' V_l·|Y_il|·sin a_il
//
// The magnitude columns are derivatives by V itself (not V·∂/∂V), so the step J·x = [ΔP; ΔQ] adds x to
// the angles and to the magnitudes unscaled. A PV node is a row and a column of ∂P/∂δ only: its magnitude
// stays at its set-point and its reactive injection is an outcome. The slack node is neither a row nor a
// column, but its voltage enters every sum.
//
// Sparsity: J_ij is structurally zero unless Y_ij is stored, so J takes the admittance pattern restricted
// to the index lists, plus the diagonal. It is analysed once per solve and refactorised at every pass.

#include "loadflow/newton_raphson.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "network/bus_tables.hpp"

namespace tarvolt::loadflow {

NewtonJacobian::NewtonJacobian(const AdmittanceRows& rows, std::span<const int> pvpq, std::span<const int> pq)
    : rowNodes_(pvpq.begin(), pvpq.end()) {
    // Strictly ascending lists, pq within pvpq, are what leaves the pattern below sorted column by column.
    assert(std::adjacent_find(pvpq.begin(), pvpq.end(), std::greater_equal<>()) == pvpq.end());
    assert(std::adjacent_find(pq.begin(), pq.end(), std::greater_equal<>()) == pq.end());
    assert(std::includes(pvpq.begin(), pvpq.end(), pq.begin(), pq.end()));
    const int n = rows.numNodes();
    const int npvpq = static_cast<int>(pvpq.size());
    const int dim = npvpq + static_cast<int>(pq.size());
    std::vector<int> angleColumn(static_cast<std::size_t>(n), -1);
    std::vector<int> magnitudeColumn(static_cast<std::size_t>(n), -1);
    for (int k = 0; k < npvpq; ++k) {
        angleColumn[static_cast<std::size_t>(pvpq[k])] = k;
    }
    for (int k = 0; k < static_cast<int>(pq.size()); ++k) {
        magnitudeColumn[static_cast<std::size_t>(pq[k])] = npvpq + k;
    }

    // Slot tables are left unset where fill never reads them (rows of the slack and of unlisted nodes, the
    // stored diagonal entries): everything fill reads is written below.
    for (Eigen::VectorXi* slots : {&offPA_, &offPV_, &offQA_, &offQV_}) {
        slots->resize(rows.numEntries());
    }
    for (Eigen::VectorXi* slots : {&diagPA_, &diagPV_, &diagQA_, &diagQV_}) {
        slots->resize(n);
    }

    // The pattern is written in compressed form straight away. Row i (a pvpq node) meets column node j when
    // j = i or Y_ij is stored, and then in both of j's columns (angle, and magnitude for a PQ node): so both
    // hold the same rows, the P rows of the nodes that meet j, then the Q rows of the PQ nodes among them.
    // Rows are visited in ascending order, and both lists are ascending, so handing out each column's
    // places in visiting order leaves every column sorted, as a compressed matrix must be.
    std::vector<int> linkedP(static_cast<std::size_t>(n), 0);
    std::vector<int> linkedQ(static_cast<std::size_t>(n), 0);
    for (const int i : pvpq) {
        const bool qRow = magnitudeColumn[static_cast<std::size_t>(i)] >= 0;
        ++linkedP[static_cast<std::size_t>(i)];
        linkedQ[static_cast<std::size_t>(i)] += qRow ? 1 : 0;
        for (int e = rows.rowBegin(i); e < rows.rowEnd(i); ++e) {
            const auto j = static_cast<std::size_t>(rows.column(e));
            if (j != static_cast<std::size_t>(i)) {
                ++linkedP[j];
                linkedQ[j] += qRow ? 1 : 0;
            }
        }
    }
    J_.resize(dim, dim);
    int* outer = J_.outerIndexPtr();
    outer[0] = 0;
    for (int c = 0; c < dim; ++c) {
        const auto node = static_cast<std::size_t>(c < npvpq ? pvpq[c] : pq[c - npvpq]);
        outer[c + 1] = outer[c] + linkedP[node] + linkedQ[node];
    }
    J_.resizeNonZeros(outer[dim]);
    int* inner = J_.innerIndexPtr();

    // Per column node (a pvpq node): the next free places of its P rows and of its Q rows in its angle
    // column, and how far beyond lies the same place in its magnitude column (-1 for a PV node). The two
    // counts are done with, so their room is reused.
    std::vector<int>& nextP = linkedP;
    std::vector<int>& nextQ = linkedQ;
    std::vector<int> toMagnitude(static_cast<std::size_t>(n), -1);
    for (int c = 0; c < npvpq; ++c) {
        const auto node = static_cast<std::size_t>(pvpq[c]);
        const int colV = magnitudeColumn[node];
        nextQ[node] = outer[c] + nextP[node];
        nextP[node] = outer[c];
        if (colV >= 0) {
            toMagnitude[node] = outer[colV] - outer[c];
        }
    }
    // Places of row i in the columns of node j (a slot of a column j lacks is -1, as is a Q slot of a PV row).
    struct Places {
        int pa, pv, qa, qv;
    };
    const auto place = [&](int rowP, int rowQ, std::size_t j) {
        Places at{-1, -1, -1, -1};
        if (angleColumn[j] < 0) {
            return at;
        }
        at.pa = nextP[j]++;
        inner[at.pa] = rowP;
        if (rowQ >= 0) {
            at.qa = nextQ[j]++;
            inner[at.qa] = rowQ;
        }
        const int shift = toMagnitude[j];
        if (shift >= 0) {
            at.pv = at.pa + shift;
            inner[at.pv] = rowP;
            if (rowQ >= 0) {
                at.qv = at.qa + shift;
                inner[at.qv] = rowQ;
            }
        }
        return at;
    };
    for (const int i : pvpq) {
        const auto node = static_cast<std::size_t>(i);
        const int rowP = angleColumn[node];
        const int rowQ = magnitudeColumn[node];
        // Column node i meets row i once only, so its place is taken before the row's other entries or
        // after them alike: no other row i entry lands in node i's columns.
        const Places d = place(rowP, rowQ, node);
        diagPA_[node] = d.pa;
        diagPV_[node] = d.pv;
        diagQA_[node] = d.qa;
        diagQV_[node] = d.qv;
        for (int e = rows.rowBegin(i); e < rows.rowEnd(i); ++e) {
            const int j = rows.column(e);
            if (j == i) {
                continue;
            }
            const auto entry = static_cast<std::size_t>(e);
            const Places o = place(rowP, rowQ, static_cast<std::size_t>(j));
            offPA_[entry] = o.pa;
            offPV_[entry] = o.pv;
            offQA_[entry] = o.qa;
            offQV_[entry] = o.qv;
        }
    }
}

void NewtonJacobian::fill(const AdmittanceRows& rows, const Eigen::VectorXd& V, std::span<const double> cosines,
                          std::span<const double> sines) {
    // No clearing first: every stored place is the slot of exactly one derivative below, written at every fill.
    double* value = J_.valuePtr();
    for (const int i : rowNodes_) {
        const auto node = static_cast<std::size_t>(i);
        const double vi = V[i];
        const bool pqRow = diagQV_[node] >= 0;
        // Diagonal terms start from the self-admittance term and then take the other nodes one by one in
        // ascending order, as the dense definition sums them.
        double dPA = 0.0;
        double dPV = 0.0;
        double dQA = 0.0;
        double dQV = 0.0;
        if (pqRow) {
            const int d = rows.diagonalEntry(i);
            const double m = d >= 0 ? rows.magnitude(d) : 0.0;
            const double theta = d >= 0 ? rows.angle(d) : 0.0;
            dPV = 2.0 * vi * m * std::cos(theta);
            dQV = -2.0 * vi * m * std::sin(theta);
        }
        for (int e = rows.rowBegin(i); e < rows.rowEnd(i); ++e) {
            const int j = rows.column(e);
            if (j == i) {
                continue;
            }
            const auto entry = static_cast<std::size_t>(e);
            const double vj = V[j];
            const double m = rows.magnitude(e);
            const double c = cosines[entry];
            const double s = sines[entry];
            const double vivjm = vi * vj * m;
            dPA += vivjm * s;
            dPV += vj * m * c;
            if (offPA_[entry] >= 0) {
                value[offPA_[entry]] = -(vivjm * s);
            }
            if (offPV_[entry] >= 0) {
                value[offPV_[entry]] = vi * m * c;
            }
            if (pqRow) {
                dQA += vivjm * c;
                dQV -= vj * m * s;
                if (offQA_[entry] >= 0) {
                    value[offQA_[entry]] = -(vivjm * c);
                }
                if (offQV_[entry] >= 0) {
                    value[offQV_[entry]] = -(vi * m * s);
                }
            }
        }
        value[diagPA_[node]] = dPA;
        if (pqRow) {
            value[diagPV_[node]] = dPV;
            value[diagQA_[node]] = dQA;
            value[diagQV_[node]] = dQV;
        }
    }
}

LoadFlowOutcome solveNewtonRaphson(const BusSystem& system, double precision, std::optional<int> maxIter,
                                   FactorBackend backend) {
    const AdmittanceRows rows(system.Y, AdmittanceRows::Values::dropped);
    const int n = rows.numNodes();
    const int npvpq = static_cast<int>(system.pvpq.size());
    const int npq = static_cast<int>(system.pq.size());
    const int dim = npvpq + npq;

    LoadFlowOutcome outcome;
    LoadFlowResult& r = outcome.result;
    r.V = system.V;
    r.angV = system.angV;
    r.P = Eigen::VectorXd::Zero(n);
    r.Q = Eigen::VectorXd::Zero(n);
    // Unset until the first busPowers, which writes every entry.
    Eigen::VectorXd cosines(rows.numEntries());
    Eigen::VectorXd sines(rows.numEntries());
    NewtonJacobian jacobian(rows, system.pvpq, system.pq);
    SparseFactor factor(backend);
    bool analysed = false;
    Eigen::VectorXd residuals(dim);
    Eigen::VectorXd increments(dim);

    while (true) {
        busPowers(rows, r.V, r.angV, r.P, r.Q, std::span<double>(cosines.data(), cosines.size()),
                  std::span<double>(sines.data(), sines.size()));
        if (runEnds(system, outcome, precision, maxIter)) {
            break;
        }
        if (dim == 0) {
            continue;
        }
        for (int k = 0; k < npvpq; ++k) {
            residuals[k] = system.Psch[system.pvpq[k]] - r.P[system.pvpq[k]];
        }
        for (int k = 0; k < npq; ++k) {
            residuals[npvpq + k] = system.Qsch[system.pq[k]] - r.Q[system.pq[k]];
        }
        jacobian.fill(rows, r.V, std::span<const double>(cosines.data(), cosines.size()),
                      std::span<const double>(sines.data(), sines.size()));
        const RealSparse& J = jacobian.matrix();
        const Eigen::Map<const Eigen::VectorXd> values(J.valuePtr(), J.nonZeros());
        if (!values.allFinite()) {
            // A state that is no longer finite is a run that cannot converge, not a singular matrix: let it
            // go on to the pass limit, as a dense solve would with NaN everywhere. A non-finite right-hand
            // side alone leaves the matrix's singularity decidable, so it goes through the factorisation.
            increments.setConstant(std::numeric_limits<double>::quiet_NaN());
        } else {
            if (!analysed) {
                factor.analyzePattern(J);
                analysed = true;
            }
            if (!factor.factorize(J)) {
                outcome.exit = LoadFlowExit::singular;
                break;
            }
            factor.solve(residuals, increments);
        }
        for (int k = 0; k < npvpq; ++k) {
            r.angV[system.pvpq[k]] += increments[k];
        }
        for (int k = 0; k < npq; ++k) {
            r.V[system.pq[k]] += increments[npvpq + k];
        }
    }

    switch (outcome.exit) {
    case LoadFlowExit::converged:
        break;
    case LoadFlowExit::iterationLimit:
        outcome.message = fmt::format("Newton-Raphson : pas de convergence en {} itérations", r.cycles);
        break;
    case LoadFlowExit::singular:
        outcome.message = "jacobien singulier : réseau mal conditionné";
        break;
    }
    return outcome;
}

LoadFlowResult newtonRaphson(network::Network& net, double precision) {
    return newtonRaphson(net, precision, NEWTON_RAPHSON_MAX_ITER);
}

LoadFlowResult newtonRaphson(network::Network& net, double precision, std::optional<int> maxIter) {
    return newtonRaphson(net, precision, maxIter, network::FlatStartBuild::full);
}

LoadFlowResult newtonRaphson(network::Network& net, double precision, std::optional<int> maxIter,
                             network::FlatStartBuild build) {
    const BusSystem system = readBusSystem(net, build);
    return finishLoadFlow(net, solveNewtonRaphson(system, precision, maxIter));
}

}  // namespace tarvolt::loadflow
