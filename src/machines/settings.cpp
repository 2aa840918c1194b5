/*
 * Turns an element's loosely typed extra entries into checked machine parameters, and passes names
 * and result tags between element and machine model; the functions hold no state, and a caller
 * looks up its fallback in its own table before asking for the checked value.
 */
#include "machines/settings.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/domain.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/ordered_map.hpp"
#include "core/text_case.hpp"
#include "core/value.hpp"
#include "network/dipole.hpp"

namespace tarvolt::machines {

double default_of(std::span<const SettingDefault> table, std::string_view key) {
    for (const SettingDefault& entry : table) {
        if (entry.key == key) return entry.value;
    }
    // A rating such as imSn has no entry in the induction table, so its absence reads as 0.0,
    // which the Machine constructor then refuses.
    return 0.0;
}

double checked_setting(const core::OrderedMap& ex, std::string_view key, double fallback, std::string_view who,
                       std::optional<core::Domain> domain, core::Infinity kept) {
    const core::Value* value = ex.find(key);
    // An absent key skips the domain test, so a fallback must already be acceptable.
    if (value == nullptr) return fallback;
    // Must precede the conversion, whose value_or would otherwise replace an unreadable word by
    // the fallback.
    if (const std::optional<std::string> fault = core::notNumberFault(*value)) {
        throw core::ValueError(fmt::format("{} : réglage {} : {}", who, key, *fault));
    }
    const double x = core::settingNumber(*value).value_or(fallback);
    if (!domain || core::keptInfinity(x, kept)) return x;
    if (!std::isfinite(x)) {
        throw core::ValueError(fmt::format("{} : réglage {} non fini ({})", who, key, core::numberText(x)));
    }
    if (const std::optional<std::string> fault = core::domainFault(x, *domain)) {
        throw core::ValueError(fmt::format("{} : réglage {} : {}", who, key, *fault));
    }
    return x;
}

bool der_type_is(const network::Dipole& d, std::string_view word) {
    const core::Value* type = d.extra().find("derType");
    // Only the element's text is lowered: "Motor" matches the word "motor", but a word passed with
    // capitals would not match.
    return type != nullptr && core::lowerAscii(core::valueText(*type)) == word;
}

std::string machine_name(const network::Dipole& d, std::string_view prefix) {
    const core::Value& name = d.name();
    const bool unnamed = name.isNone() || (name.isText() && name.asText().empty());
    return unnamed ? fmt::format("{}{}", prefix, d.Id()) : core::valueText(name);
}

void merge_tags(network::Dipole& d, const core::OrderedMap& tags) {
    core::OrderedMap& out = d.out_tags();
    for (const auto& [key, value] : tags) out.set(key, value);
}

}  // namespace tarvolt::machines
