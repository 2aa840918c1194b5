/*
 * Wraps two of Eigen's MINPACK ports behind one residual type. Each finder puts the caller's
 * function in a small functor, sets the solver's parameters, then iterates on a copy of x0 that
 * ends up holding the answer. Neither turns a failed search into an exception: fsolve reports it
 * through status and message, while root_lm hands back only the point it reached.
 */
#include "der/dynamics/root_finders.hpp"

#include <fmt/format.h>
#include <unsupported/Eigen/NonLinearOptimization>
#include <unsupported/Eigen/NumericalDiff>

namespace tarvolt::der::dynamics {

namespace {

struct HybridFunctor {
    // Borrowed, so the caller's function must outlive the solve.
    const Residual* fun;
    int operator()(const Eigen::VectorXd& x, Eigen::VectorXd& out) const {
        out.resize(x.size());
        (*fun)(x, out);
        // A negative value would make the solver stop; zero lets it go on.
        return 0;
    }
};

// NumericalDiff derives from this functor and needs its type names, compile-time sizes and counts.
// Residuals and unknowns are equal in number, so m serves for both.
struct LmFunctor {
    using Scalar = double;
    using InputType = Eigen::VectorXd;
    using ValueType = Eigen::VectorXd;
    using JacobianType = Eigen::MatrixXd;
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };

    LmFunctor() = default;
    LmFunctor(const Residual* f, Eigen::Index size) : fun(f), m(size) {}
    const Residual* fun = nullptr;
    Eigen::Index m = 0;
    [[nodiscard]] Eigen::Index inputs() const { return m; }
    [[nodiscard]] Eigen::Index values() const { return m; }
    int operator()(const Eigen::VectorXd& x, Eigen::VectorXd& out) const {
        out.resize(x.size());
        (*fun)(x, out);
        return 0;
    }
};

std::string fsolve_message(int status, long maxfev, double xtol) {
    switch (status) {
    case 0:
        return "Improper input parameters were entered.";
    case 1:
        return "The solution converged.";
    case 2:
        return fmt::format("The number of calls to function has reached maxfev = {}.", maxfev);
    case 3:
        return fmt::format("xtol={:f} is too small, no further improvement in the approximate\n  solution is possible.",
                           xtol);
    case 4:
        return "The iteration is not making good progress, as measured by the \n  improvement from the last five "
               "Jacobian evaluations.";
    case 5:
        return "The iteration is not making good progress, as measured by the \n  improvement from the last ten "
               "iterations.";
    default:
        return "An error occurred.";
    }
}

}  // namespace

FsolveResult fsolve(const Residual& fun, const Eigen::VectorXd& x0, double xtol) {
    HybridFunctor functor{&fun};
    Eigen::HybridNonLinearSolver<HybridFunctor> solver(functor);
    // Two unknowns allow 600 calls, those spent on the difference Jacobian included.
    const long maxfev = 200 * (static_cast<long>(x0.size()) + 1);
    solver.parameters.xtol = xtol;
    solver.parameters.maxfev = maxfev;
    solver.parameters.factor = 100.0;
    // Zero makes the relative difference step fall back to the square root of machine precision.
    solver.parameters.epsfcn = 0.0;
    solver.parameters.nb_of_subdiagonals = -1;
    solver.parameters.nb_of_superdiagonals = -1;
    solver.useExternalScaling = false;
    FsolveResult result;
    result.x = x0;
    const auto status = solver.solveNumericalDiff(result.x);
    result.status = static_cast<int>(status);
    result.nfev = static_cast<long>(solver.nfev);
    result.message = fsolve_message(result.status, maxfev, xtol);
    return result;
}

Eigen::VectorXd root_lm(const Residual& fun, const Eigen::VectorXd& x0, double xtol, double ftol, long maxfev) {
    Eigen::NumericalDiff<LmFunctor> functor(LmFunctor(&fun, x0.size()));
    Eigen::LevenbergMarquardt<Eigen::NumericalDiff<LmFunctor>> lm(functor);
    lm.parameters.xtol = xtol;
    lm.parameters.ftol = ftol;
    // At zero, the gradient test ends the search only when the gradient vanishes exactly, which
    // leaves stopping to xtol, ftol and maxfev.
    lm.parameters.gtol = 0.0;
    lm.parameters.maxfev = maxfev;
    lm.parameters.epsfcn = 0.0;
    Eigen::VectorXd x = x0;
    (void)lm.minimize(x);
    return x;
}

}  // namespace tarvolt::der::dynamics
