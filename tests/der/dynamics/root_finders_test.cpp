/*
 * Runs the two solvers on small systems with known answers: fsolve, which reports a status, a
 * message and an evaluation count, and root_lm, which hands back just the point. The residuals
 * write into an output vector by index and never resize it, so the solver must size it beforehand.
 */
#include "der/dynamics/root_finders.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace tarvolt::der::dynamics {
namespace {

TEST(RootFinders, HybridMethodSolvesAndReports) {
    // x² = 2, y = x·3: the root is (√2, 3√2).
    const Residual f = [](const Eigen::VectorXd& z, Eigen::VectorXd& out) {
        out[0] = z[0] * z[0] - 2.0;
        out[1] = z[1] - 3.0 * z[0];
    };
    const FsolveResult r = fsolve(f, Eigen::Vector2d(1.0, 1.0), 1e-12);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.message, "The solution converged.");
    EXPECT_NEAR(r.x[0], std::sqrt(2.0), 1e-12);  // xtol 1e-12, relative
    // y is three times x and so is its error, hence the wider bound.
    EXPECT_NEAR(r.x[1], 3.0 * std::sqrt(2.0), 1e-11);
    EXPECT_GT(r.nfev, 3);
}

TEST(RootFinders, HybridMethodWithoutRootGivesItsMessage) {
    // x² + 1 has no real root: the method stalls and says so in the solver's own words.
    const Residual f = [](const Eigen::VectorXd& z, Eigen::VectorXd& out) { out[0] = z[0] * z[0] + 1.0; };
    const FsolveResult r = fsolve(f, Eigen::VectorXd::Constant(1, 3.0), 1e-12);
    // The residual never drops below 1, its value at x = 0. Any of three ways of giving up is
    // accepted, provided status and message agree; a claimed convergence, status 1, lands in the
    // default branch and fails.
    switch (r.status) {
    case 4:
        EXPECT_EQ(r.message,
                  "The iteration is not making good progress, as measured by the \n  improvement from the "
                  "last five Jacobian evaluations.");
        break;
    case 5:
        EXPECT_EQ(r.message,
                  "The iteration is not making good progress, as measured by the \n  improvement from the last ten "
                  "iterations.");
        break;
    case 2:
        EXPECT_EQ(r.message, "The number of calls to function has reached maxfev = 400.");
        break;
    default:
        ADD_FAILURE() << r.status << " " << r.message;
    }
}

TEST(RootFinders, LevenbergMarquardtFindsTheRosenbrockRoot) {
    const Residual f = [](const Eigen::VectorXd& z, Eigen::VectorXd& out) {
        out[0] = 10.0 * (z[1] - z[0] * z[0]);
        out[1] = 1.0 - z[0];
    };
    // The residuals start at (−4.4, 2.2) and vanish together only at (1, 1).
    const Eigen::VectorXd x = root_lm(f, Eigen::Vector2d(-1.2, 1.0), 1e-14, 1e-14, 20000);
    EXPECT_NEAR(x[0], 1.0, 1e-10);  // forward differences limit the last digits
    EXPECT_NEAR(x[1], 1.0, 1e-10);
}

}  // namespace
}  // namespace tarvolt::der::dynamics
