#pragma once
// Numeric guards written once: conversions that would be undefined behaviour in C++, and reductions
// that must not lose a NaN (std::max silently drops it, which would let a NaN residual pass as converged).

#include <complex>
#include <cstdint>
#include <span>

namespace tarvolt::core {

// Truncates toward zero. NaN is a ValueError; an infinity an OverflowError (a server error, not a malformed
// request: an identifier that overflows is refused as the platform refuses it); a finite value outside the
// 64-bit range a ValueError that names it.
[[nodiscard]] std::int64_t truncateToInteger(double value);
// Whether truncateToInteger takes the value: finite, and within the 64-bit range once truncated. For readers
// that refuse an out-of-range value in their own words.
[[nodiscard]] bool truncatesToInteger(double value);

// Rounds to the nearest integer, ties to even (as the regulating devices and the profile counts round).
// A non-finite value or one beyond the 64-bit range is an OverflowError: no conversion is undefined.
[[nodiscard]] std::int64_t roundHalfEven(double value);
// Whether roundHalfEven takes the value: finite, and within the 64-bit range once rounded.
[[nodiscard]] bool roundsToInteger(double value);

// The larger of a and b, NaN when either is NaN.
[[nodiscard]] double nanMax(double a, double b);

// max |x_i| over the span, NaN as soon as one entry is NaN; 0.0 for an empty span.
[[nodiscard]] double maxAbs(std::span<const double> values);

// True when a pivot of a triangular factor is exactly zero or not finite: Eigen's dense LU never
// reports singularity by itself, so every dense solve checks the diagonal of U with this.
[[nodiscard]] bool hasSingularPivot(std::span<const std::complex<double>> diagonal);
[[nodiscard]] bool hasSingularPivot(std::span<const double> diagonal);

}  // namespace tarvolt::core
