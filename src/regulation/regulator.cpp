/*
 * Turns the loosely typed settings of an element into numbers, words and device names, and gives
 * the switching loops their tag writer and move limit. The readers fall back to a default in
 * silence, while integer_setting throws through refuse_setting, so a caller building a record gets
 * no half-read count. No state is kept between calls.
 */
#include "regulation/regulator.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/domain.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/ordered_map.hpp"
#include "core/text_case.hpp"
#include "core/value.hpp"
#include "network/dipole.hpp"

namespace tarvolt::regulation {

double f(const core::OrderedMap& ex, std::string_view key, double dflt) {
    const core::Value* value = ex.find(key);
    if (value == nullptr) return dflt;
    const std::optional<double> x = core::settingNumber(*value);
    // The text "nan" does convert to a number, so a failed conversion and a NaN need separate
    // tests.
    if (!x || std::isnan(*x)) return dflt;
    return *x;
}

double capability_f(const core::OrderedMap& ex, std::string_view key, double dflt) {
    const core::Value* value = ex.find(key);
    if (value == nullptr || (value->isText() && value->asText().empty())) return dflt;
    return core::settingNumber(*value).value_or(dflt);
}

std::string lower_setting(const core::OrderedMap& ex, std::string_view key, std::string_view dflt) {
    const core::Value* value = ex.find(key);
    return core::lowerAscii(value == nullptr ? std::string(dflt) : core::valueText(*value));
}

std::string setting_word(const core::OrderedMap& ex, std::string_view key, std::string_view dflt) {
    const core::Value* value = ex.find(key);
    const std::string text = value == nullptr ? std::string(dflt) : core::valueText(*value);
    return core::lowerAscii(core::trimText(text));
}

std::string device_name(const network::Dipole& d, std::string_view prefix) {
    const core::Value& name = d.name();
    // The text is not trimmed here, so a name of blanks counts as set.
    const bool unnamed = name.isNone() || (name.isText() && name.asText().empty());
    if (unnamed) return fmt::format("{}{}", prefix, d.Id());
    return core::valueText(name);
}

void refuse_setting(std::string_view device, std::string_view key, std::string_view fault) {
    throw core::ValueError(fmt::format("{} : réglage {} : {}", device, key, fault));
}

std::int64_t integer_setting(double value, std::string_view device, std::string_view key) {
    if (const std::optional<std::string> fault = core::domainFault(value, core::Domain::Finite)) {
        refuse_setting(device, key, *fault);
    }
    // A finite value such as 1e300 still fits no 64-bit integer, so this test has to precede the
    // rounding.
    if (!core::roundsToInteger(value)) {
        refuse_setting(device, key, fmt::format("entier hors limites : {}", core::numberText(value)));
    }
    return core::roundHalfEven(value);
}

void write_tags(network::Dipole& d, std::initializer_list<std::pair<std::string_view, double>> tags) {
    core::OrderedMap& out = d.out_tags();
    for (const auto& [key, value] : tags) out.set(key, core::Value(value));
}

int move_budget(double perDevice, double rangeSum) {
    const double budget = perDevice * rangeSum + 4.0;
    // The comparison is made on doubles because casting one beyond the range of int is undefined
    // behaviour. Four moves per device over a range of 10 give 44; an infinite or NaN budget fails
    // the test and gives MOVE_CAP.
    return budget < MOVE_CAP ? static_cast<int>(budget) : MOVE_CAP;
}

}  // namespace tarvolt::regulation
