#pragma once
// The nodal admittance matrix of all nodes, node 0 included, assembled sparse from the traced branches.
//
// Entries are stamped as triplets in a fixed order (coupling groups in list order, then single branches in
// branch order, then bus shunts in insertion order) and summed in that order, as setFromTriplets sums them,
// which is the order of the additive dense definition: the values agree with it bit for bit.
//
// Left out of the matrix: open branches, branches with a current source (injections of the nodal
// solution), zero-impedance branches (no finite admittance: a current unknown of the nodal solution),
// self-loops without a ratio, and the branches of a coupling group, stamped as the group's block instead.
// A self-loop through transformers of total ratio T ≠ 1 takes I in and gives conj(T)·I back to its node,
// the rest returning through the neutral: its four entries land on one diagonal, a shunt y·|1 − 1/T|².
#include <complex>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "network/linear_solve.hpp"

namespace tarvolt::network {

class Network;

using ComplexSparse = Eigen::SparseMatrix<std::complex<double>>;

// A reduced matrix whose 2-norm condition number reaches this is not inverted into the impedance matrix.
inline constexpr double IMPEDANCE_CONDITION_LIMIT = 1e12;

class Branch;

// A self-loop that adds nothing to any node balance: one without a ratio, or whose ratios cancel along the
// loop (to rounding).
[[nodiscard]] bool isInertLoop(const Branch& b);

// The stamps of Y in siemens from the network's current branches, coupling groups and bus shunts, in the
// fixed order above.
[[nodiscard]] std::vector<ComplexTriplet> admittanceTriplets(const Network& net);

// The n × n compressed matrix that setFromTriplets (summing duplicates) makes of `entries`, bit for bit: the
// same stored entries, explicit zeros kept, rows ascending in every column, each entry its first stamp
// plus every later one in list order. Rows and columns must lie in [0, n).
[[nodiscard]] ComplexSparse compressedFromTriplets(Eigen::Index n, std::span<const ComplexTriplet> entries);

// Y in siemens: compressedFromTriplets of admittanceTriplets.
[[nodiscard]] ComplexSparse assembleAdmittance(const Network& net);

// Y without row and column 0 (0 × 0 when Y has at most one node).
[[nodiscard]] ComplexSparse reducedMatrix(const ComplexSparse& y);

// The inverse of the reduced matrix of Y when it is not empty and its condition number is below the limit,
// strictly; no value otherwise. Dense and cubic: for the record only, never inside a calculation.
[[nodiscard]] std::optional<Eigen::MatrixXcd> impedanceFromAdmittance(const ComplexSparse& y);

}  // namespace tarvolt::network
