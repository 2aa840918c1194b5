#pragma once
// LU factorisation of a real sparse matrix whose pattern stays fixed while its values change: the pattern
// is analysed once, the values are factorised again at every change. Two back ends share the interface so
// that the benchmarks can compare them on the same matrices; the solvers use the default.
//
// The complex factorisation of the large nodal solutions is KLU's too, for one matrix at a time.

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace tarvolt::network {

using RealSparse = Eigen::SparseMatrix<double>;                  // column-major, compressed
using ComplexSparse = Eigen::SparseMatrix<std::complex<double>>;  // column-major, compressed

enum class FactorBackend {
    // SuiteSparse KLU: block triangular form and AMD ordering once; partial pivoting at the first
    // factorisation, whose pivot sequence later factorisations reuse while it stays sound (see the .cpp).
    klu,
    sparseLU,  // Eigen's supernodal SparseLU, COLAMD ordering, partial pivoting at each factorisation
};

class SparseFactor {
public:
    explicit SparseFactor(FactorBackend backend = FactorBackend::klu);
    SparseFactor(SparseFactor&&) noexcept;
    SparseFactor& operator=(SparseFactor&&) noexcept;
    ~SparseFactor();

    // Orders the matrix's pattern; every later factorise must be given a matrix of this pattern.
    void analyzePattern(const RealSparse& matrix);
    // False when the matrix is singular: a pivot is exactly zero (a partial-pivoting LU meets one only
    // when the remaining column is all zero) or the back end reports another failure.
    [[nodiscard]] bool factorize(const RealSparse& matrix);
    // Peak heap memory of the factorisation so far, in bytes (KLU's own count; 0 for SparseLU, which keeps
    // none). For the benchmarks' memory figures.
    [[nodiscard]] std::size_t peakBytes() const;
    // x = matrix⁻¹ · rhs with the last successful factorisation; x is resized only when its size differs.
    void solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// KLU's complex LU (block triangular form, AMD ordering, partial pivoting) of a square matrix; a matrix of
// the pattern factorised last reuses its ordering.
class ComplexSparseFactor {
public:
    ComplexSparseFactor();
    ComplexSparseFactor(ComplexSparseFactor&&) noexcept;
    ComplexSparseFactor& operator=(ComplexSparseFactor&&) noexcept;
    ~ComplexSparseFactor();

    // Orders (unless its pattern is the one ordered last) and factorises the compressed matrix; false when it
    // is singular (a pivot is exactly zero, which a partial-pivoting LU meets only when the remaining column
    // is all zero). The ordering depends on the pattern alone, so a reused one gives the same factors.
    [[nodiscard]] bool factorize(const ComplexSparse& matrix);
    // x ← matrix⁻¹ · x, with the last successful factorisation.
    void solve(Eigen::VectorXcd& x) const;
    // x ← matrix⁻ᴴ · x (the inverse of the conjugate transpose), with the same factors.
    void solveAdjoint(Eigen::VectorXcd& x) const;
    // Frees the factors and keeps the ordering, for a later matrix of the pattern.
    void releaseFactors();
    // After a factorisation that found the matrix singular: the column of the matrix whose pivot is zero.
    [[nodiscard]] std::optional<Eigen::Index> singularColumn() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvolt::network
