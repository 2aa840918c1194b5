/*
 * Checked reading of a request value and its rendering as message text. The accessors test the
 * kind before std::get, so a mismatch surfaces as a ServerError instead of
 * std::bad_variant_access. Rendering is mutually recursive: valueText passes each list item to
 * valueRepr, which quotes texts and sends other kinds, nested lists included, back to valueText.
 */
#include "core/value.hpp"

#include "core/errors.hpp"
#include "core/number_text.hpp"

namespace tarvolt::core {

bool Value::asBool() const {
    if (!isBool()) throw ServerError("valeur booléenne attendue");
    return std::get<bool>(data_);
}

std::int64_t Value::asInteger() const {
    // Booleans are taken first: they sit in the variant as bool, so isInteger() is false for them
    // and the next test would refuse them.
    if (isBool()) return std::get<bool>(data_) ? 1 : 0;
    if (!isInteger()) throw ServerError("valeur entière attendue");
    return std::get<std::int64_t>(data_);
}

double Value::asReal() const {
    const auto x = real();
    if (!x) throw ServerError("valeur réelle attendue");
    return *x;
}

const std::string& Value::asText() const {
    if (!isText()) throw ServerError("texte attendu");
    return std::get<std::string>(data_);
}

const Value::List& Value::asList() const {
    if (!isList()) throw ServerError("liste attendue");
    return std::get<List>(data_);
}

Value::List Value::takeList() && {
    if (!isList()) throw ServerError("liste attendue");
    // Afterwards the value still reports kind List, but its list is moved-from and its contents
    // must not be relied on.
    return std::move(std::get<List>(data_));
}

std::string valueText(const Value& value) {
    switch (value.kind()) {
    case Value::Kind::None:
        return "None";
    case Value::Kind::Boolean:
        return value.asBool() ? "True" : "False";
    case Value::Kind::Integer:
        return std::to_string(value.asInteger());
    case Value::Kind::Real:
        return numberText(value.asReal());
    case Value::Kind::Complex:
        return complexText(*value.complex());
    case Value::Kind::Text:
        return value.asText();
    case Value::Kind::List: {
        std::string text = "[";
        bool first = true;
        for (const Value& item : value.asList()) {
            // A list of 1, "a" and true gives [1, 'a', True]; an empty one gives [].
            if (!first) text += ", ";
            first = false;
            text += valueRepr(item);
        }
        text += "]";
        return text;
    }
    }
    return {};
}

std::string valueRepr(const Value& value) { return value.isText() ? textRepr(value.asText()) : valueText(value); }

std::string textRepr(std::string_view text) {
    // A text holding an apostrophe and no double quote is shown between double quotes, as a listing does.
    const bool useDouble = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
    const char quote = useDouble ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : text) {
        // With both quote kinds present the apostrophe delimits, so a'b"c becomes 'a\'b"c'.
        if (c == '\\' || c == quote) out += '\\';
        out += c;
    }
    out += quote;
    return out;
}

}  // namespace tarvolt::core
