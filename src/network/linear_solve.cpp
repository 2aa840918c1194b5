#include "network/linear_solve.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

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
void setStartVector(Eigen::VectorXcd& v, Eigen::Index m) {
    v.resize(m);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (Eigen::Index i = 0; i < m; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double re = static_cast<double>(state >> 11) / 9007199254740992.0;
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double im = static_cast<double>(state >> 11) / 9007199254740992.0;
        v[i] = {0.5 + re, im - 0.5};
    }
    v /= v.norm();
}

// Both iterations converge on the squared singular value from below. The verdict compares against 10^14,
// so a settled first significant digit is ample; the cap bounds the cost (two solves per inverse step) on
// spectra with close singular values, where the estimate is still within a small factor.
constexpr double ESTIMATE_TOLERANCE = 1e-3;
constexpr int ESTIMATE_ITERATIONS = 30;

// w = Aᴴ·(A·v) over A's compressed columns, y holding A·v; returns |w|². The products are written out in
// real arithmetic: std::complex's product checks every result for the infinities it would recover, a cost
// these loops would pay at each of their products, and the estimate needs no such recovery (the entries are
// finite, and an estimate that overflows fails the system anyway).
double normalProduct(const SparseMatrixC& a, const Eigen::VectorXcd& v, Eigen::VectorXcd& y, Eigen::VectorXcd& w) {
    const int* const outer = a.outerIndexPtr();
    const int* const inner = a.innerIndexPtr();
    const std::complex<double>* const value = a.valuePtr();
    y.setZero(a.rows());
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
        const double xr = v[j].real();
        const double xi = v[j].imag();
        for (int k = outer[j]; k < outer[j + 1]; ++k) {
            const double ar = value[k].real();
            const double ai = value[k].imag();
            std::complex<double>& target = y[inner[k]];
            target = {target.real() + (ar * xr - ai * xi), target.imag() + (ar * xi + ai * xr)};
        }
    }
    w.resize(a.cols());
    double squaredNorm = 0.0;
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
        double sr = 0.0;
        double si = 0.0;
        for (int k = outer[j]; k < outer[j + 1]; ++k) {
            const double ar = value[k].real();
            const double ai = value[k].imag();
            const std::complex<double> z = y[inner[k]];
            sr += ar * z.real() + ai * z.imag();
            si += ar * z.imag() - ai * z.real();
        }
        w[j] = {sr, si};
        squaredNorm += sr * sr + si * si;
    }
    return squaredNorm;
}

// σmax² by power iteration on AᴴA from v.
double largestSquaredSingularValue(const SparseMatrixC& a, Eigen::VectorXcd& v) {
    Eigen::VectorXcd y;
    Eigen::VectorXcd w;
    double lambda = 0.0;
    for (int it = 0; it < ESTIMATE_ITERATIONS; ++it) {
        const double next = std::sqrt(normalProduct(a, v, y, w));
        if (!std::isfinite(next)) return std::numeric_limits<double>::quiet_NaN();
        if (next == 0.0) return 0.0;
        v = w / next;
        const bool settled = std::fabs(next - lambda) <= ESTIMATE_TOLERANCE * next;
        lambda = next;
        if (settled) break;
    }
    return lambda;
}

