#include "core/number_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarvolt::core {
namespace {

TEST(NumberText, ShortestRoundTripLayout) {
    struct Case { double value; std::string_view text; };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{0.0, "0.0"}, Case{-0.0, "-0.0"}, Case{0.0001, "0.0001"}, Case{0.25, "0.25"},
                          Case{1.5, "1.5"}, Case{3.141592653589793, "3.141592653589793"}, Case{100.0, "100.0"},
                          Case{1e15, "1000000000000000.0"}, Case{1e-5, "1e-05"}, Case{2.5e-7, "2.5e-07"},
                          Case{1e16, "1e+16"}, Case{1.2345678901234568e17, "1.2345678901234568e+17"},
                          Case{1e100, "1e+100"}, Case{5e-324, "5e-324"}, Case{-1.5, "-1.5"}, Case{123.0, "123.0"},
                          Case{0.1 + 0.2, "0.30000000000000004"}, Case{9999999999999998.0, "9999999999999998.0"},
                          Case{inf, "inf"}, Case{-inf, "-inf"}, Case{std::nan(""), "nan"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(numberText(c.value), c.text);
    }
}

// The edges of the layout and of the digit search, with the texts a listing of the same doubles shows:
// subnormals, the smallest and largest normals, both sides of the 1e-4 and 1e16 switches of the exponent
// form, integers around 2^53 and beyond, the doubles nearest to 1e23 (shortest is not correctly rounded to
// 17 digits there), 17-digit fractions and the signs of zero and NaN.
TEST(NumberText, EdgesOfTheLayoutAndOfTheDigitSearch) {
    struct Case { double value; std::string_view text; };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : {Case{5e-324, "5e-324"}, Case{1e-323, "1e-323"}, Case{1.5e-323, "1.5e-323"},
                          Case{5e-310, "5e-310"}, Case{2.225073858507201e-308, "2.225073858507201e-308"},
                          Case{2.2250738585072014e-308, "2.2250738585072014e-308"},
                          Case{2.225073858507202e-308, "2.225073858507202e-308"},
                          Case{1.7976931348623157e+308, "1.7976931348623157e+308"},
                          Case{-1.7976931348623157e+308, "-1.7976931348623157e+308"}, Case{1e-100, "1e-100"},
                          Case{1e+100, "1e+100"}, Case{1.5e+300, "1.5e+300"}, Case{1e-05, "1e-05"},
                          Case{9.999999999999999e-05, "9.999999999999999e-05"}, Case{0.0001, "0.0001"},
                          Case{0.00010000000000000002, "0.00010000000000000002"}, Case{0.001, "0.001"},
                          Case{1000000000000000.0, "1000000000000000.0"}, Case{123456789012345.6, "123456789012345.6"},
                          Case{9999999999999998.0, "9999999999999998.0"}, Case{1e+16, "1e+16"},
                          Case{9007199254740992.0, "9007199254740992.0"}, Case{9007199254740994.0, "9007199254740994.0"},
                          Case{9.223372036854776e+18, "9.223372036854776e+18"},
                          Case{1.8446744073709552e+19, "1.8446744073709552e+19"}, Case{1e+21, "1e+21"},
                          Case{1e+22, "1e+22"}, Case{1e+23, "1e+23"}, Case{9.999999999999999e22, "1e+23"},
                          Case{0.1, "0.1"}, Case{0.3, "0.3"}, Case{1.0 / 3.0, "0.3333333333333333"},
                          Case{2.0 / 3.0, "0.6666666666666666"}, Case{0.1 + 0.7, "0.7999999999999999"},
                          Case{4.35, "4.35"}, Case{12345678.9, "12345678.9"}, Case{-0.5, "-0.5"},
                          Case{-0.0, "-0.0"}, Case{-nan, "nan"}, Case{std::copysign(nan, -1.0), "nan"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(numberText(c.value), c.text);
    }
    // Every power of ten the doubles hold, exactly where the exponent form starts and stops.
    for (int e = -307; e <= 308; ++e) {
        const std::string text = numberText(std::strtod(("1e" + std::to_string(e)).c_str(), nullptr));
        SCOPED_TRACE(e);
        if (e >= -4 && e < 16) {
            EXPECT_EQ(text, e < 0 ? fmt::format("0.{}1", std::string(static_cast<std::size_t>(-e - 1), '0'))
                                  : fmt::format("1{}.0", std::string(static_cast<std::size_t>(e), '0')));
        } else {
            EXPECT_EQ(text, fmt::format("1e{}{:02}", e < 0 ? '-' : '+', std::abs(e)));
        }
    }
}

// The digits are the fewest that read back, and of those the nearest to the double: printf rounds
// correctly to any count of digits, so with n digits in the text, printf's n digits are the same and its
// n - 1 digits do not read back. Powers of two are left out: their rounding interval is narrower below
// than above, so the shortest digits there may lie farther than printf's.
TEST(NumberText, DigitsAreTheShortestAndTheNearest) {
    std::mt19937_64 random(29);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = random() & 0x7FFFFFFFFFFFFFFFULL;
        const double value = std::bit_cast<double>(bits);
        if (!std::isfinite(value) || value == 0.0 || (bits & 0xFFFFFFFFFFFFFULL) == 0) continue;
        const std::string text = numberText(value);
        SCOPED_TRACE(text);
        // The significant digits of the text, without point, leading zeros or exponent.
        std::string digits;
        for (const char c : text.substr(0, text.find('e'))) {
            if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
        }
        if (text.find('e') == std::string::npos && text.ends_with(".0")) digits.pop_back();
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
        const int n = static_cast<int>(digits.size());
        std::string printed = fmt::format("{:.{}e}", value, n - 1);
        printed.erase(std::remove(printed.begin(), printed.end(), '.'), printed.end());
        EXPECT_EQ(printed.substr(0, static_cast<std::size_t>(n)), digits);
        if (n > 1) {
            EXPECT_NE(std::strtod(fmt::format("{:.{}e}", value, n - 2).c_str(), nullptr), value);
        }
    }
}

// The longest forms (17 digits with a sign, a leading "0.000" or a three-digit exponent) fit the writer's
// room, read back as the same double, and come out as numberText writes them, after what out held, in a
// string or in a buffer whose bytes beyond the returned end stay the writer's scratch.
TEST(NumberText, AppendedFormsReadBackExactly) {
    for (const double value : {-1.7976931348623157e308, -2.2250738585072014e-308, -0.00012345678901234568,
                               -1.2345678901234567e-100, -1234567890123456.8, 4.9406564584124654e-324,
                               -0.00010000000000000002, -9.999999999999999e-05}) {
        SCOPED_TRACE(numberText(value));
        std::string out = "<V>";
        appendNumberText(out, value);
        EXPECT_EQ(out, "<V>" + numberText(value));
        EXPECT_EQ(std::strtod(out.c_str() + 3, nullptr), value);
        EXPECT_LE(out.size(), 3 + 24);
        std::array<char, 2 + NUMBER_TEXT_MAX> buffer{};
        buffer[0] = '[';
        const char* const end = writeNumberText(buffer.data() + 1, value);
        EXPECT_EQ(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data())), fmt::format("[{}", numberText(value)));
    }
}

