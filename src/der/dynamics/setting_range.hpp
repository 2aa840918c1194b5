#pragma once
// The values a numeric setting of the dynamic models may take: a domain of core/domain.hpp, and for a limit
// also the infinity that never acts: +inf for an upper limit, −inf for a lower one. The roads that read
// settings from a client (the JSON studies, the server's dynamic study) and the devices' attribute events test
// a value here and name it in their own words.

#include <optional>
#include <string>
#include <string_view>

#include "core/domain.hpp"

namespace tarvolt::der::dynamics {

struct Range {
    core::Domain domain = core::Domain::Finite;
    core::Infinity kept = core::Infinity::None;  // the infinities taken as no limit, or as a value not given
};

inline constexpr Range ANY{};
inline constexpr Range POSITIVE{core::Domain::Positive};
inline constexpr Range NON_NEGATIVE{core::Domain::NonNegative};
inline constexpr Range FRACTION{core::Domain::Fraction};
inline constexpr Range EFFICIENCY{core::Domain::Efficiency};
inline constexpr Range LIMIT{core::Domain::NonNegative, core::Infinity::Plus};  // a current or power limit; +inf: none
// A positive quantity whose +inf is the case that never acts: a top cell voltage or a limit above zero (no limit),
// a short-circuit ratio (a grid without impedance).
inline constexpr Range UNBOUNDED_POSITIVE{core::Domain::Positive, core::Infinity::Plus};
// The two ends of a window of either sign (a power window that may reach into absorption, a field voltage
// band), or an upper limit that any finite value may take (a stabiliser's output limit while it is off): no upper
// end at +inf, no lower end at −inf.
inline constexpr Range UPPER_LIMIT{core::Domain::Finite, core::Infinity::Plus};
inline constexpr Range LOWER_LIMIT{core::Domain::Finite, core::Infinity::Minus};
// An upper limit whose reader takes any value of 0 or less as not given (a machine's mechanical power): any
// finite value, +inf as no limit and −inf as one more value not given.
inline constexpr Range LIMIT_OR_NOT_GIVEN{core::Domain::Finite, core::Infinity::Both};

// Nothing when x lies in the range; otherwise the phrase of core::domainFault that follows "<setting> : ".
[[nodiscard]] std::optional<std::string> range_fault(double x, Range range);

// x when it lies in the range; otherwise a core::ValueError "<what> : <phrase>", the refusal of the JSON studies.
double require_in(double x, Range range, std::string_view what);

}  // namespace tarvolt::der::dynamics
