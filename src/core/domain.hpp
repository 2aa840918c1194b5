#pragma once
// The domains where a client's number means something physical, and the one phrase that says a value is
// outside its domain. Each road (a JSON study, a request section, an element's settings) names the setting in
// its own form and raises its own error kind; the test of the domain and the wording are written here once, so
// that every refusal of the system reads the same way.

#include <optional>
#include <string>

namespace tarvolt::core {

enum class Domain {
    Finite,       // any real but NaN and the infinities
    Positive,     // > 0 and finite: an inertia, a time constant, a base, a rating, a voltage level, a step
    NonNegative,  // >= 0 and finite: a current limit, a delay, a timeout, an energy, a length, a cost
    Fraction,     // [0, 1]: a share, a state of charge
    Efficiency,   // (0, 1]
};

// Nothing when x lies in the domain; otherwise what is wrong with it, as a phrase that follows "<setting> : "
// ("valeur non finie (nan)", "valeur -3 refusée : elle doit être strictement positive").
[[nodiscard]] std::optional<std::string> domainFault(double x, Domain domain);

// The same test alone. Inline: readers test every value they take.
[[nodiscard]] constexpr bool inDomain(double x, Domain domain) {
    // NaN fails every comparison; the infinities lie beyond the largest finite double.
    constexpr double largest = 1.7976931348623157e308;
    if (!(x >= -largest && x <= largest)) return false;
    switch (domain) {
        case Domain::Finite: return true;
        case Domain::Positive: return x > 0.0;
        case Domain::NonNegative: return x >= 0.0;
        case Domain::Fraction: return x >= 0.0 && x <= 1.0;
        case Domain::Efficiency: return x > 0.0 && x <= 1.0;
    }
    return false;
}

}  // namespace tarvolt::core
