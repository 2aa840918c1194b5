#include "core/number_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

namespace tarvolt::core {
namespace {

// Room for the longest form: a sign, "0.000" and 17 digits, or 17 digits, ".", "e-" and three digits.
using TextBuffer = std::array<char, 32>;

// The shortest round-trip digits of a finite, non-zero, positive value, written without allocating since
// an answer writes several of them per element: digits d1..dn (trailing zeros dropped) and the decimal
// exponent k, with value = 0.d1d2...dn x 10^k.
struct Digits {
    std::array<char, 20> digits{};
    int n = 0;
    int k = 0;
};

Digits shortestDigits(double magnitude) {
    // The scientific form is "d", or "d." and more digits, then "e", a sign and at least two exponent digits.
    std::array<char, 32> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude,
                                      std::chars_format::scientific);
    const std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    const std::size_t e = text.find('e');
    Digits out;
    out.digits[0] = text[0];
    out.n = 1;
    if (e > 1) {
        std::memcpy(out.digits.data() + 1, text.data() + 2, e - 2);
        out.n = static_cast<int>(e - 1);
    }
    int exponent = 0;
    for (std::size_t i = e + 2; i < text.size(); ++i) exponent = exponent * 10 + (text[i] - '0');
    if (text[e + 1] == '-') exponent = -exponent;
    while (out.n > 1 && out.digits[static_cast<std::size_t>(out.n - 1)] == '0') --out.n;
    out.k = exponent + 1;
    return out;
}

// Appends to a fixed buffer that the layout can never overflow (see TextBuffer).
struct TextWriter {
    TextBuffer buffer{};
    std::size_t size = 0;
    void put(char c) { buffer[size++] = c; }
    void put(std::string_view text) {
        std::memcpy(buffer.data() + size, text.data(), text.size());
        size += text.size();
    }
    void repeat(char c, int count) {
        for (int i = 0; i < count; ++i) put(c);
    }
    [[nodiscard]] std::string_view view() const { return {buffer.data(), size}; }
};

// The layout of a finite, non-zero, positive value; withPoint adds ".0" to whole positional numbers.
void layout(TextWriter& out, double magnitude, bool withPoint) {
    const Digits d = shortestDigits(magnitude);
    const std::string_view digits(d.digits.data(), static_cast<std::size_t>(d.n));
    const int n = d.n;
    const int k = d.k;
    if (k > -4 && k <= 16) {
        if (k <= 0) {
            out.put("0.");
            out.repeat('0', -k);
            out.put(digits);
        } else if (k < n) {
            out.put(digits.substr(0, static_cast<std::size_t>(k)));
            out.put('.');
            out.put(digits.substr(static_cast<std::size_t>(k)));
        } else {
            out.put(digits);
            out.repeat('0', k - n);
            if (withPoint) out.put(".0");
        }
        return;
    }
    out.put(digits[0]);
    if (n > 1) {
        out.put('.');
        out.put(digits.substr(1));
    }
    const int exponent = k - 1;
    out.put(exponent < 0 ? "e-" : "e+");
    const int absolute = exponent < 0 ? -exponent : exponent;
    if (absolute >= 100) out.put(static_cast<char>('0' + absolute / 100));
    out.put(static_cast<char>('0' + absolute / 10 % 10));
    out.put(static_cast<char>('0' + absolute % 10));
}

void realText(TextWriter& out, double value, bool withPoint) {
    if (std::isnan(value)) return out.put("nan");
    if (std::isinf(value)) return out.put(value < 0 ? "-inf" : "inf");
    if (value == 0.0) {
        if (std::signbit(value)) out.put('-');
        return out.put(withPoint ? "0.0" : "0");
    }
    if (value < 0) out.put('-');
    layout(out, std::fabs(value), withPoint);
}

std::string realText(double value, bool withPoint) {
    TextWriter out;
    realText(out, value, withPoint);
    return std::string(out.view());
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Walks a digit run with single underscores between digits from start; returns the position after it
// (start itself for an empty run). The digits are copied into out when it is given.
std::size_t digitRun(std::string_view text, std::size_t start, std::string* out) {
    std::size_t i = start;
    while (i < text.size()) {
        if (isDigit(text[i])) {
            if (out != nullptr) *out += text[i];
            ++i;
        } else if (text[i] == '_' && i > start && isDigit(text[i - 1]) && i + 1 < text.size() && isDigit(text[i + 1])) {
            ++i;
        } else {
            break;
        }
    }
    return i;
}

bool equalsIgnoringCase(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// Length in bytes of a white-space character at the front (or back) of text, 0 when there is none.
std::size_t leadingSpace(std::string_view t) {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t[0]);
    if (c > 0x20 && c < 0x80) return 0;  // the start of nearly every value: no white space begins so
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
    if (t.size() >= 2 && c == 0xc2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xa0)) return 2;
    if (t.size() >= 3) {
        const auto c1 = static_cast<unsigned char>(t[1]);
        const auto c2 = static_cast<unsigned char>(t[2]);
        if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                                  // U+1680
        if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;
        if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                                  // U+205F
        if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                                  // U+3000
    }
    return 0;
}

std::size_t trailingSpace(std::string_view t) {
    // Every white-space character ends in a byte up to 0x20 or in a UTF-8 continuation byte: any other last
    // byte, the end of nearly every value, settles it without trying the three widths.
    if (t.empty()) return 0;
    if (const auto last = static_cast<unsigned char>(t.back()); last > 0x20 && last < 0x80) return 0;
    for (const std::size_t width : {std::size_t{3}, std::size_t{2}, std::size_t{1}}) {
        if (t.size() >= width && leadingSpace(t.substr(t.size() - width)) == width) return width;
    }
    return 0;
}

}  // namespace

