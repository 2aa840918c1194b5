#include "loadflow/gauss_seidel.hpp"

#include <cmath>
#include <complex>

#include <gtest/gtest.h>

#include "loadflow/bus_fixtures.hpp"

namespace tarvolt::loadflow {
namespace {

using fixtures::admittance;
using fixtures::meshedSystem;

//   1 slack ── j0.1 ── 2 PQ ── j0.2 ── 3 PQ
BusSystem chain() {
    using C = std::complex<double>;
    BusSystem s;
    s.Y = admittance(4, {{1, 2, C(0.01, 0.1)}, {2, 3, C(0.02, 0.2)}});
    s.V = Eigen::Vector4d(0.0, 1.02, 1.0, 1.0);
    s.angV = Eigen::VectorXd::Zero(4);
    s.Psch = Eigen::Vector4d(0.0, 0.0, -0.3, -0.2);
    s.Qsch = Eigen::Vector4d(0.0, 0.0, -0.1, -0.05);
    s.pvpq = {2, 3};
    s.pq = {2, 3};
    return s;
}

TEST(GaussSeidel, ASweepUsesTheVoltagesItHasJustWritten) {
    const BusSystem s = chain();
    const Eigen::MatrixXcd Y(s.Y);
    const std::complex<double> v1 = 1.02;
    const std::complex<double> s2(-0.3, -0.1);
    const std::complex<double> s3(-0.2, -0.05);
    const std::complex<double> v2 = (std::conj(s2) / 1.0 - Y(2, 1) * v1 - Y(2, 3) * 1.0) / Y(2, 2);
    const std::complex<double> v3Seidel = (std::conj(s3) / 1.0 - Y(3, 2) * v2) / Y(3, 3);
    const std::complex<double> v3Jacobi = (std::conj(s3) / 1.0 - Y(3, 2) * 1.0) / Y(3, 3);

    const LoadFlowOutcome out = solveGaussSeidel(s, 1e-12, 1);
    ASSERT_EQ(out.result.cycles, 1);
    EXPECT_NEAR(out.result.V[2], std::abs(v2), 1e-14);  // one update, rounding only
    EXPECT_NEAR(out.result.V[3], std::abs(v3Seidel), 1e-14);
    EXPECT_NEAR(out.result.angV[3], std::arg(v3Seidel), 1e-14);
    EXPECT_GT(std::abs(std::abs(v3Jacobi) - std::abs(v3Seidel)), 1e-4);
    // The powers handed back belong to the voltages handed back.
    const auto [P, Q] = busPowers(s.Y, out.result.V, out.result.angV);
    EXPECT_NEAR(out.result.P[1], P[1], 1e-12);
    EXPECT_NEAR(out.result.Q[3], Q[3], 1e-12);
}

TEST(GaussSeidel, PVNodesStayAtTheirSetPointAfterEverySweep) {
    const BusSystem s = meshedSystem();
    for (const int sweeps : {1, 2, 5}) {
        SCOPED_TRACE(sweeps);
        const LoadFlowOutcome out = solveGaussSeidel(s, 1e-12, sweeps);
        EXPECT_EQ(out.result.cycles, sweeps);
        EXPECT_NEAR(out.result.V[2], 1.045, 1e-15);  // a rescaling to the set-point, rounding only
    }
}

TEST(GaussSeidel, AccelerationMovesOnlyPQNodes) {
    // Slack and two PV nodes: the acceleration factor has nothing to act on.
    const BusSystem pvOnly = fixtures::pvOnlySystem();
    const LoadFlowOutcome plain = solveGaussSeidel(pvOnly, 1e-9);
    const LoadFlowOutcome accelerated = solveGaussSeidel(pvOnly, 1e-9, 500, 1.6);
    ASSERT_EQ(plain.exit, LoadFlowExit::converged);
    EXPECT_EQ(plain.result.cycles, accelerated.result.cycles);
    EXPECT_EQ(plain.result.V, accelerated.result.V);
    EXPECT_EQ(plain.result.angV, accelerated.result.angV);

    // With PQ nodes it changes the path, not the solution.
    const LoadFlowOutcome fast = solveGaussSeidel(chain(), 1e-10, 500, 1.4);
    const LoadFlowOutcome slow = solveGaussSeidel(chain(), 1e-10);
    ASSERT_EQ(fast.exit, LoadFlowExit::converged);
    ASSERT_EQ(slow.exit, LoadFlowExit::converged);
    EXPECT_NE(fast.result.cycles, slow.result.cycles);
    EXPECT_NEAR(fast.result.V[3], slow.result.V[3], 1e-9);  // both converged to 1e-10 pu
}

TEST(GaussSeidel, ZeroSelfAdmittanceRunsToTheLimit) {
    // Node 3 is loaded but connected to nothing: its update divides by zero, which is no error but a
    // run that never converges.
    BusSystem s = chain();
    s.Y = admittance(4, {{1, 2, std::complex<double>(0.01, 0.1)}});
    const LoadFlowOutcome out = solveGaussSeidel(s, 1e-6);
    EXPECT_EQ(out.exit, LoadFlowExit::iterationLimit);
    EXPECT_EQ(out.result.cycles, 500);
    EXPECT_EQ(out.message, "Gauss-Seidel : pas de convergence en 500 itérations");
    EXPECT_FALSE(std::isfinite(out.result.V[3]));
}

TEST(GaussSeidel, SweepsEqualTheDenseDefinitionBitForBit) {
    // The sweeps written over the dense matrix, every column 1 … n − 1 included: the sparse sums skip only
    // exact zeros, in the same ascending order, so they must give the same bits.
    const BusSystem s = meshedSystem();
    const Eigen::MatrixXcd Y(s.Y);
    const int n = 6;
    std::vector<std::complex<double>> Vc(n);
    for (int k = 1; k < n; ++k) Vc[k] = s.V[k] * std::exp(std::complex<double>(0.0, 1.0) * s.angV[k]);
    for (int sweep = 0; sweep < 4; ++sweep) {
        for (const int b : s.pvpq) {
            std::complex<double> full = 0.0;
            std::complex<double> off = 0.0;
            for (int k = 1; k < n; ++k) {
                full += Y(b, k) * Vc[k];
                if (k != b) off += Y(b, k) * Vc[k];
            }
            if (b == 2) {
                const double Qcalc = (Vc[b] * std::conj(full)).imag();
                const std::complex<double> Vnew =
                    ((s.Psch[b] - std::complex<double>(0.0, 1.0) * Qcalc) / std::conj(Vc[b]) - off) / Y(b, b);
                Vc[b] = s.V[b] * Vnew / std::abs(Vnew);
            } else {
                const std::complex<double> Vnew =
                    ((s.Psch[b] - std::complex<double>(0.0, 1.0) * s.Qsch[b]) / std::conj(Vc[b]) - off) / Y(b, b);
                Vc[b] = Vc[b] + 1.0 * (Vnew - Vc[b]);
            }
        }
    }
    const LoadFlowOutcome out = solveGaussSeidel(s, 0.0, 4);
    ASSERT_EQ(out.result.cycles, 4);
    for (int k = 1; k < n; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(out.result.V[k], std::abs(Vc[k]));
        EXPECT_EQ(out.result.angV[k], std::arg(Vc[k]));
    }
}

}  // namespace
}  // namespace tarvolt::loadflow
