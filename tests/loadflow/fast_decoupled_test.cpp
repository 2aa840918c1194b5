#include "loadflow/fast_decoupled.hpp"

#include <cmath>
#include <complex>
#include <limits>

#include <gtest/gtest.h>

#include "loadflow/bus_fixtures.hpp"
#include "loadflow/newton_raphson.hpp"

namespace tarvolt::loadflow {
namespace {

using fixtures::admittance;
using C = std::complex<double>;

//   1 slack ── R ── 2 PQ ── R ── 3 PQ        (no reactance anywhere: B' = B'' = 0)
BusSystem resistive(double load) {
    BusSystem s;
    s.Y = admittance(4, {{1, 2, C(0.1, 0.0)}, {2, 3, C(0.2, 0.0)}});
    s.V = Eigen::Vector4d(0.0, 1.0, 1.0, 1.0);
    s.angV = Eigen::VectorXd::Zero(4);
    s.Psch = Eigen::Vector4d(0.0, 0.0, -load, -load);
    s.Qsch = Eigen::VectorXd::Zero(4);
    s.pvpq = {2, 3};
    s.pq = {2, 3};
    return s;
}

TEST(FastDecoupled, SingularSusceptanceReportedAtTheFirstSolve) {
    for (const FactorBackend backend : {FactorBackend::klu, FactorBackend::sparseLU}) {
        const BusSystem s = resistive(0.1);
        const LoadFlowOutcome out = solveFastDecoupled(s, 1e-6, 100, backend);
        EXPECT_EQ(out.exit, LoadFlowExit::singular);
        EXPECT_EQ(out.message, "matrice B' ou B'' singulière");
        EXPECT_EQ(out.result.cycles, 1);
        EXPECT_EQ(out.result.V, s.V);
        EXPECT_EQ(out.result.angV, s.angV);
        // A network that meets the precision at the start attempts no solve, so reports nothing.
        const LoadFlowOutcome idle = solveFastDecoupled(resistive(0.0), 1e-6, 100, backend);
        EXPECT_EQ(idle.exit, LoadFlowExit::converged);
        EXPECT_EQ(idle.result.cycles, 0);
    }
    // Newton-Raphson, whose Jacobian also holds the conductances, solves the same network.
    EXPECT_EQ(solveNewtonRaphson(resistive(0.1), 1e-6).exit, LoadFlowExit::converged);

    // A loaded node with no stored admittance at all leaves an empty column in both matrices.
    const BusSystem isolated = fixtures::isolatedLoadSystem();
    for (const FactorBackend backend : {FactorBackend::klu, FactorBackend::sparseLU}) {
        const LoadFlowOutcome out = solveFastDecoupled(isolated, 1e-6, 100, backend);
        EXPECT_EQ(out.exit, LoadFlowExit::singular);
        EXPECT_EQ(out.result.cycles, 1);
    }
}

TEST(FastDecoupled, SingularMagnitudeMatrixKeepsTheAngleStep) {
    //   1 slack ── j0.1 ── 2 PV ── j0.1 ── 3 PQ ─┤├ j10 to the neutral
    // The capacitor cancels the susceptance of node 3, so B'' = [0] while B' stays regular.
    BusSystem s;
    s.Y = admittance(4, {{1, 2, C(0.0, 0.1)}, {2, 3, C(0.0, 0.1)}, {3, 0, C(0.0, -0.1)}});
    s.V = Eigen::Vector4d(0.0, 1.0, 1.0, 1.0);
    s.angV = Eigen::VectorXd::Zero(4);
    s.Psch = Eigen::Vector4d(0.0, 0.0, 0.2, -0.5);
    s.Qsch = Eigen::Vector4d(0.0, 0.0, 0.0, -0.1);
    s.pvpq = {2, 3};
    s.pq = {3};
    s.pv = {2};
    ASSERT_EQ(Eigen::MatrixXcd(s.Y)(3, 3).imag(), 0.0);
    const auto [P0, Q0] = busPowers(s.Y, s.V, s.angV);

    const LoadFlowOutcome out = solveFastDecoupled(s, 1e-6);
    EXPECT_EQ(out.exit, LoadFlowExit::singular);
    EXPECT_EQ(out.result.cycles, 1);
    // B' = [[−20, 10], [10, 0]] with ΔP/V = (0.2, −0.5): x = (−0.05, −0.08), subtracted from the angles.
    EXPECT_NEAR(out.result.angV[2], 0.05, 1e-14);  // one 2×2 solve, rounding only
    EXPECT_NEAR(out.result.angV[3], 0.08, 1e-14);
    EXPECT_EQ(out.result.V[3], 1.0);
    EXPECT_EQ(out.result.P, P0);  // the powers of the start of the failed pass
    EXPECT_EQ(out.result.Q, Q0);
}

TEST(FastDecoupled, WithoutPQNodesOnlyAnglesMove) {
    const BusSystem s = fixtures::pvOnlySystem();
    const LoadFlowOutcome out = solveFastDecoupled(s, 1e-9);
    ASSERT_EQ(out.exit, LoadFlowExit::converged);
    EXPECT_EQ(out.result.V, s.V);
    EXPECT_NEAR(out.result.P[2], 0.3, 1e-9);
    EXPECT_NEAR(out.result.P[3], -0.4, 1e-9);
}

TEST(FastDecoupled, NonFiniteStateRunsToTheLimit) {
    // A PQ node starting at zero magnitude divides its mismatch by zero: no error, no convergence.
    BusSystem s = fixtures::twoBusSystem(0.1, 0.5);
    s.V[2] = 0.0;
    const LoadFlowOutcome out = solveFastDecoupled(s, 1e-6);
    EXPECT_EQ(out.exit, LoadFlowExit::iterationLimit);
    EXPECT_EQ(out.result.cycles, 100);
    EXPECT_EQ(out.message, "découplé rapide : pas de convergence en 100 itérations");

    // An infinite susceptance (a series impedance that underflows to zero) makes B' non-finite. That is a
    // state that cannot converge, not a singular matrix: the run goes to its limit with the same text.
    for (const FactorBackend backend : {FactorBackend::klu, FactorBackend::sparseLU}) {
        BusSystem huge = fixtures::twoBusSystem(0.1, 0.5);
        huge.Y.coeffRef(2, 2) = C(0.0, -std::numeric_limits<double>::infinity());
        const LoadFlowOutcome run = solveFastDecoupled(huge, 1e-6, 100, backend);
        EXPECT_EQ(run.exit, LoadFlowExit::iterationLimit);
        EXPECT_EQ(run.result.cycles, 100);
        EXPECT_EQ(run.message, "découplé rapide : pas de convergence en 100 itérations");
    }
}

}  // namespace
}  // namespace tarvolt::loadflow
