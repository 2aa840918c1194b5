/*
 * Turns a refused setting into a French phrase, or returns an empty optional when there is nothing
 * to refuse. The range checks take doubles and rest on the header's inline tests; the number check
 * reads a Value through settingNumber, so it accepts what that reader converts, plus settings left
 * unwritten.
 */
#include "core/domain.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "core/value.hpp"

namespace tarvolt::core {

std::optional<std::string> domainFault(double x, Domain domain, Infinity kept) {
    if (inDomain(x, domain, kept)) return std::nullopt;
    if (!std::isfinite(x)) return fmt::format("valeur non finie ({})", numberText(x));
    const char* expected = "";
    switch (domain) {
        // Every finite x has already returned as in this domain, so no phrase is built with the
        // empty text.
        case Domain::Finite: break;
        case Domain::Positive: expected = "strictement positive"; break;
        case Domain::NonNegative: expected = "positive ou nulle"; break;
        case Domain::Fraction: expected = "comprise entre 0 et 1"; break;
        case Domain::Efficiency: expected = "strictement positive et au plus égale à 1"; break;
    }
    return fmt::format("valeur {} refusée : elle doit être {}", numberText(x), expected);
}

std::optional<std::string> bandFault(double low, double high, std::string_view highName) {
    // Written as a negation because low <= high would be false for a NaN end and report a
    // crossing.
    if (!(low > high)) return std::nullopt;
    return fmt::format("valeur {} refusée : elle doit être au plus égale à {} ({})", numberText(low), highName,
                       numberText(high));
}

std::optional<std::string> bandFaultOfHigh(double low, double high, std::string_view lowName) {
    if (!(low > high)) return std::nullopt;
    return fmt::format("valeur {} refusée : elle doit être au moins égale à {} ({})", numberText(high), lowName,
                       numberText(low));
}

std::string limitText(double end, Infinity noLimit, int decimals) {
    // An infinity on the other side falls through and prints as "inf" or "-inf".
    if (keptInfinity(end, noLimit)) return "sans limite";
    return fmt::format("{:.{}f}", end, decimals);
}

std::optional<double> settingNumber(const Value& value) {
    if (value.isRealNumber()) return value.real();
    if (value.isText()) return parseReal(value.asText());
    return std::nullopt;
}

std::optional<std::string> notNumberFault(const Value& value) {
    // The optional is tested for presence, not value, so 0 passes as a number.
    if (value.isNone() || settingNumber(value)) return std::nullopt;
    // parseReal refuses blank text, so spaces alone are let through here as nothing written.
    if (value.isText() && trimText(value.asText()).empty()) return std::nullopt;
    return notNumberPhrase(valueRepr(value));
}

std::string notNumberPhrase(std::string_view shown) { return fmt::format("nombre attendu, reçu {}", shown); }

}  // namespace tarvolt::core
