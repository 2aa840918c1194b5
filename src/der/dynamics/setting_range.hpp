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
    bool unbounded = false;        // +inf is taken as no limit
    bool unbounded_below = false;  // −inf is taken as no limit
};

inline constexpr Range ANY{};
inline constexpr Range POSITIVE{core::Domain::Positive};
inline constexpr Range NON_NEGATIVE{core::Domain::NonNegative};
inline constexpr Range FRACTION{core::Domain::Fraction};
inline constexpr Range EFFICIENCY{core::Domain::Efficiency};
inline constexpr Range LIMIT{core::Domain::NonNegative, true};  // a current or power limit; +inf: none
// A positive quantity whose +inf is the case that never acts: a top cell voltage (no limit), a short-circuit ratio
// (a grid without impedance).
inline constexpr Range UNBOUNDED_POSITIVE{core::Domain::Positive, true};
// The two ends of a window of either sign (a power window that may reach into absorption, a field voltage
// band), or an upper limit that any finite value may take (a machine's mechanical power, which its reader takes
// as not given at 0 or below): no upper end at +inf, no lower end at −inf.
inline constexpr Range UPPER_LIMIT{core::Domain::Finite, true};
inline constexpr Range LOWER_LIMIT{core::Domain::Finite, false, true};

// Nothing when x lies in the range; otherwise the phrase of core::domainFault that follows "<setting> : ".
[[nodiscard]] std::optional<std::string> range_fault(double x, Range range);

// x when it lies in the range; otherwise a core::ValueError "<what> : <phrase>", the refusal of the JSON studies.
double require_in(double x, Range range, std::string_view what);

// Nothing when a band's lower end lies at or below its upper one; otherwise the phrase that follows "<lower end> : ",
// naming the upper end as high_name: "valeur 0.5 refusée : elle doit être au plus égale à pmax (0.2)". A band
// whose ends are crossed holds no value, whatever the range of each end.
[[nodiscard]] std::optional<std::string> band_fault(double low, double high, std::string_view high_name);

}  // namespace tarvolt::der::dynamics
