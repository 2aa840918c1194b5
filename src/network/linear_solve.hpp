#pragma once
// The complex linear solve behind the nodal solution, with its singularity verdict.
//
// Small systems are solved dense: the 2-norm condition number comes from the singular values and the
// system is refused above SINGULAR_CONDITION; the LU factors are then checked for an exact zero pivot,
// because Eigen's partial-pivoting LU never reports one. Large systems cannot afford either (an SVD of
// 10,000 unknowns is ~10^12 flops), so they go through KLU's sparse LU, which does report a zero pivot,
// and a 2-norm condition estimate: power iteration on AᴴA for σmax, inverse iteration through the same
// factors for σmin. Any non-finite entry in the matrix, the right-hand side, the estimate or the solution
// counts as singular, so a NaN can never come out as a potential.
//
// A sparse LU picks its pivots for sparsity first, and may take one that a partial-pivoting LU would not; its
// solution is then checked against the equations: where its componentwise backward error,
// maxᵢ |b − A·x|ᵢ / (|A|·|x| + |b|)ᵢ, is above a few roundings, it is refined through the same factors. A row
// of the nodal system is a junction's current balance, so this error bounds what the answer leaves unbalanced
// there, relative to the sum of the moduli of the balance's terms.
//
// Sparse systems solved one after the other (the sequence systems of one short circuit) may share one
// ComplexSparseFactor: a system of the last one's pattern reuses its ordering, which gives the same factors
// as its own would. The condition estimate is each system's own.

#include <complex>
#include <optional>
#include <span>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace tarvolt::network {

using ComplexTriplet = Eigen::Triplet<std::complex<double>>;

// Above this many unknowns the sparse path is taken. The dense path's singular values grow with the cube of
// the size: about 45 ms at 250 unknowns, 75 ms at 300 and 2 s at 1,000 on one core of a server.
inline constexpr Eigen::Index DENSE_SOLVE_LIMIT = 250;
// A system whose 2-norm condition number is above this is refused as singular.
inline constexpr double SINGULAR_CONDITION = 1e14;

enum class SolvePath { Automatic, Dense, Sparse };

struct LinearSolveResult {
    std::optional<Eigen::VectorXcd> x;  // no value when the system is singular or ill-posed
    double condition = 0.0;             // exact (dense) or estimated (sparse) 2-norm condition number
    // Of a system refused as singular, the unknown its equations fix least: the largest entry of the right
    // singular vector of its smallest singular value (the direction along which the solution is free), or the
    // column of the sparse LU's zero pivot. None when the system is not refused, or holds non-finite entries.
    std::optional<Eigen::Index> undetermined;
};

class ComplexSparseFactor;

// Solves A·x = b for the m × m matrix given as triplets (duplicates are summed in the given order).
// An empty system (m = 0) has the empty solution. `factor` (may be null) is the sparse factorisation shared
// with the systems solved before and after (see above); it keeps their ordering, not their factors. The
// dense path leaves it alone.
[[nodiscard]] LinearSolveResult solveLinearSystem(Eigen::Index m, std::span<const ComplexTriplet> entries,
                                                  const Eigen::VectorXcd& b, SolvePath path = SolvePath::Automatic,
                                                  ComplexSparseFactor* factor = nullptr);

// The sparse path's LU and refinement of A·x = b without its condition estimate, for a system whose caller judges
// its solution otherwise (one built from a system the nodal solution has accepted). None when a coefficient or
// b is not finite, a pivot is zero, or the solution is not finite. `factor` (may be null) as for
// solveLinearSystem; its factors are released.
[[nodiscard]] std::optional<Eigen::VectorXcd> solveSparseUnestimated(Eigen::Index m,
                                                                     std::span<const ComplexTriplet> entries,
                                                                     const Eigen::VectorXcd& b,
                                                                     ComplexSparseFactor* factor = nullptr);

// The 2-norm condition number of a square dense matrix from its singular values: infinite when the
// smallest is zero, NaN when an entry is not finite; 0.0 for an empty matrix.
[[nodiscard]] double conditionNumber(const Eigen::MatrixXcd& a);

}  // namespace tarvolt::network
