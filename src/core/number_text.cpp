#include "core/number_text.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace tarvolt::core {
namespace {

// The shortest round-trip digits of a finite, non-zero value as an integer and a power of ten
// (value = significand x 10^exponent, trailing zeros already dropped).
struct ShortestDecimal {
    std::uint64_t significand;
    int exponent;
};

// The digit search multiplies 64-bit numbers by 128-bit powers of ten.
__extension__ typedef unsigned __int128 Uint128;

// floor(e x log2(10)) and floor(q x log10(2)) by fixed-point products, exact over the exponents of doubles;
// the table below checks the first against its own powers.
constexpr int floorLog2Pow10(int e) { return (e * 1741647) >> 19; }
constexpr int floorLog10Pow2(int q) { return (q * 1262611) >> 22; }

// g(e) = floor(10^e x 2^(127 - floorLog2Pow10(e))) + 1 for e in [-292, 326]: 10^e scaled to 128 bits with
// the top bit set, rounded up so that g - 1 <= 10^e x 2^(127 - floorLog2Pow10(e)) < g, the bound the digit
// search below relies on. The values are worked out here at compile time with plain long arithmetic on
// 32-bit limbs: 10^e by repeated multiplication for e >= 0, floor(2^1216 / 10^-e) by repeated division for
// e < 0 (nested floor divisions give the floor of the whole quotient). A failed check stops the compilation.
// The scaled 10^e is a whole number exactly for 0 <= e <= EXACT_POW10_MAX (5^e fits the 128 bits); there g - 1
// is the ceiling that the search for symmetric intervals takes, everywhere else g is.
constexpr int POW10_MIN = -292;
constexpr int POW10_MAX = 326;
constexpr int EXACT_POW10_MAX = 55;
struct Pow10Significand {
    std::uint64_t high;
    std::uint64_t low;
};

struct LongNumber {
    static constexpr int LIMBS = 40;  // 1280 bits: 10^324 needs 1077, 2^1216 needs 1217
    std::array<std::uint32_t, LIMBS> limb{};
    constexpr int bitLength() const {
        for (int i = LIMBS - 1; i >= 0; --i) {
            if (limb[i] != 0) return 32 * i + (32 - std::countl_zero(limb[i]));
        }
        return 0;
    }
    constexpr bool bit(int i) const { return i >= 0 && (limb[i / 32] >> (i % 32) & 1) != 0; }
    // Limb by limb: a compiler may cap the steps of a constant evaluation, and the table asks this 327 times.
    constexpr bool anyBitBelow(int i) const {
        if (i <= 0) return false;
        const int whole = i / 32;
        for (int j = 0; j < whole; ++j) {
            if (limb[j] != 0) return true;
        }
        const int rest = i % 32;
        return rest != 0 && (limb[whole] & ((std::uint32_t{1} << rest) - 1)) != 0;
    }
    constexpr void multiplyBy10() {
        std::uint64_t carry = 0;
        for (std::uint32_t& l : limb) {
            const std::uint64_t t = std::uint64_t{l} * 10 + carry;
            l = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        if (carry != 0) throw "power of ten out of room";
    }
    constexpr void divideBy10() {
        std::uint64_t remainder = 0;
        for (int i = LIMBS - 1; i >= 0; --i) {
            const std::uint64_t t = remainder << 32 | limb[i];
            limb[i] = static_cast<std::uint32_t>(t / 10);
            remainder = t % 10;
        }
    }
    // floor(this / 2^shift) + 1 (shift may be negative), which must have 128 bits.
    constexpr Pow10Significand top128PlusOne(int shift) const {
        Uint128 g = 0;
        for (int i = 127; i >= 0; --i) g = g << 1 | (bit(i + shift) ? 1 : 0);
        if ((g >> 127) == 0 || ~g == 0) throw "power of ten not normalised";
        ++g;
        return {static_cast<std::uint64_t>(g >> 64), static_cast<std::uint64_t>(g)};
    }
};

constexpr std::array<Pow10Significand, POW10_MAX - POW10_MIN + 1> pow10Significands() {
    std::array<Pow10Significand, POW10_MAX - POW10_MIN + 1> table{};
    LongNumber power;
    power.limb[0] = 1;
    for (int e = 0; e <= POW10_MAX; ++e) {
        if (power.bitLength() != floorLog2Pow10(e) + 1) throw "floorLog2Pow10 is off";
        const int shift = floorLog2Pow10(e) - 127;
        table[e - POW10_MIN] = power.top128PlusOne(shift);
        // Taking one off an exact entry must not borrow from its high word.
        if ((e <= EXACT_POW10_MAX) == power.anyBitBelow(shift) || table[e - POW10_MIN].low == 0) {
            throw "EXACT_POW10_MAX is off";
        }
        power.multiplyBy10();
    }
    constexpr int SCALE = 1216;
    LongNumber quotient;
    quotient.limb[SCALE / 32] = std::uint32_t{1} << (SCALE % 32);
    for (int e = -1; e >= POW10_MIN; --e) {
        quotient.divideBy10();
        if (quotient.bitLength() != SCALE + floorLog2Pow10(e) + 1) throw "floorLog2Pow10 is off";
        table[e - POW10_MIN] = quotient.top128PlusOne(SCALE + floorLog2Pow10(e) - 127);
    }
    return table;
}

constexpr std::array<Pow10Significand, POW10_MAX - POW10_MIN + 1> POW10_SIGNIFICANDS = pow10Significands();

// The 192-bit product of x and a 128-bit table entry, in three words.
struct Product192 {
    std::uint64_t high;
    std::uint64_t middle;
    std::uint64_t low;
};

Product192 multiply192(std::uint64_t x, const Pow10Significand& g) {
    const Uint128 low = Uint128{x} * g.low;
    const Uint128 high = Uint128{x} * g.high + (low >> 64);
    return {static_cast<std::uint64_t>(high >> 64), static_cast<std::uint64_t>(high), static_cast<std::uint64_t>(low)};
}

// The shortest digits of a normal value c x 2^q other than a power of two (its rounding interval is
// symmetric), found with one product. The value is scaled by 10^-k so that the interval's width delta lies
// in [100, 1000). The upper end z, cut to a whole number, is divided by 1000:
// a quotient whose remainder r lies inside the width (end points per the rounding rule) is the text with the
// fewest digits. Otherwise the answer has one digit more, the nearest multiple of 100 to the value, found
// from r and delta; only where the value sits exactly between two of those do the fractional parts of the
// scaled value decide, through the parity and wholeness of one more product.
ShortestDecimal shortestDigitsSymmetric(std::uint64_t c, int q) {
    const int k = floorLog10Pow2(q) - 2;
    const int e = -k;
    Pow10Significand g = POW10_SIGNIFICANDS[static_cast<std::size_t>(e - POW10_MIN)];
    if (e >= 0 && e <= EXACT_POW10_MAX) g.low -= 1;
    const int beta = q + floorLog2Pow10(e);  // 6 to 9 over the doubles
    const auto delta = static_cast<std::uint32_t>(g.high >> (63 - beta));
    const bool acceptBounds = c % 2 == 0;
    const std::uint64_t twoC = c << 1;
    // Whether the scaled twoF x 2^(q - 1) has an odd whole part, and whether it is whole.
    const auto parityOf = [&g, beta](std::uint64_t twoF, bool& whole) {
        const Product192 p = multiply192(twoF, g);
        whole = ((p.middle << beta) | (p.low >> (64 - beta))) == 0;
        return ((p.middle >> (64 - beta)) & 1) != 0;
    };
    const Product192 z = multiply192((twoC | 1) << beta, g);
    std::uint64_t significand = z.high / 1000;
    auto r = static_cast<std::uint32_t>(z.high - 1000 * significand);
    bool fewest = true;
    if (r < delta) {
        // The upper end itself is a multiple of 1000 and outside when bounds are excluded.
        if (r == 0 && z.middle == 0 && !acceptBounds) {
            significand -= 1;
            r = 1000;
            fewest = false;
        }
    } else if (r > delta) {
        fewest = false;
    } else {
        // r == delta: the candidate is at the lower end; the fractional parts say on which side.
        bool lowerWhole = false;
        const bool lowerOdd = parityOf(twoC - 1, lowerWhole);
        fewest = lowerOdd || (lowerWhole && acceptBounds);
    }
    if (fewest) return {significand, k + 3};
    const std::uint32_t distance = r - delta / 2 + 50;
    const bool approximateParity = ((distance ^ 50) & 1) != 0;
    const std::uint32_t hundreds = distance / 100;
    significand = 10 * significand + hundreds;
    if (distance == 100 * hundreds) {
        // The estimate is the value's nearest or one above it: the parities tell which, and a whole
        // scaled value is a tie, which goes to the even neighbour.
        bool valueWhole = false;
        const bool valueOdd = parityOf(twoC, valueWhole);
        if (valueOdd != approximateParity) {
            --significand;
        } else if ((significand & 1) != 0 && valueWhole) {
            --significand;
        }
    }
    return {significand, k + 2};
}

ShortestDecimal shortestDecimal(double magnitude) {
    const auto bits = std::bit_cast<std::uint64_t>(magnitude);
    const std::uint64_t fraction = bits & 0xFFFFFFFFFFFFFULL;
    const int biased = static_cast<int>(bits >> 52);
    // Subnormals and powers of two, a few of all values, take fmt's search, which handles every interval.
    if (biased == 0 || fraction == 0) {
        const auto decimal = fmt::detail::dragonbox::to_decimal(magnitude);
        return {decimal.significand, decimal.exponent};
    }
    ShortestDecimal decimal = shortestDigitsSymmetric(fraction | 1ULL << 52, biased - 1075);
    while (decimal.significand % 10 == 0) {
        decimal.significand /= 10;
        decimal.exponent += 1;
    }
    return decimal;
}

constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The sixteen ASCII digits of high x 10^8 + low (both below 10^8, leading zeros included) at out.
static_assert(std::endian::native == std::endian::little, "the digit words are stored lowest byte first");
#if defined(__SSE2__)
// Both halves are split in the lanes of one register, so the digits cost a few multiplications instead of
// a division per digit pair: quotients by 10^4 in the two 64-bit lanes (x * 3518437209 >> 45 = x / 10^4 for
// x < 10^8), by 100 in the 32-bit lanes (x * 5243 >> 19 = x / 100 for x < 10^4), by 10 in the 16-bit lanes
// (x * 6554 >> 16 = x / 10 for x < 100, and the low 16 bits of that product times 10 have the remainder
// in their upper 16 bits). Each step is exact for its lane's range. Remainders come from multiply-adds and high
// products: a multiplication of lanes by a constant would be turned into shifts and adds.
void sixteenDigits(char* out, std::uint32_t high, std::uint32_t low) {
    const __m128i halves = _mm_set_epi64x(low, high);
    const __m128i byTenThousand = _mm_set1_epi32(static_cast<int>(3518437209U));
    const __m128i quarters = _mm_srli_epi64(_mm_mul_epu32(halves, byTenThousand), 45);
    const __m128i rests = _mm_sub_epi32(halves, _mm_mul_epu32(quarters, _mm_set1_epi32(10000)));
    const __m128i groups = _mm_or_si128(quarters, _mm_slli_epi64(rests, 32));
    const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(groups, _mm_set1_epi16(5243)), 3);
    const __m128i ones = _mm_add_epi32(groups, _mm_madd_epi16(hundreds, _mm_set1_epi32(-100 & 0xFFFF)));
    const __m128i pairs = _mm_or_si128(hundreds, _mm_slli_epi32(ones, 16));
    const __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));
    const __m128i units = _mm_mulhi_epu16(_mm_mullo_epi16(pairs, _mm_set1_epi16(6554)), _mm_set1_epi16(10));
    const __m128i digits = _mm_or_si128(tens, _mm_slli_epi16(units, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi8(digits, _mm_set1_epi8('0')));
}
#else
// Without SSE2, the same splits in the lanes of a 64-bit word: the eight decimal digits of v < 10^8 (leading
// zeros included) as one word, most significant digit in the lowest byte, each byte the digit's value.
// x * 10486 >> 20 = x / 100 for x < 10^4, x * 103 >> 10 = x / 10 for x < 100.
std::uint64_t eightDigits(std::uint32_t v) {
    const std::uint64_t quarters = v / 10000 | std::uint64_t{v % 10000} << 32;
    const std::uint64_t hundreds = (quarters * 10486) >> 20 & 0x0000007F0000007FULL;
    const std::uint64_t pairs = hundreds | (quarters - 100 * hundreds) << 16;
    const std::uint64_t tens = (pairs * 103) >> 10 & 0x000F000F000F000FULL;
    return tens | (pairs - 10 * tens) << 8;
}