// The significant digits of a number text, in any layout, and the power of ten of its first digit:
// "0.0125" is {"125", -2}, "1.5e+16" {"15", 16}, "100.0" {"1", 2}.
struct Decimal {
    std::string digits;
    int exponent = 0;
    bool operator==(const Decimal&) const = default;
};
Decimal decimalOf(std::string_view text) {
    if (!text.empty() && text[0] == '-') text.remove_prefix(1);
    const std::size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    Decimal decimal;
    int position = static_cast<int>(std::min(mantissa.find('.'), mantissa.size())) - 1;
    for (const char c : mantissa) {
        if (c == '.') continue;
        if (decimal.digits.empty() && c != '0') decimal.exponent = position;
        if (!decimal.digits.empty() || c != '0') decimal.digits += c;
        --position;
    }
    while (!decimal.digits.empty() && decimal.digits.back() == '0') decimal.digits.pop_back();
    if (e != std::string_view::npos) decimal.exponent += std::stoi(std::string(text.substr(e + 1)));
    return decimal;
}

// fmt's shortest formatting finds its digits by another method; both must agree on the edges of every
// binade (the powers of two, whose interval is narrower below, the smallest and largest significands), on
// random significands in each, and on short decimals and their neighbours, where a shorter text is one
// step away. Two more families put the ends of the rounding interval, or the value itself, exactly on a
// short decimal, where the digit search settles ties by the parity and wholeness of the scaled value: large
// integers that are multiples of a power of ten (an end is a multiple of 1000 at the search's scale), and
// odd multiples of a power of two (short decimals that doubles hold exactly). Every text also reads back as
// its double.
TEST(NumberText, DigitsAgreeWithAnIndependentShortestSearch) {
    ASSERT_EQ(decimalOf("0.0125"), (Decimal{"125", -2}));
    ASSERT_EQ(decimalOf("-1.5e+16"), (Decimal{"15", 16}));
    ASSERT_EQ(decimalOf("100.0"), (Decimal{"1", 2}));
    std::mt19937_64 random(5);
    std::vector<double> values;
    for (std::uint64_t biased = 0; biased < 2047; ++biased) {
        for (const std::uint64_t fraction : {0x0ULL, 0x1ULL, 0x2ULL, 0x3ULL, 0x8000000000000ULL, 0xFFFFFFFFFFFFEULL,
                                             0xFFFFFFFFFFFFFULL}) {
            values.push_back(std::bit_cast<double>(biased << 52 | fraction));
        }
        for (int i = 0; i < 8; ++i) {
            values.push_back(std::bit_cast<double>(biased << 52 | (random() & 0xFFFFFFFFFFFFFULL)));
        }
    }
    for (int e = -325; e <= 308; ++e) {
        for (int d = 1; d < 100; ++d) {
            const double value = std::strtod(fmt::format("{}e{}", d, e).c_str(), nullptr);
            values.push_back(value);
            values.push_back(std::nextafter(value, 0.0));
            values.push_back(std::nextafter(value, std::numeric_limits<double>::infinity()));
        }
    }
    for (int power = 3; power <= 8; ++power) {
        const auto step = static_cast<double>(std::llround(std::pow(10.0, power)));
        for (int i = 0; i < 2000; ++i) {
            const double value = std::ldexp(1.0, 53 + static_cast<int>(random() % 12)) +
                                 static_cast<double>(random() % 1000000) * step;
            values.push_back(value);
            values.push_back(std::nextafter(value, 0.0));
            values.push_back(std::nextafter(value, std::numeric_limits<double>::infinity()));
        }
    }
    for (int power = 1; power < 60; ++power) {
        for (int odd = 1; odd < 400; odd += 2) {
            const double value = std::ldexp(static_cast<double>(odd), -power);
            values.push_back(value);
            values.push_back(std::nextafter(value, 0.0));
            values.push_back(std::nextafter(value, std::numeric_limits<double>::infinity()));
        }
    }
    for (const double value : values) {
        if (value == 0.0 || !std::isfinite(value)) continue;
        const std::string text = numberText(value);
        SCOPED_TRACE(text);
        EXPECT_EQ(decimalOf(text), decimalOf(fmt::format("{}", value)));
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), value);
    }
}

