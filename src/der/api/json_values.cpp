/*
 * Turns JSON values into the C++ values a study needs, and results back into JSON. Lookups rest on
 * find, with at adding the KeyError; number readings rest on real, which the list, default and
 * required forms all call. Each reader takes the name of its value only to put it in the message
 * when the kind is wrong. Complex texts have a small parser of their own, reached through c. No
 * state is kept between calls, and the readers test kinds, not physical ranges.
 */
#include "der/api/json_values.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/value.hpp"
#include "der/json_text.hpp"

namespace tarvolt::der::api {
namespace {

std::string_view kind_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "un booléen";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "un nombre";
        case Json::value_t::string:
            return "un texte";
        case Json::value_t::array:
            return "une liste";
        case Json::value_t::object:
            return "un objet";
        case Json::value_t::binary:
        case Json::value_t::discarded:
            return "une valeur inconnue";
    }
    return "une valeur inconnue";
}

bool blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

std::string_view strip(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// One signed real with no blank anywhere; a lone sign or nothing stands for a unit imaginary coefficient.
std::optional<double> part(std::string_view s, bool unit_allowed) {
    // An empty text reaches this point from "j" and a lone sign from "-j" or "2-j", the last
    // letter being already cut off.
    if (unit_allowed && (s.empty() || s == "+" || s == "-")) return s == "-" ? -1.0 : 1.0;
    if (s.empty()) return std::nullopt;
    // Outer blanks are gone by now, so a blank here lies inside the number: "1 + 2j" splits into
    // "1 " and "+ 2" and is refused, while " 1+2j " passes.
    for (const char ch : s) {
        if (blank(ch)) return std::nullopt;
    }
    return core::parseReal(s);
}

std::complex<double> complex_text(const std::string& original) {
    // It only throws; the declared return type lets each failing branch write "return refuse()" in
    // a function that must return a value.
    const auto refuse = [&]() -> std::complex<double> {
        throw core::ValueError(fmt::format("complex() arg is a malformed string : {}", quoted(Json(original))));
    };
    std::string_view s = strip(original);
    // One pair of parentheses is removed, and blanks both outside and inside it: " ( 2j ) "
    // becomes "2j".
    if (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = strip(s.substr(1, s.size() - 2));
    if (s.empty()) return refuse();
    if (s.back() == 'j' || s.back() == 'J') {
        const std::string_view body = s.substr(0, s.size() - 1);
        std::size_t split = std::string_view::npos;
        // Looks from the right for the sign that starts the imaginary part. A sign after e or E
        // belongs to an exponent, and index 0 is not visited because a sign there belongs to the
        // first number. "-1e-3+2e-4j" passes over the minus at 8, stops at the plus at 5, and
        // gives "-1e-3" and "+2e-4".
        for (std::size_t k = body.size(); k-- > 1;) {
            if ((body[k] == '+' || body[k] == '-') && body[k - 1] != 'e' && body[k - 1] != 'E') {
                split = k;
                break;
            }
        }
        // No inner sign means a purely imaginary text: "0.4j" is 0+0.4j and "-j" is 0-1j.
        if (split == std::string_view::npos) {
            const auto im = part(body, true);
            if (!im) return refuse();
            return {0.0, *im};
        }
        // Only the imaginary part may omit its digits: "2-j" gives 2 and -1, whereas a bare sign
        // as real part goes to parseReal instead of counting as one.
        const auto re = part(body.substr(0, split), false);
        const auto im = part(body.substr(split), true);
        if (!re || !im) return refuse();
        return {*re, *im};
    }
    const auto re = part(s, false);
    if (!re) return refuse();
    return {*re, 0.0};
}

}  // namespace

std::string quoted(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return core::valueRepr(core::Value());
        case Json::value_t::boolean:
            return core::valueRepr(core::Value(value.get<bool>()));
        case Json::value_t::number_integer:
            return core::valueRepr(core::Value(value.get<std::int64_t>()));
        // Formatted directly, since a signed 64-bit integer cannot hold the upper half of this
        // type's range.
        case Json::value_t::number_unsigned:
            return fmt::format("{}", value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return core::valueRepr(core::Value(value.get<double>()));
        case Json::value_t::string:
            return core::valueRepr(core::Value(value.get_ref<const std::string&>()));
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
        case Json::value_t::discarded:
            return json_text(value);
    }
    return json_text(value);
}

std::complex<double> c(const Json& value) {
    if (value.is_array()) {
        // Must come before value[0], because indexing a constant empty array is undefined in
        // nlohmann::json.
        if (value.empty()) throw core::IndexError("list index out of range : paire complexe vide");
        // The items go through real, so a text or a null inside a pair is a TypeError: ["1", 2] is
        // refused although "1" alone is a valid complex text.
        const double re = real(value[0], "partie réelle");
        const double im = value.size() > 1 ? real(value[1], "partie imaginaire") : 0.0;
        return {re, im};
    }
    if (value.is_number()) return {value.get<double>(), 0.0};
    if (value.is_boolean()) return {value.get<bool>() ? 1.0 : 0.0, 0.0};
    if (value.is_string()) return complex_text(value.get_ref<const std::string&>());
    throw core::TypeError(fmt::format("complex() argument must be a string or a number, not {}", kind_of(value)));
}

const Json& as_map(const Json& value, std::string_view what) {
    if (value.is_object()) return value;
    if (value.is_array()) {
        throw core::AttributeError(fmt::format("{} : un objet JSON est attendu, une liste est donnée", what));
    }
    throw core::TypeError(fmt::format("{} : un objet JSON est attendu, {} est donné", what, kind_of(value)));
}

const Json& as_list(const Json& value, std::string_view what) {
    if (value.is_array()) return value;
    throw core::TypeError(fmt::format("{} : une liste est attendue, {} est donné", what, kind_of(value)));
}

// The result points into the map, whose ordered form keeps its entries in a vector, so adding or
// erasing a key can leave it dangling. A key holding null gives a pointer to that null, not
// nullptr. A value that is no object has no entries, so at reports a missing key for it.
const Json* find(const Json& map, std::string_view key) {
    const auto it = map.find(std::string(key));
    return it == map.end() ? nullptr : &*it;
}

const Json& at(const Json& map, std::string_view key) {
    const Json* v = find(map, key);
    if (v == nullptr) throw core::KeyError(core::valueRepr(core::Value(key)));
    return *v;
}

double real(const Json& value, std::string_view what) {
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    throw core::TypeError(fmt::format("{} : un nombre est attendu, {} est donné", what, kind_of(value)));
}

std::int64_t integer(const Json& value, std::string_view what) {
    // Integers bypass double and keep all their digits: 9007199254740993 would become
    // 9007199254740992 on the other path.
    if (value.is_number_integer()) return value.get<std::int64_t>();
    const double x = real(value, what);
    // The bound lies just under 2^53, up to which a double holds each whole number exactly, and it
    // keeps the cast below defined. 2.0 gives 2 and true gives 1; 2.5 and 1e16 are refused.
    if (!std::isfinite(x) || x != std::floor(x) || std::fabs(x) > 9.0e15) {
        throw core::ValueError(fmt::format("{} : un nombre entier est attendu ({})", what, quoted(value)));
    }
    return static_cast<std::int64_t>(x);
}

bool boolean(const Json& value, std::string_view what) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    // Null counts as false here, though real and text refuse it.
    if (value.is_null()) return false;
    throw core::TypeError(fmt::format("{} : un booléen est attendu, {} est donné", what, kind_of(value)));
}

