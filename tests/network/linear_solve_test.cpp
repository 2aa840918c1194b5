#include "network/linear_solve.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "network/sparse_factor.hpp"

namespace tarvolt::network {
namespace {

using namespace std::complex_literals;

// A ladder of m nodes, each tied to the next by y S and to ground by `ground` S: the shape of a feeder.
std::vector<ComplexTriplet> ladder(Eigen::Index m, std::complex<double> y = 1.0 - 2.0i, double ground = 0.1) {
    std::vector<ComplexTriplet> t;
    for (Eigen::Index k = 0; k < m; ++k) {
        t.emplace_back(k, k, ground);
        if (k + 1 < m) {
            t.emplace_back(k, k, y);
            t.emplace_back(k + 1, k + 1, y);
            t.emplace_back(k, k + 1, -y);
            t.emplace_back(k + 1, k, -y);
        }
    }
    return t;
}

// A diagonal m × m matrix: `rest` but at the given positions.
std::vector<ComplexTriplet> diagonal(Eigen::Index m, std::vector<std::pair<Eigen::Index, double>> at, double rest) {
    std::vector<ComplexTriplet> t;
    for (Eigen::Index k = 0; k < m; ++k) {
        double value = rest;
        for (const auto& [position, v] : at) {
            if (position == k) value = v;
        }
        t.emplace_back(k, k, value);
    }
    return t;
}

TEST(LinearSolve, DenseAndSparsePathsAgreeAndSatisfyTheEquations) {
    for (const Eigen::Index m : {Eigen::Index{1}, Eigen::Index{7}, Eigen::Index{60}}) {
        SCOPED_TRACE(m);
        const std::vector<ComplexTriplet> t = ladder(m);
        Eigen::VectorXcd b = Eigen::VectorXcd::Zero(m);
        b[0] = 2.0 + 1.0i;
        b[m - 1] -= 1.0i;
        const LinearSolveResult dense = solveLinearSystem(m, t, b, SolvePath::Dense);
        const LinearSolveResult sparse = solveLinearSystem(m, t, b, SolvePath::Sparse);
        ASSERT_TRUE(dense.x && sparse.x);
        Eigen::SparseMatrix<std::complex<double>> a(m, m);
        a.setFromTriplets(t.begin(), t.end());
        // Both are direct solves of a well-conditioned system: residuals at rounding level.
        EXPECT_LT((a * *dense.x - b).norm(), 1e-12);
        EXPECT_LT((*dense.x - *sparse.x).norm(), 1e-10 * dense.x->norm());
        // The estimate may only fall short of the true value; power iteration gets within a few per cent.
        EXPECT_LE(sparse.condition, dense.condition * (1.0 + 1e-9));
        EXPECT_GT(sparse.condition, 0.9 * dense.condition);
    }
}

TEST(LinearSolve, SingularAndNonFiniteSystemsAreRefusedOnBothPaths) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<ComplexTriplet> entries;
        Eigen::VectorXcd b;
    };
    Eigen::VectorXcd ones = Eigen::VectorXcd::Ones(2);
    Eigen::VectorXcd nanRhs = ones;
    nanRhs[1] = nan;
    const std::vector<Case> cases = {
        // Two equal rows: exactly singular.
        {"rank one", {{0, 0, 1.0}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 1.0}}, ones},
        // An empty column: a structural zero pivot.
        {"empty column", {{0, 0, 1.0}, {1, 0, 1.0}}, ones},
        // Condition 10^16, above the limit of 10^14.
        {"ill conditioned", {{0, 0, 1.0}, {1, 1, 1e-16}}, ones},
        {"NaN entry", {{0, 0, 1.0}, {1, 1, nan}}, ones},
        {"infinite entry", {{0, 0, std::numeric_limits<double>::infinity()}, {1, 1, 1.0}}, ones},
        {"NaN right-hand side", {{0, 0, 1.0}, {1, 1, 1.0}}, nanRhs},
    };
    for (const Case& c : cases) {
        for (const SolvePath path : {SolvePath::Dense, SolvePath::Sparse}) {
            SCOPED_TRACE(::testing::Message() << c.name << (path == SolvePath::Dense ? " dense" : " sparse"));
            EXPECT_FALSE(solveLinearSystem(2, c.entries, c.b, path).x.has_value());
        }
    }
}

