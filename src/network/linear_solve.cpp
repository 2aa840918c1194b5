#include "network/linear_solve.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "core/checked.hpp"
#include "network/sparse_factor.hpp"

namespace tarvolt::network {
namespace {

using SparseMatrixC = ComplexSparse;

bool finite(std::complex<double> z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

bool allFinite(std::span<const ComplexTriplet> entries) {
    for (const ComplexTriplet& t : entries) {
        if (!finite(t.value())) return false;
    }
    return true;
}

bool allFinite(const Eigen::VectorXcd& v) {
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        if (!finite(v[i])) return false;
    }
    return true;
}

// A fixed, well-spread start vector: the estimate must be the same on every run, and a start vector
// orthogonal to the wanted singular vector (all ones is, for many network matrices) would stall it.
Eigen::VectorXcd startVector(Eigen::Index m) {
    Eigen::VectorXcd v(m);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (Eigen::Index i = 0; i < m; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double re = static_cast<double>(state >> 11) / 9007199254740992.0;
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double im = static_cast<double>(state >> 11) / 9007199254740992.0;
        v[i] = {0.5 + re, im - 0.5};
    }
    return v / v.norm();
}

// Both iterations converge on the squared singular value from below. The verdict compares against 10^14,
// so a settled first significant digit is ample; the cap bounds the cost (two solves per inverse step) on
// spectra with close singular values, where the estimate is still within a small factor.
constexpr double ESTIMATE_TOLERANCE = 1e-3;
constexpr int ESTIMATE_ITERATIONS = 30;

// σmax² by power iteration on AᴴA.
double largestSquaredSingularValue(const SparseMatrixC& a) {
    Eigen::VectorXcd v = startVector(a.rows());
    double lambda = 0.0;
    for (int it = 0; it < ESTIMATE_ITERATIONS; ++it) {
        const Eigen::VectorXcd w = a.adjoint() * (a * v);
        const double next = w.norm();
        if (!std::isfinite(next)) return std::numeric_limits<double>::quiet_NaN();
        if (next == 0.0) return 0.0;
        v = w / next;
        const bool settled = std::fabs(next - lambda) <= ESTIMATE_TOLERANCE * next;
        lambda = next;
        if (settled) break;
    }
    return lambda;
}

// 1/σmin² by inverse iteration: (AᴴA)⁻¹ v = A⁻¹ (A⁻ᴴ v), both solves through the one factorisation.
double inverseSmallestSquaredSingularValue(const ComplexSparseFactor& lu, Eigen::Index m) {
    Eigen::VectorXcd v = startVector(m);
    double lambda = 0.0;
    for (int it = 0; it < ESTIMATE_ITERATIONS; ++it) {
        lu.solveAdjoint(v);
        lu.solve(v);
        const double next = v.norm();
        if (!std::isfinite(next) || next == 0.0) return std::numeric_limits<double>::quiet_NaN();
        v /= next;
        const bool settled = std::fabs(next - lambda) <= ESTIMATE_TOLERANCE * next;
        lambda = next;
        if (settled) break;
    }
    return lambda;
}

LinearSolveResult solveDense(Eigen::Index m, std::span<const ComplexTriplet> entries, const Eigen::VectorXcd& b) {
    Eigen::MatrixXcd a = Eigen::MatrixXcd::Zero(m, m);
    for (const ComplexTriplet& t : entries) a(t.row(), t.col()) += t.value();
    LinearSolveResult result;
    result.condition = conditionNumber(a);
    if (!(result.condition <= SINGULAR_CONDITION) || !allFinite(b)) return result;
    const Eigen::PartialPivLU<Eigen::MatrixXcd> lu(a);
    const Eigen::VectorXcd pivots = lu.matrixLU().diagonal();
    if (core::hasSingularPivot(std::span<const std::complex<double>>(pivots.data(), pivots.size()))) return result;
    Eigen::VectorXcd x = lu.solve(b);
    if (allFinite(x)) result.x = std::move(x);
    return result;
}

LinearSolveResult solveSparse(Eigen::Index m, std::span<const ComplexTriplet> entries, const Eigen::VectorXcd& b) {
    LinearSolveResult result;
    result.condition = std::numeric_limits<double>::quiet_NaN();
    if (!allFinite(entries) || !allFinite(b)) return result;
    SparseMatrixC a(m, m);
    a.setFromTriplets(entries.begin(), entries.end());
    a.makeCompressed();
    ComplexSparseFactor lu;
    if (!lu.factorize(a)) {
        result.condition = std::numeric_limits<double>::infinity();
        return result;
    }
    const double sigmaMax2 = largestSquaredSingularValue(a);
    const double inverseSigmaMin2 = inverseSmallestSquaredSingularValue(lu, m);
    result.condition = std::sqrt(sigmaMax2 * inverseSigmaMin2);
    if (!(result.condition <= SINGULAR_CONDITION)) return result;
    Eigen::VectorXcd x = b;
    lu.solve(x);
    if (allFinite(x)) result.x = std::move(x);
    return result;
}

}  // namespace

double conditionNumber(const Eigen::MatrixXcd& a) {
    if (a.size() == 0) return 0.0;
    if (!a.allFinite()) return std::numeric_limits<double>::quiet_NaN();
    const Eigen::BDCSVD<Eigen::MatrixXcd> svd(a);
    const Eigen::VectorXd& s = svd.singularValues();
    const double largest = s[0];
    const double smallest = s[s.size() - 1];
    if (smallest == 0.0) return std::numeric_limits<double>::infinity();
    return largest / smallest;
}

LinearSolveResult solveLinearSystem(Eigen::Index m, std::span<const ComplexTriplet> entries,
                                    const Eigen::VectorXcd& b, SolvePath path) {
    if (m == 0) return {.x = Eigen::VectorXcd(0), .condition = 0.0};
    switch (path) {
        case SolvePath::Dense:
            return solveDense(m, entries, b);
        case SolvePath::Sparse:
            return solveSparse(m, entries, b);
        case SolvePath::Automatic:
            return m <= DENSE_SOLVE_LIMIT ? solveDense(m, entries, b) : solveSparse(m, entries, b);
    }
    return {};
}

}  // namespace tarvolt::network