void sixteenDigits(char* out, std::uint32_t high, std::uint32_t low) {
    constexpr std::uint64_t ZEROS = 0x3030303030303030ULL;
    const std::uint64_t words[2] = {eightDigits(high) + ZEROS, eightDigits(low) + ZEROS};
    std::memcpy(out, words, sizeof words);
}
#endif

constexpr std::uint64_t POWERS_OF_TEN[] = {1ULL,
                                           10ULL,
                                           100ULL,
                                           1000ULL,
                                           10000ULL,
                                           100000ULL,
                                           1000000ULL,
                                           10000000ULL,
                                           100000000ULL,
                                           1000000000ULL,
                                           10000000000ULL,
                                           100000000000ULL,
                                           1000000000000ULL,
                                           10000000000000ULL,
                                           100000000000000ULL,
                                           1000000000000000ULL,
                                           10000000000000000ULL,
                                           100000000000000000ULL,
                                           1000000000000000000ULL};

// The number of decimal digits of 0 < n < 10^18: the bit length gives it within one.
int digitCount(std::uint64_t n) {
    const int guess = (64 - std::countl_zero(n)) * 1233 >> 12;  // floor(bit length x log10(2))
    return guess + (n >= POWERS_OF_TEN[guess] ? 1 : 0);
}