TEST(NumberText, ComplexLayout) {
    struct Case { std::complex<double> value; std::string_view text; };
    for (const Case& c : {Case{{1, 2}, "(1+2j)"}, Case{{0, 2}, "2j"}, Case{{-0.0, 2}, "(-0+2j)"},
                          Case{{1.5, -0.5}, "(1.5-0.5j)"}, Case{{0, 0}, "0j"}, Case{{1e16, 1}, "(1e+16+1j)"},
                          Case{{0.8660254037844387, 0.49999999999999994}, "(0.8660254037844387+0.49999999999999994j)"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(complexText(c.value), c.text);
    }
}

// Doubles drawn over the whole range (random bit patterns, fixed seed): every text reads back as the same
// double, and the exponent form is used exactly outside 1e-4 <= |x| < 1e16, as the reference layout does.
TEST(NumberText, RandomDoublesReadBackInTheirLayout) {
    std::mt19937_64 random(11);
    for (int i = 0; i < 20000; ++i) {
        const double value = std::bit_cast<double>(random());
        if (!std::isfinite(value) || value == 0.0) continue;
        const std::string text = numberText(value);
        SCOPED_TRACE(text);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), value);
        const double magnitude = std::fabs(value);
        EXPECT_EQ(text.find('e') != std::string::npos, magnitude < 1e-4 || magnitude >= 1e16);
    }
}

