#include "loadflow/load_flow.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "loadflow/bus_fixtures.hpp"

namespace tarvolt::loadflow {
namespace {

using fixtures::admittance;
using fixtures::denseInjections;
using fixtures::meshedBranches;

Eigen::VectorXd vec(std::initializer_list<double> values) {
    Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index k = 0;
    for (const double x : values) {
        v[k++] = x;
    }
    return v;
}

// The polar sums taken over every column 1 … n − 1, zeros included, in ascending order: the dense
// definition that the sparse evaluation must reproduce bit for bit.
std::pair<Eigen::VectorXd, Eigen::VectorXd> denseBusPowers(const Eigen::MatrixXcd& Y, const Eigen::VectorXd& V,
                                                           const Eigen::VectorXd& angV) {
    const Eigen::Index n = Y.rows();
    Eigen::VectorXd P = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd Q = Eigen::VectorXd::Zero(n);
    for (Eigen::Index bus = 1; bus < n; ++bus) {
        for (Eigen::Index other = 1; other < n; ++other) {
            const double angl = std::arg(Y(bus, other)) - angV[bus] + angV[other];
            P[bus] += V[bus] * V[other] * std::abs(Y(bus, other)) * std::cos(angl);
            Q[bus] -= V[bus] * V[other] * std::abs(Y(bus, other)) * std::sin(angl);
        }
    }
    return {P, Q};
}

TEST(BusPowers, SparseSumsEqualTheDenseDefinitionBitForBit) {
    ComplexSparse Y = admittance(6, meshedBranches());
    // Row and column 0 belong to the neutral and must never be read: fill them with nonsense.
    for (int k = 0; k < 6; ++k) {
        Y.coeffRef(0, k) = {1e3, -7.0};
        Y.coeffRef(k, 0) = {-2e3, 5.0};
    }
    Y.coeffRef(1, 5) = 0.0;  // a stored zero adds nothing, as an absent entry does
    Y.makeCompressed();
    const Eigen::VectorXd V = vec({3.0, 1.06, 1.045, 0.98, 1.01, 0.97});
    const Eigen::VectorXd angV = vec({1.0, 0.0, -0.05, -0.12, 0.2, -0.3});

    const auto [P, Q] = busPowers(Y, V, angV);
    const auto [denseP, denseQ] = denseBusPowers(Eigen::MatrixXcd(Y), V, angV);
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(P[k], denseP[k]);
        EXPECT_EQ(Q[k], denseQ[k]);
    }
    EXPECT_EQ(P[0], 0.0);
    EXPECT_EQ(Q[0], 0.0);
    // And the polar form is the complex injection V·conj(Y·V) without the neutral's column.
    const Eigen::VectorXcd S = denseInjections(Y, V, angV);
    for (int k = 1; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(P[k], S[k].real(), 1e-12);  // rounding of a dozen terms of order 10
        EXPECT_NEAR(Q[k], S[k].imag(), 1e-12);
    }
}

TEST(BusPowers, FlatProfileGivesConjugateRowSums) {
    // No element to the neutral: every row of Y sums to zero, so a flat profile injects nothing.
    std::vector<fixtures::TestBranch> series = meshedBranches();
    for (fixtures::TestBranch& b : series) {
        b.charging = 0.0;
        b.ratio = 1.0;
    }
    series.pop_back();
    const ComplexSparse Y = admittance(6, series);
    const auto [P, Q] = busPowers(Y, Eigen::VectorXd::Ones(6), Eigen::VectorXd::Zero(6));
    for (int k = 1; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(P[k], 0.0, 1e-12);  // cancellation of terms of order 30
        EXPECT_NEAR(Q[k], 0.0, 1e-12);
    }
    // A node whose magnitude is zero (no bus element) injects nothing and adds nothing to its neighbours.
    const auto [P0, Q0] = busPowers(Y, vec({0.0, 1.0, 1.0, 0.0, 1.0, 1.0}), Eigen::VectorXd::Zero(6));
    EXPECT_EQ(P0[3], 0.0);
    EXPECT_EQ(Q0[3], 0.0);
}

TEST(LargestMismatch, KeepsNaNAndIgnoresUntestedEntries) {
    BusSystem s = fixtures::meshedSystem();
    Eigen::VectorXd P = s.Psch;
    Eigen::VectorXd Q = s.Qsch;
    P[1] = 50.0;  // the slack's active mismatch is an outcome, never tested
    Q[2] = 50.0;  // nor is a PV node's reactive one
    EXPECT_EQ(largestMismatch(s, P, Q), 0.0);
    Q[4] -= 0.25;
    P[3] += 0.125;
    EXPECT_EQ(largestMismatch(s, P, Q), 0.25);
    P[5] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(largestMismatch(s, P, Q)));
    s.pvpq.clear();
    s.pq.clear();
    EXPECT_EQ(largestMismatch(s, P, Q), 0.0);
}

}  // namespace
}  // namespace tarvolt::loadflow