// 1/σmin² by inverse iteration from v: (AᴴA)⁻¹ v = A⁻¹ (A⁻ᴴ v), both solves through the one factorisation.
double inverseSmallestSquaredSingularValue(const ComplexSparseFactor& lu, Eigen::VectorXcd& v) {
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

// A solve is accepted once its componentwise backward error is within a few roundings: what a backward-stable
// LU leaves (KLU's factors of the 2,869-bus short-circuit networks leave 1.1 to 1.4 ε). Above it the solution is
// refined; each step must at least halve the error, as in LAPACK's refinement, and the steps are capped.
constexpr double ACCEPTED_BACKWARD_ERROR = 4.0 * std::numeric_limits<double>::epsilon();
constexpr int REFINEMENT_STEPS = 5;

// |re| + |im|: within √2 of the modulus, without a square root per entry (LAPACK's refinement measures by it).
double modulus1(std::complex<double> z) { return std::fabs(z.real()) + std::fabs(z.imag()); }

// The componentwise backward error of x for A·x = b: the smallest ω for which x solves exactly a system whose
// every entry, right-hand side included, lies within ω of the given one relative to its own size,
// ω = maxᵢ |b − A·x|ᵢ / (|A|·|x| + |b|)ᵢ. A row whose |A|·|x| + |b| is zero has a zero residual. r receives
// b − A·x; `size` is a workspace. The products are written out in real arithmetic, as in normalProduct.
double backwardError(const SparseMatrixC& a, const Eigen::VectorXcd& b, const Eigen::VectorXcd& x,
                     Eigen::VectorXcd& r, Eigen::VectorXd& size) {
    const int* const outer = a.outerIndexPtr();
    const int* const inner = a.innerIndexPtr();
    const std::complex<double>* const value = a.valuePtr();
    r = b;
    size.resize(b.size());
    for (Eigen::Index i = 0; i < b.size(); ++i) size[i] = modulus1(b[i]);
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
        const double xr = x[j].real();
        const double xi = x[j].imag();
        const double xm = modulus1(x[j]);
        for (int k = outer[j]; k < outer[j + 1]; ++k) {
            const double ar = value[k].real();
            const double ai = value[k].imag();
            std::complex<double>& target = r[inner[k]];
            target = {target.real() - (ar * xr - ai * xi), target.imag() - (ar * xi + ai * xr)};
            size[inner[k]] += modulus1(value[k]) * xm;
        }
    }
    double worst = 0.0;
    for (Eigen::Index i = 0; i < b.size(); ++i) {
        if (size[i] > 0.0) worst = core::nanMax(worst, modulus1(r[i]) / size[i]);
    }
    return worst;
}

// Iterative refinement of x through the factors it came from: x ← x + A⁻¹(b − A·x) while the backward error is
// above the accepted one. KLU takes the diagonal entry as pivot whenever it is at least a thousandth of its
// column's largest; the rows of zero-impedance branches have no diagonal, and the permutation that gives them
// one (for the block triangular form) brings other entries there. With 1e-4 Ω switches beside 100 Ω loads such
// pivots grow the factors' entries 1e5-fold and more, and leave backward errors up to a few 1e-9; one step, at
// the cost of one more solve, brings them below ε.
void refine(const SparseMatrixC& a, const Eigen::VectorXcd& b, const ComplexSparseFactor& lu, Eigen::VectorXcd& x) {
    Eigen::VectorXcd r;
    Eigen::VectorXd size;
    double error = backwardError(a, b, x, r, size);
    Eigen::VectorXcd next;
    Eigen::VectorXcd nextR;
    for (int step = 0; step < REFINEMENT_STEPS && error > ACCEPTED_BACKWARD_ERROR; ++step) {
        lu.solve(r);
        next = x + r;
        const double nextError = backwardError(a, b, next, nextR, size);
        // A step that does not reduce the error (or a NaN) is not taken.
        if (!(nextError < error)) break;
        x.swap(next);
        r.swap(nextR);
        const bool halved = nextError <= 0.5 * error;
        error = nextError;
        if (!halved) break;
    }
}

// x = A⁻¹·b through lu's factors of a, refined; none where it is not finite.
std::optional<Eigen::VectorXcd> factoredSolve(const SparseMatrixC& a, const Eigen::VectorXcd& b,
                                              const ComplexSparseFactor& lu) {
    Eigen::VectorXcd x = b;
    lu.solve(x);
    refine(a, b, lu, x);
    if (!allFinite(x)) return std::nullopt;
    return x;
}

SparseMatrixC compressed(Eigen::Index m, std::span<const ComplexTriplet> entries) {
    SparseMatrixC a(m, m);
    a.setFromTriplets(entries.begin(), entries.end());
    a.makeCompressed();
    return a;
}

// The position of v's largest entry in modulus, the first of equal ones; none when v holds a non-finite entry
// or is zero.
std::optional<Eigen::Index> largestEntry(const Eigen::VectorXcd& v) {
    std::optional<Eigen::Index> at;
    double largest = 0.0;
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        if (!finite(v[i])) return std::nullopt;
        const double modulus = std::abs(v[i]);
        if (modulus > largest) {
            largest = modulus;
            at = i;
        }
    }
    return at;
}