std::string text(const Json& value, std::string_view what) {
    if (value.is_string()) return value.get<std::string>();
    throw core::TypeError(fmt::format("{} : un texte est attendu, {} est donné", what, kind_of(value)));
}

std::vector<double> reals(const Json& value, std::string_view what) {
    const Json& list = as_list(value, what);
    std::vector<double> out;
    out.reserve(list.size());
    for (const Json& item : list) out.push_back(real(item, what));
    return out;
}

// The fallback stands for an absent key only: an entry present but null goes to real and is a
// TypeError.
double real_or(const Json& map, std::string_view key, double fallback, std::string_view record) {
    const Json* v = find(map, key);
    return v == nullptr ? fallback : real(*v, field_name(record, key));
}

std::string text_or(const Json& map, std::string_view key, std::string_view fallback, std::string_view record) {
    const Json* v = find(map, key);
    return v == nullptr ? std::string(fallback) : text(*v, field_name(record, key));
}

// The two failures read differently: an absent key is a KeyError quoting the key alone, a wrong
// kind a TypeError naming record and key.
double real_at(const Json& map, std::string_view key, std::string_view record) {
    return real(at(map, key), field_name(record, key));
}

std::string text_at(const Json& map, std::string_view key, std::string_view record) {
    return text(at(map, key), field_name(record, key));
}

void throw_unknown_field(std::string_view record, std::string_view field) {
    throw core::TypeError(fmt::format("{} : paramètre inconnu {}", record, core::valueRepr(core::Value(field))));
}

void throw_missing_field(std::string_view record, std::string_view field) {
    throw core::TypeError(
        fmt::format("{} : paramètre obligatoire manquant {}", record, core::valueRepr(core::Value(field))));
}

// int_field calls this once integer has accepted the number but the member's type cannot hold it,
// such as 300 for an 8-bit signed member.
void throw_out_of_range(std::string_view what, std::int64_t value) {
    throw core::ValueError(fmt::format("{} : entier hors limites ({})", what, value));
}

std::string field_name(std::string_view record, std::string_view field) { return fmt::format("{}.{}", record, field); }

// JSON has no notation for NaN or infinity, so the null is chosen here explicitly.
Json real_json(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

// The parts bypass real_json, so in memory they stay numbers and c can read the pair back.
Json complex_json(std::complex<double> z) { return Json::array({z.real(), z.imag()}); }

Json reals_json(std::span<const double> xs) {
    Json out = Json::array();
    for (const double x : xs) out.push_back(real_json(x));
    return out;
}

}  // namespace tarvolt::der::api
