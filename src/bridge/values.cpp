/*
 * Turns request values into checked numbers, and numbers and texts into the answer's written form.
 * On the way in, a setting is fetched with hv, made a double by as_real and held to its domain by
 * in_domain; a value that is no number ends in a ValueError, a number refused by its domain in a
 * BridgeError. On the way out, append_number writes each number, so single values and lists share
 * one format. The functions keep no state and can be called in any order.
 */
#include "bridge/values.hpp"

#include <cmath>
#include <complex>
#include <utility>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/text_case.hpp"

namespace tarvolt::bridge {

void append_number(std::string& out, double x) {
    // A finite zero is written "0" by the format below, so "0.0" in an answer comes from a value
    // that was not finite. Seven digits turn 12345678 into 1.234568e+07.
    if (!std::isfinite(x)) {
        out += "0.0";
        return;
    }
    fmt::format_to(std::back_inserter(out), "{:.7g}", x);
}

std::string fmt_number(double x) {
    std::string out;
    append_number(out, x);
    return out;
}

std::string list(const std::vector<double>& a) {
    std::string out;
    out.reserve(a.size() * 10 + 2);
    out += '[';
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += ", ";
        append_number(out, a[i]);
    }
    out += ']';
    return out;
}

core::Value as_series(const std::vector<double>& xs) {
    core::Value::List items;
    items.reserve(xs.size());
    for (const double x : xs) items.emplace_back(x);
    return core::Value(std::move(items));
}

std::string list(const core::Value& value, std::string_view what) {
    std::string out = "[";
    bool first = true;
    // An explicit stack: a tag value nested deeply must not overflow the call stack.
    std::vector<const core::Value*> stack{&value};
    while (!stack.empty()) {
        const core::Value* item = stack.back();
        stack.pop_back();
        if (item->isList()) {
            const auto& inner = item->asList();
            // Pushed in reverse so that the first item is popped first. For [1, [2, 3], 4] the
            // stack yields 1, then the inner list, whose items go on top of the waiting 4, and the
            // output is [1, 2, 3, 4]. An empty inner list adds nothing, not even a separator.
            for (auto it = inner.rbegin(); it != inner.rend(); ++it) stack.push_back(&*it);
            continue;
        }
        const auto x = item->real();
        if (!x) throw core::ServerError(fmt::format("résultat non numérique pour <{}>", what));
        if (!first) out += ", ";
        first = false;
        append_number(out, *x);
    }
    out += ']';
    return out;
}

