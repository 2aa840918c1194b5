/*
 * Each conversion asks its predicate whether the truncated or rounded value fits before casting,
 * so a caller testing the predicate first gets the same verdict. The reductions and pivot checks
 * report a NaN instead of skipping it. No function here keeps state.
 */
#include "core/checked.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/number_text.hpp"

namespace tarvolt::core {

std::int64_t truncateToInteger(double value) {
    // NaN and infinities are sorted out first: the range test refuses them too and would report
    // them as out of range.
    if (std::isnan(value)) throw ValueError("valeur NaN : pas de valeur entière");
    if (std::isinf(value)) throw OverflowError("valeur infinie : pas de valeur entière");
    if (!truncatesToInteger(value)) throw ValueError(fmt::format("entier hors limites : {}", numberText(value)));
    return static_cast<std::int64_t>(std::trunc(value));
}

bool truncatesToInteger(double value) {
    // 2^63 is exactly representable; every double below it in magnitude converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    const double truncated = std::trunc(value);
    // -2^63 fits but 2^63 does not, hence one inclusive and one strict bound. NaN and infinities
    // fail here without a separate test.
    return truncated < limit && truncated >= -limit;
}

// Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
std::int64_t roundHalfEven(double value) {
    if (!std::isfinite(value)) {
        throw OverflowError(fmt::format("valeur non finie : pas de valeur entière ({})", numberText(value)));
    }
    if (!roundsToInteger(value)) throw OverflowError(fmt::format("entier hors limites : {}", numberText(value)));
    // nearbyint follows the current rounding mode, which nothing in the system changes from ties-to-even.
    return static_cast<std::int64_t>(std::nearbyint(value));
}

bool roundsToInteger(double value) {
    constexpr double limit = 9223372036854775808.0;  // 2^63, the first value no 64-bit integer holds
    const double rounded = std::nearbyint(value);
    return rounded < limit && rounded >= -limit;
}

double nanMax(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::nan("");
    return a < b ? b : a;
}

double maxAbs(std::span<const double> values) {
    double result = 0.0;
    // Once result is NaN, nanMax keeps it whatever follows.
    for (const double v : values) result = nanMax(result, std::fabs(v));
    return result;
}

bool hasSingularPivot(std::span<const std::complex<double>> diagonal) {
    for (const auto& d : diagonal) {
        // NaN compares unequal to zero, so only the finite tests catch it.
        if (d == std::complex<double>(0.0, 0.0) || !std::isfinite(d.real()) || !std::isfinite(d.imag())) return true;
    }
    return false;
}

bool hasSingularPivot(std::span<const double> diagonal) {
    for (const double d : diagonal) {
        if (d == 0.0 || !std::isfinite(d)) return true;
    }
    return false;
}

}  // namespace tarvolt::core