// Systems of one pattern solved in turn through one factorisation: the solutions are those of separate solves to the
// bit (the reused ordering gives the same factors), and so are the estimates and verdicts, whatever came
// before: one of condition 2e14 after one whose extreme singular directions lie elsewhere (an estimate
// started from the last one's iterates accepted it), a system close to the last one, one the last one's
// singular vectors say nothing of (a ladder held to ground by almost nothing, whose near-null vector the
// well-held ladder lacks), one whose largest singular value lies where the last estimate's vector holds
// nothing, and back again.
TEST(LinearSolve, AFactorisationSharedBySystemsOfOnePatternKeepsTheirSolutionsAndVerdicts) {
    constexpr Eigen::Index m = 300;
    Eigen::VectorXcd b = Eigen::VectorXcd::Zero(m);
    b[0] = 1.0;
    b[m / 2] = -0.5i;
    const std::complex<double> y = 1.0 - 2.0i;
    const double turned = 0.2;  // a small change of every value, the pattern kept
    struct Case {
        const char* name;
        std::vector<ComplexTriplet> entries;
        bool solved;
    };
    const std::vector<Case> cases = {
        {"one unknown held by 1e-7", diagonal(m, {{0, 1.0}, {1, 1e-7}}, 0.5), true},
        {"condition 2e14 elsewhere", diagonal(m, {{0, 1.0}, {1, 1e-13}, {2, 4.0}, {3, 2e-14}}, 0.5), false},
        {"ladder", ladder(m, y), true},
        {"ladder with other values", ladder(m, y * std::polar(1.0, turned), 0.11), true},
        {"ladder held by almost nothing", ladder(m, y, 1e-19), false},
        {"ladder again", ladder(m, y), true},
        // The power iteration here ends on the first unknown alone, the others' share gone below the smallest
        // double; the next system's largest singular value lies on another unknown, the condition 10^15.
        {"all but one unknown almost free", diagonal(m, {{0, 1.0}}, 1e-60), false},
        {"one unknown stiffer, another almost free", diagonal(m, {{5, 1e3}, {7, 1e-12}}, 1.0), false},
        {"ladder once more", ladder(m, y), true},
    };
    ComplexSparseFactor factor;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LinearSolveResult shared = solveLinearSystem(m, c.entries, b, SolvePath::Sparse, &factor);
        const LinearSolveResult alone = solveLinearSystem(m, c.entries, b, SolvePath::Sparse);
        EXPECT_EQ(shared.condition, alone.condition);
        ASSERT_EQ(shared.x.has_value(), c.solved);
        ASSERT_EQ(alone.x.has_value(), c.solved);
        if (!c.solved) {
            EXPECT_FALSE(shared.condition <= SINGULAR_CONDITION);
            continue;
        }
        EXPECT_EQ(*shared.x, *alone.x);
        const double exact = solveLinearSystem(m, c.entries, b, SolvePath::Dense).condition;
        EXPECT_LE(shared.condition, exact * (1.0 + 1e-9));
        EXPECT_GT(shared.condition, 0.9 * exact);
    }
}

// Without its condition estimate the sparse path gives its solution to the bit, through its own factorisation or a
// shared one, and refuses what its factorisation or its finite checks refuse: a ladder of 60 nodes whose middle
// node is tied to the next by a zero-impedance branch (its current an unknown of its own, the row without a
// diagonal that makes the LU pivot off it), beside 1e-4 Ω switches (1e4 S) and 100 Ω loads.
TEST(LinearSolve, TheSparsePathWithoutItsEstimateGivesItsSolution) {
    constexpr Eigen::Index nodes = 60;
    constexpr Eigen::Index m = nodes + 1;
    std::vector<ComplexTriplet> t = ladder(nodes, 1e4, 0.01);
    t.emplace_back(nodes / 2, nodes, 1.0);
    t.emplace_back(nodes / 2 + 1, nodes, -1.0);
    t.emplace_back(nodes, nodes / 2, 1.0);
    t.emplace_back(nodes, nodes / 2 + 1, -1.0);
    Eigen::VectorXcd b = Eigen::VectorXcd::Zero(m);
    b[0] = 1.0;
    b[nodes - 1] = 2.0 - 1.0i;
    const LinearSolveResult sparse = solveLinearSystem(m, t, b, SolvePath::Sparse);
    ASSERT_TRUE(sparse.x.has_value());
    const std::optional<Eigen::VectorXcd> alone = solveSparseUnestimated(m, t, b);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(*alone, *sparse.x);
    ComplexSparseFactor factor;
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k == 0 ? "ordering the shared factorisation" : "reusing its ordering");
        const std::optional<Eigen::VectorXcd> shared = solveSparseUnestimated(m, t, b, &factor);
        ASSERT_TRUE(shared.has_value());
        EXPECT_EQ(*shared, *sparse.x);
    }

    const double nan = std::numeric_limits<double>::quiet_NaN();
    Eigen::VectorXcd ones = Eigen::VectorXcd::Ones(2);
    Eigen::VectorXcd nanRhs = ones;
    nanRhs[1] = nan;
    EXPECT_FALSE(solveSparseUnestimated(2, std::vector<ComplexTriplet>{{0, 0, 1.0}, {1, 0, 1.0}}, ones));
    EXPECT_FALSE(solveSparseUnestimated(2, std::vector<ComplexTriplet>{{0, 0, 1.0}, {1, 1, nan}}, ones));
    EXPECT_FALSE(solveSparseUnestimated(2, std::vector<ComplexTriplet>{{0, 0, 1.0}, {1, 1, 1.0}}, nanRhs));
    const std::optional<Eigen::VectorXcd> empty = solveSparseUnestimated(0, {}, Eigen::VectorXcd(0));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->size(), 0);
}

TEST(LinearSolve, ConditionNumberFollowsTheSingularValues) {
    Eigen::MatrixXcd a = Eigen::MatrixXcd::Zero(2, 2);
    a(0, 0) = 3.0i;
    a(1, 1) = 0.5;
    EXPECT_DOUBLE_EQ(conditionNumber(a), 6.0);
    a(1, 1) = 0.0;
    EXPECT_TRUE(std::isinf(conditionNumber(a)));
    a(1, 1) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(conditionNumber(a)));
    // A system just inside the limit is solved, one just outside is not.
    const Eigen::VectorXcd b = Eigen::VectorXcd::Ones(2);
    EXPECT_TRUE(solveLinearSystem(2, std::vector<ComplexTriplet>{{0, 0, 1.0}, {1, 1, 2e-14}}, b).x.has_value());
    EXPECT_FALSE(solveLinearSystem(2, std::vector<ComplexTriplet>{{0, 0, 1.0}, {1, 1, 5e-15}}, b).x.has_value());
}

}  // namespace
}  // namespace tarvolt::network