// One pass over the source characters, so the "&" of an entity just written is not escaped again:
// "<" gives "&lt;", while an incoming "&lt;" gives "&amp;lt;". Apostrophes pass unchanged, so a
// result placed in an attribute needs double quotes around it.
std::string esc(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

core::Value hv(const core::XmlTree& root, std::string_view tag, core::Value fallback) {
    return core::treeValue(root, tag, std::move(fallback));
}

double as_real(const core::Value& value, std::string_view what) {
    if (const auto x = value.real()) return *x;
    if (value.isText()) {
        if (const auto x = core::parseReal(core::trimText(value.asText()))) return *x;
    }
    throw core::ValueError(fmt::format("{} : nombre attendu, {} reçu", what, core::valueRepr(value)));
}

double finite_real(double x, std::string_view what) { return in_domain(x, core::Domain::Finite, what); }

std::vector<double> finite_reals(std::vector<double> xs, std::string_view what) {
    for (const double x : xs) (void)finite_real(x, what);
    return xs;
}

double header_real(const core::XmlTree& root, std::string_view tag, double fallback) {
    return header_in(root, tag, fallback, core::Domain::Finite);
}

double request_real(const core::XmlTree& root, std::string_view tag, double fallback) {
    return request_in(root, tag, fallback, core::Domain::Finite);
}

double setting_real_any(const core::Value& value, std::string_view key, std::string_view element) {
    // Tried before as_real, although as_real does the same, because the argument below formats a
    // message text even when nothing is refused.
    if (const auto x = value.real()) return *x;
    return as_real(value, fmt::format("réglage {} du dipole {}", key, element));
}

double setting_real(const core::Value& value, std::string_view key, std::string_view element) {
    return setting_in(value, key, element, core::Domain::Finite);
}

std::vector<double> profile(const core::Value& value, std::optional<std::size_t> T, std::string_view name) {
    std::vector<double> values;
    if (value.isList()) {
        values.reserve(value.asList().size());
        for (const core::Value& item : value.asList()) values.push_back(as_real(item, name));
    } else {
        values.push_back(as_real(value, name));
    }
    // Without T any length is accepted, an empty list included.
    if (!T) return values;
    if (values.size() != 1 && values.size() != *T) {
        throw core::BridgeError(fmt::format("{} : {} valeurs au lieu de {}", name, values.size(), *T));
    }
    if (values.size() == *T) return values;
    // Only a single value gets here, so front() exists. With T = 24, [5] becomes 24 fives; with T
    // = 0 it becomes an empty profile.
    return std::vector<double>(*T, values.front());
}

std::string name_text(const core::Value& value) {
    if (value.isText()) return value.asText();
    return core::valueText(value);
}

// Texts are judged by length alone: "0" and "false" count as set here, whereas truthy reads both
// as no. A real NaN is set too, since it differs from 0.
bool is_set(const core::Value& v) {
    switch (v.kind()) {
    case core::Value::Kind::None: return false;
    case core::Value::Kind::Boolean: return v.asBool();
    case core::Value::Kind::Integer: return v.asInteger() != 0;
    case core::Value::Kind::Real: return v.asReal() != 0.0;
    case core::Value::Kind::Complex: return *v.complex() != std::complex<double>{};
    case core::Value::Kind::Text: return !v.asText().empty();
    case core::Value::Kind::List: return !v.asList().empty();
    }
    return false;
}

bool truthy(const core::Value& v, bool fallback) {
    if (v.isNone()) return fallback;
    if (v.isBool()) return v.asBool();
    // Numbers are compared through their text as well, so the integer 1 and the text " Oui " are
    // both yes.
    const std::string form = v.isText() ? v.asText() : core::valueText(v);
    const std::string text = core::lowerAscii(core::trimText(form));
    for (const std::string_view yes : {"true", "1", "1.0", "oui", "yes"}) {
        if (text == yes) return true;
    }
    return false;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

double in_domain(double x, core::Domain domain, std::string_view what, core::Infinity kept) {
    if (const auto fault = core::domainFault(x, domain, kept)) {
        throw core::BridgeError(fmt::format("{} : {}", what, *fault));
    }
    return x;
}

double header_in(const core::XmlTree& root, std::string_view tag, double fallback, core::Domain domain,
                 core::Infinity kept) {
    const std::string what = fmt::format("<{}>", tag);
    // The fallback takes the same path as a written value, so a default outside the domain is
    // refused under the tag's name, even when the request leaves the tag out.
    return in_domain(as_real(hv(root, tag, core::Value(fallback)), what), domain, what, kept);
}

double request_in(const core::XmlTree& root, std::string_view tag, double fallback, core::Domain domain,
                  core::Infinity kept) {
    return in_domain(as_real(hv(root, tag, core::Value(fallback)), tag), domain, fmt::format("<{}>", tag), kept);
}

double setting_in(const core::Value& value, std::string_view key, std::string_view element, core::Domain domain,
                  core::Infinity kept) {
    const double x = setting_real_any(value, key, element);
    // The name is only written for a value refused.
    if (core::inDomain(x, domain, kept)) return x;
    // Repeats the check in order to throw with the full name. This relies on inDomain and
    // domainFault agreeing, as x would otherwise be returned.
    return in_domain(x, domain, fmt::format("réglage {} du dipole {}", key, element), kept);
}

// Decides which end takes the blame. With a default low of 0.9 and a written high of 0.8, the
// message names the high end; had the client written the 0.9, it would name the low one. A normal
// return means that no fault was found.
void refuse_crossed_band(const BandEnd& low, const BandEnd& high, bool low_written) {
    if (!low_written) {
        if (const auto fault = core::bandFaultOfHigh(low.value, high.value, low.name)) {
            throw core::BridgeError(fmt::format("{} : {}", high.what, *fault));
        }
    }
    if (const auto fault = core::bandFault(low.value, high.value, high.name)) {
        throw core::BridgeError(fmt::format("{} : {}", low.what, *fault));
    }
}

void refuse_inverted_band(const core::XmlTree& root, double low, std::string_view low_tag, double high,
                          std::string_view high_tag) {
    const std::string low_what = fmt::format("<{}>", low_tag);
    const std::string high_what = fmt::format("<{}>", high_tag);
    // `low` may already hold its default, so the request is asked again with an empty fallback to
    // learn whether the tag was written. The views point into the two strings above, which must
    // live until the call ends.
    refuse_crossed_band({low, low_what, low_what}, {high, high_what, high_what}, !hv(root, low_tag).isNone());
}

}  // namespace tarvolt::bridge
