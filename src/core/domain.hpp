#pragma once
// The domains where a client's number means something physical, and the phrases that say a value is outside
// its domain or is no number at all. Each road (a JSON study, a request section, an element's settings) names
// the setting in its own form and raises its own error kind; the test of the domain and the wording are written
// here once, so that every refusal of the system reads the same way.

#include <optional>
#include <string>
#include <string_view>

namespace tarvolt::core {

class Value;

enum class Domain {
    Finite,       // any real but NaN and the infinities
    Positive,     // > 0 and finite: an inertia, a time constant, a base, a rating, a voltage level, a step
    NonNegative,  // >= 0 and finite: a current limit, a delay, a timeout, an energy, a length, a cost
    Fraction,     // [0, 1]: a share, a state of charge
    Efficiency,   // (0, 1]
};

// The infinities a setting keeps beside its domain, each as a value its reader gives a meaning: +inf a limit, a
// rating or a time without end (a pickup never reached, a breaker that never opens); −inf a lower limit without
// end, or, where every value of 0 or less switches a function off or leaves the setting unset, one more such
// value; or both (an impedance part that opens its element whatever its sign).
enum class Infinity {
    None,   // both infinities are refused
    Plus,   // +inf
    Minus,  // −inf
    Both,
};

// The largest finite double: NaN fails every comparison with it, and the infinities lie beyond it.
inline constexpr double LARGEST_FINITE = 1.7976931348623157e308;

// True when x is one of the infinities `kept` keeps.
[[nodiscard]] constexpr bool keptInfinity(double x, Infinity kept) {
    constexpr double largest = LARGEST_FINITE;
    switch (kept) {
        case Infinity::None: return false;
        case Infinity::Plus: return x > largest;
        case Infinity::Minus: return x < -largest;
        case Infinity::Both: return x > largest || x < -largest;
    }
    return false;
}

// Nothing when x lies in the domain or is an infinity `kept` keeps; otherwise what is wrong with it, as a phrase
// that follows "<setting> : " ("valeur non finie (nan)", "valeur -3 refusée : elle doit être strictement
// positive").
[[nodiscard]] std::optional<std::string> domainFault(double x, Domain domain, Infinity kept = Infinity::None);

// The same test alone. Inline: readers test every value they take.
[[nodiscard]] constexpr bool inDomain(double x, Domain domain, Infinity kept = Infinity::None) {
    if (keptInfinity(x, kept)) return true;
    constexpr double largest = LARGEST_FINITE;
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

// Nothing when a band's lower end lies at or below its upper one; otherwise the phrase that follows
// "<lower end> : ", naming the upper end as `highName`: "valeur 0.5 refusée : elle doit être au plus égale à
// pmax (0.2)". A band whose ends cross holds no value, whatever the domain of each end; a NaN end is no crossing,
// and its own domain refuses it.
[[nodiscard]] std::optional<std::string> bandFault(double low, double high, std::string_view highName);
// The same crossing told from the upper end, for a band whose lower end the client left at its default: the end
// refused is the one written, "valeur 0.0 refusée : elle doit être au moins égale à soc_min (0.1)".
[[nodiscard]] std::optional<std::string> bandFaultOfHigh(double low, double high, std::string_view lowName);

// An end of a band or range as a message shows it: "sans limite" for an infinity that `noLimit` reads as no
// limit (−inf for a lower end, +inf for an upper one), otherwise the value with `decimals` digits after the point.
[[nodiscard]] std::string limitText(double end, Infinity noLimit, int decimals);

// A number setting as every reader takes it: a number by value (a boolean counts as 1 or 0), a text when all of
// it reads as a decimal number; nothing for any other value (none, a complex number, a list, another text).
[[nodiscard]] std::optional<double> settingNumber(const Value& value);

// Nothing when a number setting holds something a reader takes as a number: a number with no imaginary part
// (a boolean counts), a text that reads as one, or nothing written (none, the empty text: the setting keeps its
// default); otherwise the phrase that follows "<setting> : " ("nombre attendu, reçu '1,5'"). A word, a list or
// a complex number would otherwise leave the setting at its default without a word.
[[nodiscard]] std::optional<std::string> notNumberFault(const Value& value);
// The phrase itself, for a reader that shows the value as the request wrote it ("nombre attendu, reçu '1,5'").
[[nodiscard]] std::string notNumberPhrase(std::string_view shown);

}  // namespace tarvolt::core
