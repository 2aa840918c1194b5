#pragma once
// The one place where reals become text and text becomes reals.
// numberText is the shortest decimal form that reads back as the same double: "0.0", "-0.0", "0.0001",
// "1e-05", "100.0", "1e+16", "inf", "nan". Every real an answer writes goes through it.

#include <complex>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvolt::core {

[[nodiscard]] std::string numberText(double value);
// The room writeNumberText needs: the longest text (a sign, "0.000" and 17 digits, or 17 digits, ".",
// "e-" and three exponent digits) is 24 characters, and the writer copies digits in fixed blocks that may
// pass the end of the text.
inline constexpr std::size_t NUMBER_TEXT_MAX = 48;
// numberText written at out, which has room for NUMBER_TEXT_MAX characters (beyond the returned end,
// they hold nothing of use); returns the end of the text.
char* writeNumberText(char* out, double value);
// numberText appended to out, without a temporary string: for writers of many numbers.
void appendNumberText(std::string& out, double value);

// A complex number as a listing shows it: "(1+2j)", "2j", "(-0+2j)", "(1.5-0.5j)", "(inf+nanj)".
// Parts are written in the shortest form without a forced ".0".
[[nodiscard]] std::string complexText(std::complex<double> value);

// Reads a real number: optional sign, digits with an optional decimal point ("1.", ".5", "007"),
// optional exponent, single underscores between digits ("1_000"), and the words inf, infinity and nan
// in any letter case. Surrounding white space is allowed. Overflow gives infinity, underflow zero.
// Nothing for any other text (decimal comma, hexadecimal, empty).
[[nodiscard]] std::optional<double> parseReal(std::string_view text);

// Reads a decimal integer: optional sign, digits with single underscores between digits, surrounding
// white space allowed. Nothing for any other text or for a value outside the 64-bit range.
[[nodiscard]] std::optional<long long> parseInteger(std::string_view text);

// Trims white space in the broad sense (ASCII white space, and the no-break and other Unicode spaces
// encoded in UTF-8) at both ends.
[[nodiscard]] std::string_view trimText(std::string_view text);

}  // namespace tarvolt::core