// The right singular vector of the smallest singular value of a refused dense matrix: its one extra
// decomposition is paid only when the system is refused.
std::optional<Eigen::Index> leastDetermined(const Eigen::MatrixXcd& a) {
    if (!a.allFinite()) return std::nullopt;
    const Eigen::BDCSVD<Eigen::MatrixXcd> svd(a, Eigen::ComputeThinV);
    return largestEntry(svd.matrixV().col(svd.matrixV().cols() - 1));
}

LinearSolveResult solveDense(Eigen::Index m, std::span<const ComplexTriplet> entries, const Eigen::VectorXcd& b) {
    Eigen::MatrixXcd a = Eigen::MatrixXcd::Zero(m, m);
    for (const ComplexTriplet& t : entries) a(t.row(), t.col()) += t.value();
    LinearSolveResult result;
    result.condition = conditionNumber(a);
    if (!(result.condition <= SINGULAR_CONDITION)) {
        result.undetermined = leastDetermined(a);
        return result;
    }
    if (!allFinite(b)) return result;
    const Eigen::PartialPivLU<Eigen::MatrixXcd> lu(a);
    const Eigen::VectorXcd pivots = lu.matrixLU().diagonal();
    if (core::hasSingularPivot(std::span<const std::complex<double>>(pivots.data(), pivots.size()))) {
        result.undetermined = leastDetermined(a);
        return result;
    }
    Eigen::VectorXcd x = lu.solve(b);
    if (allFinite(x)) result.x = std::move(x);
    return result;
}

LinearSolveResult solveSparse(Eigen::Index m, std::span<const ComplexTriplet> entries, const Eigen::VectorXcd& b,
                              ComplexSparseFactor& lu) {
    LinearSolveResult result;
    result.condition = std::numeric_limits<double>::quiet_NaN();
    if (!allFinite(entries) || !allFinite(b)) return result;
    const SparseMatrixC a = compressed(m, entries);
    if (!lu.factorize(a)) {
        result.condition = std::numeric_limits<double>::infinity();
        result.undetermined = lu.singularColumn();
        return result;
    }
    // Each estimate starts afresh, whatever system came before: iterates another matrix settled on may hold
    // almost nothing of this one's extreme singular directions, and the stop test would then settle on other
    // singular values and accept a system its own estimate refuses.
    Eigen::VectorXcd v;
    setStartVector(v, m);
    const double sigmaMax2 = largestSquaredSingularValue(a, v);
    setStartVector(v, m);
    const double inverseSigmaMin2 = inverseSmallestSquaredSingularValue(lu, v);
    result.condition = std::sqrt(sigmaMax2 * inverseSigmaMin2);
    if (result.condition <= SINGULAR_CONDITION) {
        result.x = factoredSolve(a, b, lu);
    } else {
        // The inverse iteration's last vector is the right singular vector of the smallest singular value.
        result.undetermined = largestEntry(v);
    }
    // What a later system uses is the ordering: the factors would only hold memory until then.
    lu.releaseFactors();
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
                                    const Eigen::VectorXcd& b, SolvePath path, ComplexSparseFactor* factor) {
    if (m == 0) return {.x = Eigen::VectorXcd(0), .condition = 0.0, .undetermined = std::nullopt};
    const bool dense = path == SolvePath::Dense || (path == SolvePath::Automatic && m <= DENSE_SOLVE_LIMIT);
    if (dense) return solveDense(m, entries, b);
    if (factor != nullptr) return solveSparse(m, entries, b, *factor);
    ComplexSparseFactor own;
    return solveSparse(m, entries, b, own);
}

std::optional<Eigen::VectorXcd> solveSparseUnestimated(Eigen::Index m, std::span<const ComplexTriplet> entries,
                                                       const Eigen::VectorXcd& b, ComplexSparseFactor* factor) {
    if (m == 0) return Eigen::VectorXcd(0);
    if (!allFinite(entries) || !allFinite(b)) return std::nullopt;
    const SparseMatrixC a = compressed(m, entries);
    ComplexSparseFactor own;
    ComplexSparseFactor& lu = factor != nullptr ? *factor : own;
    if (!lu.factorize(a)) return std::nullopt;
    std::optional<Eigen::VectorXcd> x = factoredSolve(a, b, lu);
    lu.releaseFactors();
    return x;
}

}  // namespace tarvolt::network