// A shortest significand has at most 17 digits. They are written as three eight-digit words ending at
// byte 24 of a 48-byte buffer, so that every copy below can move a fixed 24 bytes (always within both
// buffers) and let the next write or the end of the text cut it to length. The first word holds at most
// the seventeenth digit, in its last byte.
struct DigitBuffer {
    std::array<char, 48> bytes{};
    const char* digits = nullptr;
    int n = 0;
    explicit DigitBuffer(std::uint64_t significand) {
        constexpr std::uint64_t ZEROS = 0x3030303030303030ULL;
        const std::uint64_t upper = significand / 100000000;
        const auto high = static_cast<std::uint32_t>(upper % 100000000);
        const auto low = static_cast<std::uint32_t>(significand - upper * 100000000);
        const std::uint64_t top = (upper / 100000000) << 56 | ZEROS;
        std::memcpy(bytes.data(), &top, sizeof top);
        sixteenDigits(bytes.data() + 8, high, low);
        n = digitCount(significand);
        digits = bytes.data() + 24 - n;
    }
};

char* put(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// A fixed-length copy of the digits from `from` on; only the first `used` bytes are kept.
char* putDigits(char* out, const char* from, int used) {
    std::memcpy(out, from, 24);
    return out + used;
}

// The layout of a finite, non-zero, positive value at out (room for NUMBER_TEXT_MAX characters);
// withPoint adds ".0" to whole positional numbers. With the digits d1..dn and value = 0.d1...dn x 10^k,
// the positional form is used for -4 < k <= 16.
char* layout(char* out, double magnitude, bool withPoint) {
    const ShortestDecimal decimal = shortestDecimal(magnitude);
    const DigitBuffer buffer(decimal.significand);
    const char* const digits = buffer.digits;
    const int n = buffer.n;
    const int k = n + decimal.exponent;
    if (k > -4 && k <= 16) {
        if (k <= 0) {
            out = put(out, "0.000");
            return putDigits(out - 3 - k, digits, n);
        }
        if (k < n) {
            out = putDigits(out, digits, k);
            *out++ = '.';
            return putDigits(out, digits + k, n - k);
        }
        out = putDigits(out, digits, n);
        std::memset(out, '0', 16);
        out += k - n;
        if (withPoint) out = put(out, ".0");
        return out;
    }
    *out++ = digits[0];
    if (n > 1) {
        *out++ = '.';
        out = putDigits(out, digits + 1, n - 1);
    }
    const int exponent = k - 1;
    out = put(out, exponent < 0 ? "e-" : "e+");
    const int absolute = exponent < 0 ? -exponent : exponent;
    if (absolute >= 100) *out++ = static_cast<char>('0' + absolute / 100);
    return put(out, {DIGIT_PAIRS + 2 * (absolute % 100), 2});
}

char* realText(char* out, double value, bool withPoint) {
    if (std::isnan(value)) return put(out, "nan");
    if (std::isinf(value)) return put(out, value < 0 ? "-inf" : "inf");
    if (value == 0.0) {
        if (std::signbit(value)) *out++ = '-';
        return put(out, withPoint ? "0.0" : "0");
    }
    if (value < 0) *out++ = '-';
    return layout(out, std::fabs(value), withPoint);
}

std::string realText(double value, bool withPoint) {
    std::array<char, NUMBER_TEXT_MAX> buffer;
    const char* const end = realText(buffer.data(), value, withPoint);
    return std::string(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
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

char* writeNumberText(char* out, double value) { return realText(out, value, true); }

void appendNumberText(std::string& out, double value) {
    std::array<char, NUMBER_TEXT_MAX> buffer;
    const char* const end = realText(buffer.data(), value, true);
    out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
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