std::string numberText(double value) { return realText(value, true); }

void appendNumberText(std::string& out, double value) {
    TextWriter text;
    realText(text, value, true);
    out += text.view();
}

std::string complexText(std::complex<double> value) {
    const double re = value.real();
    const double im = value.imag();
    const std::string imagText = realText(im, false) + "j";
    if (re == 0.0 && !std::signbit(re)) return imagText;
    std::string out = "(";
    out += realText(re, false);
    if (!(std::signbit(im) && !std::isnan(im))) out += "+";
    out += imagText + ")";
    return out;
}

std::string_view trimText(std::string_view text) {
    while (const std::size_t n = leadingSpace(text)) text.remove_prefix(n);
    while (const std::size_t n = trailingSpace(text)) text.remove_suffix(n);
    return text;
}

std::optional<double> parseReal(std::string_view text) {
    text = trimText(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (equalsIgnoringCase(text, "inf") || equalsIgnoringCase(text, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (equalsIgnoringCase(text, "nan")) {
        return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    }
    // A number with grouped digits is read from a copy without its underscores; any other, nearly every
    // request value, is read where it stands, which saves a copy per value. The copy would hold the same
    // characters, and the reader takes "e" and "E" alike.
    std::string grouped;
    std::string* const copy = text.find('_') == std::string_view::npos ? nullptr : &grouped;
    const auto put = [copy](char c) {
        if (copy != nullptr) *copy += c;
    };
    std::size_t i = digitRun(text, 0, copy);
    const bool integerDigits = i > 0;
    if (i < text.size() && text[i] == '.') {
        put('.');
        const std::size_t before = i + 1;
        i = digitRun(text, before, copy);
        if (!integerDigits && i == before) return std::nullopt;
    } else if (!integerDigits) {
        return std::nullopt;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        put('e');
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) put(text[i++]);
        const std::size_t before = i;
        i = digitRun(text, i, copy);
        if (i == before) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    const std::string_view number = copy != nullptr ? std::string_view(grouped) : text;
    double value = 0.0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // strtod saturates to infinity or flushes to zero, as reading a decimal literal does.
        value = std::strtod(std::string(number).c_str(), nullptr);
    } else if (result.ec != std::errc() || result.ptr != number.data() + number.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<long long> parseInteger(std::string_view text) {
    text = trimText(text);
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // As for reals: only grouped digits are read from a copy.
    std::string grouped;
    std::string* const copy = digits.find('_') == std::string_view::npos ? nullptr : &grouped;
    if (copy != nullptr && negative) grouped += '-';
    const std::size_t end = digitRun(digits, 0, copy);
    if (end != digits.size() || end == 0) return std::nullopt;
    // The reader takes a minus sign but no plus sign.
    const std::string_view number = copy != nullptr ? std::string_view(grouped) : negative ? text : digits;
    long long value = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec != std::errc() || result.ptr != number.data() + number.size()) return std::nullopt;
    return value;
}

}  // namespace tarvolt::core
