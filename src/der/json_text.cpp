/*
 * Turns JSON values into text and text back into values, using two independent halves. The writer
 * appends to one string that is handed down through the recursion, with strings and reals going
 * through small helpers that the compact and the indented forms share. The reader is a recursive
 * descent over a view of the text: a single position moves forward through every method, and the
 * first fault ends the read with an exception that carries that position.
 */
#include "der/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/number_text.hpp"

namespace tarvolt::der {
namespace {

// Appends s between quotes. Bytes from 0x20 up, other than the quote and the backslash, are copied
// unchanged, so multi-byte UTF-8 characters come out as they went in.
void append_string(std::string& out, const std::string& s) {
    out += '"';
    for (const char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
            // there and would pass for a control character.
            if (static_cast<unsigned char>(c) < 0x20) {
                fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// NaN and the infinities are tested first because they have no number text in JSON; their tokens
// are the ones Reader::read accepts.
void append_real(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "NaN";
    } else if (std::isinf(x)) {
        out += x > 0 ? "Infinity" : "-Infinity";
    } else {
        core::appendNumberText(out, x);
    }
}

// `depth` is the level of the value itself: its items are indented by depth + 1 spaces and its
// closing bracket by depth. {"a": [1]} gives the lines `{`, ` "a": [`, `  1`, ` ]` and `}`,
// indented by 0, 1, 2, 1 and 0 spaces.
void append_indented(std::string& out, const nlohmann::ordered_json& value, std::size_t depth) {
    const bool list = value.is_array();
    // Scalars and empty containers take the compact form, which keeps "[]" and "{}" on the line of
    // their key.
    if ((!list && !value.is_object()) || value.empty()) {
        append_json_text(out, value);
        return;
    }
    out += list ? '[' : '{';
    bool first = true;
    // items() also yields a key for list elements, namely their index; it is written for objects
    // only.
    for (const auto& [key, item] : value.items()) {
        out += first ? "\n" : ",\n";
        first = false;
        out.append(depth + 1, ' ');
        if (!list) {
            append_string(out, key);
            out += ": ";
        }
        append_indented(out, item, depth + 1);
    }
    out += '\n';
    out.append(depth, ' ');
    out += list ? ']' : '}';
}

using Json = nlohmann::ordered_json;

// Single-use parser: an instance reads one document from the start of its text. Each reading
// method begins at the first character of its element and leaves pos_ just after the last one.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // Blanks may follow the value, but nothing else: `1 2` is refused at the 2. Empty text already
    // fails in read().
    Json document() {
        Json value = read(0);
        skip_blanks();
        if (pos_ != s_.size()) fail("texte en trop après la valeur");
        return value;
    }

private:
    // Being noreturn, it lets the callers end a branch with it and return no value.
    [[noreturn]] void fail(std::string_view what) const {
        throw core::ValueError(fmt::format("JSON illisible : {} (position {})", what, pos_));
    }

    void skip_blanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }

    // Advances only on a full match, so a failed attempt costs nothing and the alternatives can be
    // tried in turn. Near the end of the text substr gives a shorter piece, which cannot match.
    bool take(std::string_view word) {
        if (s_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    }

    // Chooses the kind of value from its first character. `depth` counts the containers already
    // open around it.
    Json read(int depth) {
        skip_blanks();
        if (pos_ >= s_.size()) fail("fin du texte inattendue");
        const char c = s_[pos_];
        if (c == '{' || c == '[') {
            // Checked before descending: the outermost container is read at depth 0, so 512 nested
            // levels pass and the 513th is refused.
            if (depth >= MAX_READ_DEPTH) fail(fmt::format("imbrication au-delà de {} niveaux", MAX_READ_DEPTH));
            return c == '{' ? object(depth + 1) : array(depth + 1);
        }
        if (c == '"') return Json(string());
        if (take("true")) return Json(true);
        if (take("false")) return Json(false);
        if (take("null")) return Json(nullptr);
        if (take("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        if (take("Infinity")) return Json(std::numeric_limits<double>::infinity());
        // Must come before the number test, which would take the minus sign and then fail for want
        // of a digit.
        if (take("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail("valeur attendue");
    }

    // Entered on the opening brace, with `depth` already counting this object.
    Json object(int depth) {
        ++pos_;
        Json out = Json::object();
        skip_blanks();
        // An empty object is accepted only here. After a comma the loop demands a key, so `{"a":
        // 1,}` is refused.
        if (take("}")) return out;
        for (;;) {
            skip_blanks();
            if (pos_ >= s_.size() || s_[pos_] != '"') fail("clé entre guillemets attendue");
            std::string key = string();
            skip_blanks();
            if (!take(":")) fail("« : » attendu");
            // operator[] replaces the value of a repeated key where the key first stood.
            out[key] = read(depth);
            skip_blanks();
            if (take(",")) continue;
            if (take("}")) return out;
            fail("« , » ou « } » attendu");
        }
    }

    Json array(int depth) {
        ++pos_;
        Json out = Json::array();
        skip_blanks();
        // As for objects, the closing bracket is tried before the first item only; in `[1,]` the
        // read after the comma meets "]" and fails.
        if (take("]")) return out;
        for (;;) {
            out.push_back(read(depth));
            skip_blanks();
            if (take(",")) continue;
            if (take("]")) return out;
            fail("« , » ou « ] » attendu");
        }
    }

    // Reads exactly four hexadecimal digits, in either case, most significant first: "00e9" gives
    // 0xE9. The length test up front lets the loop index without checking.
    unsigned hex4() {
        if (pos_ + 4 > s_.size()) fail("échappement \\u incomplet");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s_[pos_++];
            v <<= 4;
            if (h >= '0' && h <= '9') {
                v |= static_cast<unsigned>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                v |= static_cast<unsigned>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                v |= static_cast<unsigned>(h - 'A' + 10);
            } else {
                fail("chiffre hexadécimal attendu");
            }
        }
        return v;
    }

    // Encodes one code point in one to four bytes: the lead byte carries the length and the top
    // bits, each following byte six more bits. 0xE9 gives 0xC3 0xA9.
    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Entered on the opening quote; returns the unescaped content and leaves pos_ after the
    // closing quote. Serves both keys and text values.
    std::string string() {
        ++pos_;
        std::string out;
        for (;;) {
            if (pos_ >= s_.size()) fail("texte non terminé");
            const char c = s_[pos_++];
            if (c == '"') return out;
            // Raw control characters, line breaks included, must be escaped in a text. The cast
            // keeps bytes from 0x80 up out of this test.
            if (static_cast<unsigned char>(c) < 0x20) fail("caractère de contrôle dans un texte");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) fail("échappement incomplet");
            const char e = s_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = hex4();
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        if (!take("\\u")) fail("demi-code UTF-16 sans second");
                        const unsigned low = hex4();
                        if (low < 0xDC00 || low >= 0xE000) fail("demi-code UTF-16 invalide");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp < 0xE000) {
                        fail("demi-code UTF-16 invalide");
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    fail("échappement inconnu");
            }
        }
    }

    // Checks the grammar by hand first, then converts the whole span, because from_chars alone
    // would accept forms JSON forbids, such as leading zeros.
    Json number() {
        const std::size_t start = pos_;
        if (s_[pos_] == '-') ++pos_;
        const auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            return pos_ - from;
        };
        const std::size_t intStart = pos_;
        const std::size_t nInt = digits();
        if (nInt == 0) fail("chiffre attendu");
        // "0" and "0.5" pass, "012" does not.
        if (nInt > 1 && s_[intStart] == '0') fail("zéro initial");
        // A point or an exponent makes the value a real even if it is whole: "100.0" stays a real
        // and "100" an integer.
        bool real = false;
        if (take(".")) {
            real = true;
            if (digits() == 0) fail("chiffre attendu après le point");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            real = true;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (digits() == 0) fail("chiffre attendu dans l'exposant");
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + pos_;
        // Signed 64 bits first, then unsigned for 2^63 up to 2^64 - 1. An integer beyond both
        // falls through and is read as a double, with a double's precision.
        if (!real) {
            std::int64_t i = 0;
            if (std::from_chars(first, last, i).ec == std::errc{}) return Json(i);
            std::uint64_t u = 0;
            if (std::from_chars(first, last, u).ec == std::errc{}) return Json(u);
        }
        double x = 0.0;
        const auto [ptr, ec] = std::from_chars(first, last, x);
        if (ec == std::errc::result_out_of_range) {
            // Overflow reads as infinity and underflow as zero, as other JSON readers do.
            const bool negative = *first == '-';
            const bool tiny = std::string_view(first, last - first).find("e-") != std::string_view::npos ||
                              std::string_view(first, last - first).find("E-") != std::string_view::npos;
            if (tiny) return Json(negative ? -0.0 : 0.0);
            return Json(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
        }
        if (ec != std::errc{} || ptr != last) fail("nombre illisible");
        return Json(x);
    }

    // Not owned: the text must outlive the Reader. The values returned hold their own copies.
    std::string_view s_;
    // Byte offset of the next unread character, never beyond s_.size(); the error messages quote
    // it.
    std::size_t pos_ = 0;
};

}  // namespace

// Appends to what `out` already holds, so the recursion builds no intermediate strings.
void append_json_text(std::string& out, const nlohmann::ordered_json& value) {
    using Type = nlohmann::ordered_json::value_t;
    switch (value.type()) {
    case Type::null:
    case Type::discarded: out += "null"; return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>()); return;
    // Kept apart from the signed case because values above 2^63 - 1 do not fit in an int64_t.
    case Type::number_unsigned: fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>()); return;
    case Type::number_float: append_real(out, value.get<double>()); return;
    case Type::string: append_string(out, value.get_ref<const std::string&>()); return;
    // Binary values have no JSON form and are written as null, so they do not survive a round
    // trip.
    case Type::binary: out += "null"; return;
    case Type::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            append_json_text(out, item);
        }
        out += ']';
        return;
    }
    case Type::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ", ";
            first = false;
            append_string(out, key);
            out += ": ";
            append_json_text(out, item);
        }
        out += '}';
        return;
    }
    }
}

std::string json_text_indented(const nlohmann::ordered_json& value) {
    std::string out;
    append_indented(out, value, 0);
    return out;
}

std::string json_text(const nlohmann::ordered_json& value) {
    std::string out;
    append_json_text(out, value);
    return out;
}

nlohmann::ordered_json read_json(std::string_view text) { return Reader(text).document(); }

}  // namespace tarvolt::der
