#include "network/sparse_factor.hpp"

#include <array>
#include <complex>
#include <vector>

#include <Eigen/LU>
#include <gtest/gtest.h>

namespace tarvolt::network {
namespace {

// A 3 × 3 matrix of fixed pattern (full), with the values given row by row.
RealSparse matrix(std::initializer_list<double> rowMajor) {
    Eigen::Matrix3d dense;
    auto it = rowMajor.begin();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) dense(r, c) = *it++;
    }
    RealSparse m(3, 3);
    std::vector<Eigen::Triplet<double>> t;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) t.emplace_back(r, c, dense(r, c));
    }
    m.setFromTriplets(t.begin(), t.end());  // explicit zeros stay in the pattern
    m.makeCompressed();
    return m;
}

TEST(SparseFactor, SolvesASequenceOfValuesOnOnePattern) {
    // The second matrix makes the first one's pivot zero, the third makes it tiny: a factorisation that
    // kept the old pivots would fail or lose every digit, so both must be solved as a fresh one would.
    const RealSparse sequence[] = {
        matrix({4, 1, 0, 1, 3, 1, 0, 1, 2}),
        matrix({0, 1, 0, 1, 3, 1, 0, 1, 2}),
        matrix({1e-14, 1, 0, 1, 3, 1, 0, 1, 2}),
        matrix({4, 1, 0, 1, 3, 1, 0, 1, 2.5}),
    };
    const Eigen::Vector3d rhs(1.0, -2.0, 0.5);
    for (const FactorBackend backend : {FactorBackend::klu, FactorBackend::sparseLU}) {
        SparseFactor factor(backend);
        factor.analyzePattern(sequence[0]);
        for (std::size_t k = 0; k < std::size(sequence); ++k) {
            SCOPED_TRACE(testing::Message() << "backend " << static_cast<int>(backend) << " matrix " << k);
            ASSERT_TRUE(factor.factorize(sequence[k]));
            Eigen::VectorXd x;
            factor.solve(rhs, x);
            const Eigen::Vector3d expected = Eigen::Matrix3d(sequence[k]).fullPivLu().solve(rhs);
            EXPECT_LT((x - expected).norm(), 1e-12 * expected.norm());  // well-conditioned, rounding only
        }
    }
}

TEST(SparseFactor, ReportsAnExactlySingularMatrixAndRecovers) {
    struct Case {
        const char* name;
        RealSparse m;
    };
    const Case cases[] = {
        {"zero column", matrix({1, 0, 0, 2, 0, 1, 0, 0, 1})},
        {"two equal rows", matrix({1, 2, 0, 1, 2, 0, 0, 0, 1})},
        {"all zero", matrix({0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    const RealSparse regular = matrix({4, 1, 0, 1, 3, 1, 0, 1, 2});
    for (const FactorBackend backend : {FactorBackend::klu, FactorBackend::sparseLU}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "backend " << static_cast<int>(backend) << ": " << c.name);
            SparseFactor factor(backend);
            factor.analyzePattern(regular);
            ASSERT_TRUE(factor.factorize(regular));
            EXPECT_FALSE(factor.factorize(c.m));
            EXPECT_TRUE(factor.factorize(regular));
        }
    }
}

// A 3 × 3 complex matrix with a zero diagonal entry (partial pivoting must leave the diagonal) against Eigen's
// dense LU, for A·x = b and Aᴴ·x = b, then an exactly singular one.
TEST(ComplexSparseFactor, SolvesAndSolvesTheAdjointAsTheDenseLU) {
    using C = std::complex<double>;
    Eigen::Matrix3cd dense;
    dense << C(0, 0), C(2, 1), C(0, -1), C(1, 3), C(4, 0), C(0, 0), C(0, 0), C(1, -2), C(3, 1);
    const auto sparse = [](const Eigen::Matrix3cd& a) {
        std::vector<Eigen::Triplet<C>> t;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                if (a(r, c) != C{}) t.emplace_back(r, c, a(r, c));
            }
        }
        ComplexSparse m(3, 3);
        m.setFromTriplets(t.begin(), t.end());
        m.makeCompressed();
        return m;
    };
    const Eigen::Vector3cd b(C(1, 0), C(0, 2), C(-1, 1));
    ComplexSparseFactor factor;
    ASSERT_TRUE(factor.factorize(sparse(dense)));
    Eigen::VectorXcd x = b;
    factor.solve(x);
    const Eigen::Vector3cd expected = dense.partialPivLu().solve(b);
    EXPECT_LT((x - expected).norm(), 1e-14 * expected.norm());  // well-conditioned, rounding only
    Eigen::VectorXcd y = b;
    factor.solveAdjoint(y);
    const Eigen::Vector3cd expectedAdjoint = dense.adjoint().partialPivLu().solve(b);
    EXPECT_LT((y - expectedAdjoint).norm(), 1e-14 * expectedAdjoint.norm());

    Eigen::Matrix3cd singular = dense;
    singular.row(2) = C(0, 1) * singular.row(1);
    EXPECT_FALSE(factor.factorize(sparse(singular)));
    EXPECT_TRUE(factor.factorize(sparse(dense)));
}

// A matrix of the pattern factorised last keeps that ordering, one of another pattern is ordered afresh: either
// way the solution is the one a factorisation of its own gives, to the bit.
TEST(ComplexSparseFactor, KeepsTheOrderingOfAPatternAndGivesTheFactorsOfAFreshOne) {
    using C = std::complex<double>;
    const auto sparse = [](const std::vector<Eigen::Triplet<C>>& t) {
        ComplexSparse m(4, 4);
        m.setFromTriplets(t.begin(), t.end());
        m.makeCompressed();
        return m;
    };
    const std::vector<Eigen::Triplet<C>> first = {{0, 0, C(4, 1)}, {0, 2, C(1, -1)}, {1, 1, C(0, 3)}, {1, 3, C(2, 0)},
                                                  {2, 0, C(1, 1)}, {2, 2, C(5, 0)}, {3, 1, C(-1, 0)}, {3, 3, C(2, 2)}};
    std::vector<Eigen::Triplet<C>> sameShape;
    for (const auto& t : first) sameShape.emplace_back(t.row(), t.col(), t.value() * C(0.5, 1.5) + C(0.25, 0));
    std::vector<Eigen::Triplet<C>> otherShape(first);
    otherShape.emplace_back(3, 0, C(0.5, -2));
    const Eigen::Vector4cd b(C(1, 0), C(0, 2), C(-1, 1), C(3, -1));

    ComplexSparseFactor kept;
    const std::array<const std::vector<Eigen::Triplet<C>>*, 4> order = {&first, &sameShape, &otherShape, &first};
    for (const std::vector<Eigen::Triplet<C>>* entries : order) {
        const ComplexSparse a = sparse(*entries);
        ASSERT_TRUE(kept.factorize(a));
        ComplexSparseFactor fresh;
        ASSERT_TRUE(fresh.factorize(a));
        Eigen::VectorXcd x = b;
        kept.solve(x);
        Eigen::VectorXcd expected = b;
        fresh.solve(expected);
        EXPECT_EQ(x, expected);
        EXPECT_LT((a * x - b).norm(), 1e-14 * b.norm());
    }
}

}  // namespace
}  // namespace tarvolt::network
