#include "loadflow/newton_raphson.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "loadflow/bus_fixtures.hpp"
#include "loadflow/fast_decoupled.hpp"
#include "loadflow/gauss_seidel.hpp"

namespace tarvolt::loadflow {
namespace {

using fixtures::denseInjections;
using fixtures::meshedSystem;
using fixtures::twoBusSystem;

// The meshed system with scheduled injections taken from a chosen voltage profile: every solver must find
// that profile again from the flat start.
struct Manufactured {
    BusSystem system;
    Eigen::VectorXd V;
    Eigen::VectorXd angV;
    Eigen::VectorXcd S;
};

Manufactured manufactured() {
    Manufactured m;
    m.system = meshedSystem();
    m.V = Eigen::VectorXd(6);
    m.V << 0.0, 1.06, 1.045, 1.012, 0.993, 0.978;
    m.angV = Eigen::VectorXd(6);
    m.angV << 0.0, 0.0, -0.031, -0.082, -0.094, -0.113;
    m.S = denseInjections(m.system.Y, m.V, m.angV);
    for (int k = 1; k < 6; ++k) {
        m.system.Psch[k] = m.S[k].real();
        m.system.Qsch[k] = m.S[k].imag();
    }
    return m;
}

TEST(NewtonRaphson, TwoBusHandSolution) {
    // Lossless line: P2 = 10·V2·sin δ2 = −0.5 and Q2 = 10·V2·cos δ2 − 10·V2² = 0, so cos δ2 = V2 and
    // V2⁴ − V2² + 0.0025 = 0; the slack supplies Q1 = 10·(1 − V2²).
    const double v2 = std::sqrt((1.0 + std::sqrt(0.99)) / 2.0);
    const double delta2 = -std::asin(0.05 / v2);
    const LoadFlowOutcome out = solveNewtonRaphson(twoBusSystem(0.1, 0.5), 1e-6);
    ASSERT_EQ(out.exit, LoadFlowExit::converged);
    EXPECT_EQ(out.result.cycles, 3);
    EXPECT_EQ(out.message, "");
    EXPECT_NEAR(v2, 0.99874607311, 1e-11);  // the published figures of this case
    EXPECT_NEAR(delta2, -0.05008371058, 1e-11);
    // Quadratic convergence from a 1e-6 test leaves errors far below it.
    EXPECT_NEAR(out.result.V[2], v2, 1e-9);
    EXPECT_NEAR(out.result.angV[2], delta2, 1e-9);
    EXPECT_NEAR(out.result.P[1], 0.5, 1e-9);
    EXPECT_NEAR(out.result.Q[1], 0.0250628145, 1e-9);
    EXPECT_EQ(out.result.V[1], 1.0);
    EXPECT_EQ(out.result.angV[1], 0.0);
}

// The meshed system's Jacobian, filled as the solver fills it, at a state away from the flat start.
struct JacobianAtState {
    BusSystem s;
    Eigen::VectorXd V;
    Eigen::VectorXd angV;
    Eigen::MatrixXd J;
};

JacobianAtState meshedJacobian() {
    JacobianAtState at{.s = meshedSystem(), .V = Eigen::VectorXd(6), .angV = Eigen::VectorXd(6), .J = {}};
    at.V << 0.0, 1.06, 1.045, 0.97, 1.02, 0.95;
    at.angV << 0.0, 0.01, -0.04, -0.11, -0.07, -0.15;
    const AdmittanceRows rows(at.s.Y);
    Eigen::VectorXd P(6);
    Eigen::VectorXd Q(6);
    std::vector<double> c(static_cast<std::size_t>(rows.numEntries()));
    std::vector<double> sn(c.size());
    busPowers(rows, at.V, at.angV, P, Q, c, sn);
    NewtonJacobian jacobian(rows, at.s.pvpq, at.s.pq);
    jacobian.fill(rows, at.V, c, sn);
    at.J = Eigen::MatrixXd(jacobian.matrix());
    return at;
}

TEST(NewtonRaphson, JacobianEqualsFiniteDifferencesOfBusPowers) {
    const auto [s, V, angV, J] = meshedJacobian();
    ASSERT_EQ(J.rows(), 7);

    // Rows: ΔP of nodes 2..5, ΔQ of nodes 3..5; columns: δ of nodes 2..5, V of nodes 3..5.
    const auto rowValue = [&s](const Eigen::VectorXd& p, const Eigen::VectorXd& q, int row) {
        return row < 4 ? p[s.pvpq[static_cast<std::size_t>(row)]] : q[s.pq[static_cast<std::size_t>(row - 4)]];
    };
    const double h = 1e-6;
    for (int col = 0; col < 7; ++col) {
        Eigen::VectorXd Vp = V, Vm = V, ap = angV, am = angV;
        if (col < 4) {
            ap[s.pvpq[static_cast<std::size_t>(col)]] += h;
            am[s.pvpq[static_cast<std::size_t>(col)]] -= h;
        } else {
            Vp[s.pq[static_cast<std::size_t>(col - 4)]] += h;
            Vm[s.pq[static_cast<std::size_t>(col - 4)]] -= h;
        }
        const auto [Pp, Qp] = busPowers(s.Y, Vp, ap);
        const auto [Pm, Qm] = busPowers(s.Y, Vm, am);
        for (int row = 0; row < 7; ++row) {
            SCOPED_TRACE(testing::Message() << "row " << row << " column " << col);
            const double fd = (rowValue(Pp, Qp, row) - rowValue(Pm, Qm, row)) / (2.0 * h);
            EXPECT_NEAR(J(row, col), fd, 1e-7);  // central difference error ~h² times entries of order 40
        }
    }
}

TEST(NewtonRaphson, JacobianEqualsTheDenseDefinitionBitForBit) {
    // Every entry of the Jacobian from the dense definition, terms over all nodes 1 … n − 1 (zeros
    // included) in ascending order: the sparse fill must give the same bits.
    const auto [s, V, d, J] = meshedJacobian();
    const Eigen::MatrixXcd Y(s.Y);

    const auto a = [&](int i, int j) { return std::arg(Y(i, j)) - d[i] + d[j]; };
    Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(7, 7);
    const std::vector<int>& pvpq = s.pvpq;
    const std::vector<int>& pq = s.pq;
    for (int k = 0; k < 4; ++k) {
        const int i = pvpq[static_cast<std::size_t>(k)];
        for (int m = 0; m < 4; ++m) {
            const int j = pvpq[static_cast<std::size_t>(m)];
            if (i == j) {
                for (int l = 1; l < 6; ++l) {
                    if (l != i) dense(k, m) += V[i] * V[l] * std::abs(Y(i, l)) * std::sin(a(i, l));
                }
            } else {
                dense(k, m) = -V[i] * V[j] * std::abs(Y(i, j)) * std::sin(a(i, j));
            }
        }
        for (int m = 0; m < 3; ++m) {
            const int j = pq[static_cast<std::size_t>(m)];
            if (i == j) {
                dense(k, 4 + m) = 2 * V[i] * std::abs(Y(i, i)) * std::cos(std::arg(Y(i, i)));
                for (int l = 1; l < 6; ++l) {
                    if (l != i) dense(k, 4 + m) += V[l] * std::abs(Y(i, l)) * std::cos(a(i, l));
                }
            } else {
                dense(k, 4 + m) = V[i] * std::abs(Y(i, j)) * std::cos(a(i, j));
            }
        }
    }
    for (int k = 0; k < 3; ++k) {
        const int i = pq[static_cast<std::size_t>(k)];
        for (int m = 0; m < 4; ++m) {
            const int j = pvpq[static_cast<std::size_t>(m)];
            if (i == j) {
                for (int l = 1; l < 6; ++l) {
                    if (l != i) dense(4 + k, m) += V[i] * V[l] * std::abs(Y(i, l)) * std::cos(a(i, l));
                }
            } else {
                dense(4 + k, m) = -V[i] * V[j] * std::abs(Y(i, j)) * std::cos(a(i, j));
            }
        }
        for (int m = 0; m < 3; ++m) {
            const int j = pq[static_cast<std::size_t>(m)];
            if (i == j) {
                dense(4 + k, 4 + m) = -2 * V[i] * std::abs(Y(i, i)) * std::sin(std::arg(Y(i, i)));
                for (int l = 1; l < 6; ++l) {
                    if (l != i) dense(4 + k, 4 + m) -= V[l] * std::abs(Y(i, l)) * std::sin(a(i, l));
                }
            } else {
                dense(4 + k, 4 + m) = -V[i] * std::abs(Y(i, j)) * std::sin(a(i, j));
            }
        }
    }
    for (int r = 0; r < 7; ++r) {
        for (int col = 0; col < 7; ++col) {
            SCOPED_TRACE(testing::Message() << "row " << r << " column " << col);
            EXPECT_EQ(J(r, col), dense(r, col));
        }
    }
}

// The pattern as a general assembly gives it: triplets in any order, summed and sorted by Eigen. Row node i
// (a pvpq node) meets column node j when j = i or Y_ij is stored; a meeting gives the entries whose row
// and column exist (P rows and angle columns for every listed node, Q rows and magnitude columns for PQ
// nodes).
RealSparse generalPattern(const BusSystem& s) {
    const Eigen::Index n = s.Y.rows();
    const auto npvpq = static_cast<int>(s.pvpq.size());
    const int dim = npvpq + static_cast<int>(s.pq.size());
    std::vector<int> angle(static_cast<std::size_t>(n), -1);
    std::vector<int> magnitude(static_cast<std::size_t>(n), -1);
    for (int k = 0; k < npvpq; ++k) angle[static_cast<std::size_t>(s.pvpq[k])] = k;
    for (std::size_t k = 0; k < s.pq.size(); ++k) magnitude[s.pq[k]] = npvpq + static_cast<int>(k);
    std::vector<Eigen::Triplet<double>> triplets;
    for (Eigen::Index j = n - 1; j >= 1; --j) {  // columns backwards: order must not matter
        for (ComplexSparse::InnerIterator it(s.Y, j); it; ++it) {
            const auto i = static_cast<std::size_t>(it.row());
            for (const int row : {angle[i], magnitude[i]}) {
                for (const int col : {angle[j], magnitude[j]}) {
                    if (i != 0 && row >= 0 && col >= 0) triplets.emplace_back(row, col, 0.0);
                }
            }
        }
    }
    for (const int i : s.pvpq) {
        for (const int row : {angle[i], magnitude[i]}) {
            for (const int col : {angle[i], magnitude[i]}) {
                if (row >= 0 && col >= 0) triplets.emplace_back(row, col, 0.0);
            }
        }
    }
    RealSparse J(dim, dim);
    J.setFromTriplets(triplets.begin(), triplets.end());
    J.makeCompressed();
    return J;
}

// Every entry of the Jacobian from its dense definition, over any node lists: terms over all nodes
// 1 … n − 1 (zeros included) in ascending order.
Eigen::MatrixXd denseJacobian(const BusSystem& s, const Eigen::VectorXd& V, const Eigen::VectorXd& d) {
    const Eigen::MatrixXcd Y(s.Y);
    const int n = static_cast<int>(Y.rows());
    const auto a = [&](int i, int j) { return std::arg(Y(i, j)) - d[i] + d[j]; };
    const auto m = [&](int i, int j) { return std::abs(Y(i, j)); };
    const auto npvpq = static_cast<int>(s.pvpq.size());
    const int dim = npvpq + static_cast<int>(s.pq.size());
    Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(dim, dim);
    for (int r = 0; r < dim; ++r) {
        const bool pRow = r < npvpq;
        const int i = pRow ? s.pvpq[static_cast<std::size_t>(r)] : s.pq[static_cast<std::size_t>(r - npvpq)];
        for (int c = 0; c < dim; ++c) {
            const bool angleColumn = c < npvpq;
            const int j = angleColumn ? s.pvpq[static_cast<std::size_t>(c)] : s.pq[static_cast<std::size_t>(c - npvpq)];
            double& x = dense(r, c);
            if (i != j) {
                x = pRow ? (angleColumn ? -V[i] * V[j] * m(i, j) * std::sin(a(i, j)) : V[i] * m(i, j) * std::cos(a(i, j)))
                         : (angleColumn ? -V[i] * V[j] * m(i, j) * std::cos(a(i, j)) : -V[i] * m(i, j) * std::sin(a(i, j)));
                continue;
            }
            if (!angleColumn) x = (pRow ? 2 : -2) * V[i] * m(i, i) * (pRow ? std::cos(a(i, i)) : std::sin(a(i, i)));
            for (int l = 1; l < n; ++l) {
                if (l == i) continue;
                if (pRow && angleColumn) x += V[i] * V[l] * m(i, l) * std::sin(a(i, l));
                if (pRow && !angleColumn) x += V[l] * m(i, l) * std::cos(a(i, l));
                if (!pRow && angleColumn) x += V[i] * V[l] * m(i, l) * std::cos(a(i, l));
                if (!pRow && !angleColumn) x -= V[l] * m(i, l) * std::sin(a(i, l));
            }
        }
    }
    return dense;
}

// A system on Y with every node given a voltage profile that is not flat, so that every entry differs.
BusSystem systemOn(ComplexSparse Y, std::vector<int> pv, std::vector<int> pq) {
    BusSystem s;
    const Eigen::Index n = Y.rows();
    s.Y = std::move(Y);
    s.V = Eigen::VectorXd::Zero(n);
    s.angV = Eigen::VectorXd::Zero(n);
    for (Eigen::Index k = 1; k < n; ++k) {
        s.V[k] = 1.0 + 0.013 * static_cast<double>(k % 5) - 0.021 * static_cast<double>(k % 3);
        s.angV[k] = -0.017 * static_cast<double>(k) + 0.005 * static_cast<double>(k % 4);
    }
    s.Psch = s.Qsch = Eigen::VectorXd::Zero(n);
    std::merge(pv.begin(), pv.end(), pq.begin(), pq.end(), std::back_inserter(s.pvpq));
    s.pq = std::move(pq);
    s.pv = std::move(pv);
    return s;
}

TEST(NewtonRaphson, JacobianPatternAndValuesOnATableOfNetworks) {
    using C = std::complex<double>;
    using fixtures::admittance;
    // Y_24 stored without Y_42, an entry stored as an exact zero, node 5 with no diagonal, a coupling to
    // the neutral at node 3.
    ComplexSparse lopsided = admittance(6, {{1, 2, C(0.02, 0.06)}, {2, 3, C(0.05, 0.2)}, {3, 0, C(0.0, -8.0)}});
    {
        std::vector<Eigen::Triplet<C>> extra{{2, 4, C(-1.5, 4.0)}, {4, 1, C(0.0, 0.0)}, {4, 4, C(0.3, -2.0)},
                                             {5, 3, C(-0.5, 1.0)}, {3, 5, C(-0.4, 1.2)}, {0, 3, C(0.1, 0.1)}};
        ComplexSparse add(6, 6);
        add.setFromTriplets(extra.begin(), extra.end());
        lopsided = ComplexSparse(lopsided + add);
        lopsided.makeCompressed();
    }
    struct Case {
        const char* name;
        BusSystem system;
    };
    const Case cases[] = {
        {"meshed: slack, PV, PQ, phase shifter, shunt", meshedSystem()},
        {"two buses", twoBusSystem(0.1, 0.5)},
        {"PV nodes only", systemOn(admittance(6, fixtures::meshedBranches()), {2, 3, 4}, {})},
        {"slack only", systemOn(admittance(3, {{1, 2, C(0.01, 0.1)}}), {}, {})},
        {"slack in the middle, PV and PQ interleaved",
         systemOn(admittance(6, fixtures::meshedBranches()), {2, 5}, {1, 4})},
        {"isolated buses, listed and not",
         systemOn(admittance(8, {{1, 2, C(0.02, 0.1)}, {2, 4, C(0.03, 0.1)}, {7, 7, C(0.0, 1.0)}}), {4}, {2, 3, 6})},
        {"parallel branches and a transformer pair",
         systemOn(admittance(5, {{1, 2, C(0.02, 0.1)}, {1, 2, C(0.03, 0.12), 0.02}, {2, 3, C(0.0, 0.1), 0.0,
                                  std::polar(1.02, -0.1)}, {2, 3, C(0.0, 0.1), 0.0, std::polar(0.97, 0.0)},
                                 {3, 4, C(0.05, 0.2)}, {4, 2, C(0.05, 0.2)}}),
                  {3}, {2, 4})},
        {"one-sided entries, a stored zero, no diagonal", systemOn(lopsided, {2}, {3, 4, 5})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BusSystem& s = c.system;
        const AdmittanceRows rows(s.Y);
        NewtonJacobian jacobian(rows, s.pvpq, s.pq);
        const RealSparse& J = jacobian.matrix();
        const RealSparse general = generalPattern(s);
        ASSERT_TRUE(J.isCompressed());
        ASSERT_EQ(J.rows(), general.rows());
        ASSERT_EQ(J.cols(), general.cols());
        ASSERT_EQ(J.nonZeros(), general.nonZeros());
        EXPECT_TRUE(std::equal(J.outerIndexPtr(), J.outerIndexPtr() + J.cols() + 1, general.outerIndexPtr()));
        EXPECT_TRUE(std::equal(J.innerIndexPtr(), J.innerIndexPtr() + J.nonZeros(), general.innerIndexPtr()));

        // Two fills at two states: the second must rewrite every stored place, leaving nothing of the first.
        std::vector<double> cosines(static_cast<std::size_t>(rows.numEntries()));
        std::vector<double> sines(cosines.size());
        Eigen::VectorXd P(s.V.size());
        Eigen::VectorXd Q(s.V.size());
        Eigen::VectorXd V = s.V;
        Eigen::VectorXd angV = s.angV;
        for (const int pass : {1, 2}) {
            SCOPED_TRACE(pass);
            if (pass == 2) {
                V *= 1.03;
                angV.array() += 0.02;
            }
            busPowers(rows, V, angV, P, Q, cosines, sines);
            jacobian.fill(rows, V, cosines, sines);
            const Eigen::MatrixXd filled(J);
            const Eigen::MatrixXd dense = denseJacobian(s, V, angV);
            for (Eigen::Index r = 0; r < dense.rows(); ++r) {
                for (Eigen::Index col = 0; col < dense.cols(); ++col) {
                    SCOPED_TRACE(testing::Message() << "row " << r << " column " << col);
                    EXPECT_EQ(filled(r, col), dense(r, col));
                }
            }
        }
    }
}

TEST(LoadFlowSolvers, RecoverAManufacturedProfile) {
    const Manufactured m = manufactured();
    struct Case {
        const char* name;
        LoadFlowOutcome out;
        int maxCycles;
    };
    const Case cases[] = {
        {"Newton-Raphson", solveNewtonRaphson(m.system, 1e-10), 6},
        {"Newton-Raphson SparseLU", solveNewtonRaphson(m.system, 1e-10, 50, FactorBackend::sparseLU), 6},
        {"fast decoupled", solveFastDecoupled(m.system, 1e-10), 100},
        {"fast decoupled SparseLU", solveFastDecoupled(m.system, 1e-10, 100, FactorBackend::sparseLU), 100},
        {"Gauss-Seidel", solveGaussSeidel(m.system, 1e-10), 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.out.exit, LoadFlowExit::converged);
        EXPECT_LE(c.out.result.cycles, c.maxCycles);
        for (int k = 1; k < 6; ++k) {
            SCOPED_TRACE(k);
            // A 1e-10 pu mismatch on admittances of order 40 leaves voltage errors below 1e-9.
            EXPECT_NEAR(c.out.result.V[k], m.V[k], 1e-9);
            EXPECT_NEAR(c.out.result.angV[k], m.angV[k], 1e-9);
            EXPECT_NEAR(c.out.result.P[k], m.S[k].real(), 1e-9);
            EXPECT_NEAR(c.out.result.Q[k], m.S[k].imag(), 1e-9);
        }
        EXPECT_EQ(c.out.result.V[0], 0.0);
    }
    // PV and slack magnitudes are never moved by Newton-Raphson or fast decoupled.
    EXPECT_EQ(cases[0].out.result.V[2], 1.045);
    EXPECT_EQ(cases[2].out.result.V[2], 1.045);
}

TEST(LoadFlowSolvers, AgreeOnTheMeshedSystemAndBalancePower) {
    const BusSystem s = meshedSystem();
    const LoadFlowOutcome nr = solveNewtonRaphson(s, 1e-10);
    const LoadFlowOutcome fd = solveFastDecoupled(s, 1e-10);
    const LoadFlowOutcome gs = solveGaussSeidel(s, 1e-10);
    ASSERT_EQ(nr.exit, LoadFlowExit::converged);
    ASSERT_EQ(fd.exit, LoadFlowExit::converged);
    ASSERT_EQ(gs.exit, LoadFlowExit::converged);
    EXPECT_LE(nr.result.cycles, 5);
    for (int k = 1; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(fd.result.V[k], nr.result.V[k], 1e-9);  // all converged to 1e-10 pu
        EXPECT_NEAR(gs.result.V[k], nr.result.V[k], 1e-9);
        EXPECT_NEAR(fd.result.angV[k], nr.result.angV[k], 1e-9);
        EXPECT_NEAR(gs.result.angV[k], nr.result.angV[k], 1e-9);
    }
    // The sum of all injections is the loss in the series resistances minus the reactive generation of
    // the shunts: compute the active loss branch by branch from the solved voltages.
    double losses = 0.0;
    for (const fixtures::TestBranch& b : fixtures::meshedBranches()) {
        if (b.to == 0 || b.z.real() == 0.0) {
            continue;
        }
        const std::complex<double> vf = std::polar(nr.result.V[b.from], nr.result.angV[b.from]);
        const std::complex<double> vt = std::polar(nr.result.V[b.to], nr.result.angV[b.to]);
        losses += std::norm((vf - vt) / b.z) * b.z.real();
    }
    EXPECT_NEAR(nr.result.P.sum(), losses, 1e-9);
}

TEST(NewtonRaphson, SingularJacobianStopsAtTheFirstUpdate) {
    // Node 3 carries a load but no branch and no shunt: its rows of the Jacobian are all zero.
    BusSystem s = fixtures::isolatedLoadSystem();
    for (const FactorBackend backend : {FactorBackend::klu, FactorBackend::sparseLU}) {
        const LoadFlowOutcome out = solveNewtonRaphson(s, 1e-6, 50, backend);
        EXPECT_EQ(out.exit, LoadFlowExit::singular);
        EXPECT_EQ(out.message, "jacobien singulier : réseau mal conditionné");
        EXPECT_EQ(out.result.cycles, 1);
        EXPECT_EQ(out.result.V, s.V);  // the start state, with the powers evaluated from it
        EXPECT_EQ(out.result.angV, s.angV);
        EXPECT_EQ(out.result.P, busPowers(s.Y, s.V, s.angV).first);
    }
    // A schedule that overflows (two loads of 1e308 summed) leaves the Jacobian finite: the matrix is as
    // singular as before, and that is what the call reports, not a run to the pass limit.
    s.Psch[3] = -std::numeric_limits<double>::infinity();
    for (const FactorBackend backend : {FactorBackend::klu, FactorBackend::sparseLU}) {
        const LoadFlowOutcome out = solveNewtonRaphson(s, 1e-6, 50, backend);
        EXPECT_EQ(out.exit, LoadFlowExit::singular);
        EXPECT_EQ(out.message, "jacobien singulier : réseau mal conditionné");
        EXPECT_EQ(out.result.cycles, 1);
    }
    // On a regular Jacobian the same schedule is solved, and the non-finite state runs to the limit.
    BusSystem regular = twoBusSystem(0.1, 0.5);
    regular.Psch[2] = -std::numeric_limits<double>::infinity();
    const LoadFlowOutcome run = solveNewtonRaphson(regular, 1e-6);
    EXPECT_EQ(run.exit, LoadFlowExit::iterationLimit);
    EXPECT_EQ(run.message, "Newton-Raphson : pas de convergence en 50 itérations");
}

TEST(LoadFlowSolvers, ExitsOfTheFrame) {
    struct Case {
        const char* name;
        BusSystem system;
        double precision;
        std::optional<int> maxIter;
        LoadFlowExit exit;
        int cycles;
        const char* message;
    };
    BusSystem slackOnly;
    slackOnly.Y = fixtures::admittance(2, {{1, 0, std::complex<double>(2.0, 0.0)}});
    slackOnly.V = Eigen::Vector2d(0.0, 1.1);
    slackOnly.angV = Eigen::Vector2d(0.0, 0.3);
    slackOnly.Psch = slackOnly.Qsch = Eigen::VectorXd::Zero(2);
    const BusSystem loaded = twoBusSystem(0.1, 0.5);
    const BusSystem overloaded = twoBusSystem(0.1, 6.0);  // beyond the 5 pu that j0.1 can carry
    const auto [P0, Q0] = busPowers(loaded.Y, loaded.V, loaded.angV);
    const double startError = largestMismatch(loaded, P0, Q0);  // about the 0.5 pu load
    const Case cases[] = {
        {"slack only", slackOnly, 1e-6, 50, LoadFlowExit::converged, 0, ""},
        {"precision met exactly", loaded, startError, 50, LoadFlowExit::converged, 0, ""},
        {"precision just missed", loaded, std::nextafter(startError, 0.0), 0, LoadFlowExit::iterationLimit, 0,
         "Newton-Raphson : pas de convergence en 0 itérations"},
        {"no pass allowed", loaded, 1e-6, 0, LoadFlowExit::iterationLimit, 0,
         "Newton-Raphson : pas de convergence en 0 itérations"},
        {"no solution", overloaded, 1e-6, 50, LoadFlowExit::iterationLimit, 50,
         "Newton-Raphson : pas de convergence en 50 itérations"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LoadFlowOutcome out = solveNewtonRaphson(c.system, c.precision, c.maxIter);
        EXPECT_EQ(out.exit, c.exit);
        EXPECT_EQ(out.result.cycles, c.cycles);
        EXPECT_EQ(out.message, c.message);
    }
    // The lone slack's injection is that of its start voltage into its shunt: P = V²·G.
    const LoadFlowOutcome lone = solveNewtonRaphson(slackOnly, 1e-6);
    EXPECT_DOUBLE_EQ(lone.result.P[1], 1.1 * 1.1 * 0.5);
    EXPECT_NEAR(lone.result.Q[1], 0.0, 1e-15);

    // The other two solvers end at their own limits with their own texts.
    EXPECT_EQ(solveGaussSeidel(overloaded, 1e-6).message, "Gauss-Seidel : pas de convergence en 500 itérations");
    EXPECT_EQ(solveFastDecoupled(overloaded, 1e-6).message,
              "découplé rapide : pas de convergence en 100 itérations");
    EXPECT_EQ(solveGaussSeidel(slackOnly, 1e-6).exit, LoadFlowExit::converged);
    EXPECT_EQ(solveFastDecoupled(slackOnly, 1e-6).exit, LoadFlowExit::converged);
}

}  // namespace
}  // namespace tarvolt::loadflow
