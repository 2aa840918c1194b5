#pragma once
// Root finders of the initial load flow, with the settings and messages of the solvers whose results the
// studies were tuned on: MINPACK's hybrid Powell method (hybrd) with a forward-difference Jacobian, MINPACK's
// Levenberg-Marquardt (lmdif), and a sparse Newton method for the polar load flow of large networks.

#include <functional>
#include <string>

#include <Eigen/Core>

namespace tarvolt::der::dynamics {

// f(z) into out, out already sized as z.
using Residual = std::function<void(const Eigen::VectorXd& z, Eigen::VectorXd& out)>;

struct FsolveResult {
    Eigen::VectorXd x;
    int status = 0;  // MINPACK info: 1 converged, 2 too many calls, 3 xtol too small, 4 and 5 no progress
    long nfev = 0;
    std::string message;
};

// Powell's hybrid method: internal scaling, factor 100, full band, maxfev 200·(m + 1).
[[nodiscard]] FsolveResult fsolve(const Residual& fun, const Eigen::VectorXd& x0, double xtol);

// Levenberg-Marquardt with forward differences; gtol 0.
[[nodiscard]] Eigen::VectorXd root_lm(const Residual& fun, const Eigen::VectorXd& x0, double xtol, double ftol,
                                      long maxfev);

}  // namespace tarvolt::der::dynamics