TEST(NumberText, ParseRealAcceptsTheNumberGrammar) {
    struct Case { std::string_view text; double value; };
    for (const Case& c : {Case{"12", 12.0}, Case{"1.", 1.0}, Case{".5", 0.5}, Case{"007", 7.0}, Case{"1_000", 1000.0},
                          Case{" -2.5e3 ", -2500.0}, Case{"+1E-2", 0.01}, Case{"1e400", std::numeric_limits<double>::infinity()},
                          Case{"1e-400", 0.0}, Case{"Infinity", std::numeric_limits<double>::infinity()},
                          Case{"-inf", -std::numeric_limits<double>::infinity()}, Case{"\xc2\xa0" "3", 3.0},
                          Case{"1_0.2_5E1_0", 10.25e10}, Case{"4.5E+3", 4500.0}, Case{"0.1_5", 0.15},
                          Case{"1_0e400", std::numeric_limits<double>::infinity()}}) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseReal(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.value);
    }
    EXPECT_TRUE(std::isnan(*parseReal("NaN")));
    for (const std::string_view text : {"", " ", "1,5", "0x10", "1__0", "_1", "1_", "1e", ".", "e5", "abc", "1.5.2",
                                        "--1", "1._5", "1e_5", "1e+"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseReal(text).has_value());
    }
}

// White space of every width is taken off both ends; a text ending in any other character, ASCII or
// not, keeps it.
TEST(NumberText, TrimTextTakesEveryWhiteSpaceWidth) {
    struct Case { std::string_view text; std::string_view trimmed; };
    for (const Case& c : {Case{" \t12\n\r", "12"}, Case{"\x1f" "a\x1c", "a"}, Case{"\xc2\xa0" "x\xc2\x85", "x"},
                          Case{"\xe3\x80\x80" "y\xe3\x80\x80", "y"},
                          Case{"z\xe2\x80\xa8\xe2\x80\x8a \xe1\x9a\x80", "z"},
                          Case{"caf\xc3\xa9", "caf\xc3\xa9"}, Case{"1\xe2\x80\x8b", "1\xe2\x80\x8b"},
                          Case{"Id", "Id"}, Case{" ", ""}, Case{"", ""}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trimText(c.text), c.trimmed);
    }
}

TEST(NumberText, ParseIntegerIsDecimalOnly) {
    EXPECT_EQ(parseInteger("42"), 42);
    EXPECT_EQ(parseInteger(" -1_000 "), -1000);
    EXPECT_EQ(parseInteger("+7"), 7);
    EXPECT_EQ(parseInteger("-9223372036854775808"), std::numeric_limits<long long>::min());
    EXPECT_EQ(parseInteger("+1_2"), 12);
    EXPECT_EQ(parseInteger("-0"), 0);
    for (const std::string_view text : {"3.0", "", "1e3", "abc", "99999999999999999999", "-", "+", "--1", "+-1",
                                        "-_1", "1_", "9223372036854775808"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseInteger(text).has_value());
    }
}

}  // namespace
}  // namespace tarvolt::core
