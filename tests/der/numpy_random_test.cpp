// The generator against draws that NumPy 1.24 itself produced (tests/data/numpy_random, written by
// scripts/numpy-random-data): every law on 40 seeds, the 32-bit half kept across laws, and two runs of a million
// normals that reach every ziggurat layer and the tail. Values are compared exactly: the point is bit identity.

#include "der/numpy_random.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der_checks.hpp"

namespace {

using tarvolt::der::NumpyRandom;

// Decimal seed text → 32-bit words, least significant first, by long division.
std::vector<std::uint32_t> seed_words(std::string digits) {
    // Each pass divides the decimal text by 2^32 and keeps the remainder as the next word.
    // "4294967298" gives quotient "1" and remainder 2, then "1" gives remainder 1, so the words
    // are {2, 1}. The text "0" yields no word at all.
    std::vector<std::uint32_t> words;
    while (digits != "0" && !digits.empty()) {
        std::string quotient;
        std::uint64_t rem = 0;
        for (const char ch : digits) {
            rem = rem * 10 + static_cast<std::uint64_t>(ch - '0');
            // The remainder stays below 2^32, so rem is at most 10 x 2^32 - 1 here and q fits in
            // one decimal digit.
            const std::uint64_t q = rem >> 32;
            rem &= 0xffffffffULL;
            // Leading zeros are dropped. A quotient of zero therefore stays empty, which is what
            // ends the outer loop.
            if (!quotient.empty() || q != 0) quotient += static_cast<char>('0' + q);
        }
        words.push_back(static_cast<std::uint32_t>(rem));
        digits = quotient.empty() ? "0" : quotient;
    }
    return words;
}

// One line of the reference file, kept as text because each law parses its arguments and values in
// its own way.
struct Case {
    std::string law;
    std::string seed;
    std::vector<std::string> args;
    std::vector<std::string> values;
    // Raw 64-bit word that follows the draws, in decimal; empty when the line has no third field.
    std::string next;
};

std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Splits lines of the form "law seed args | values | next". A file that cannot be opened gives an
// empty list, not an error, so callers have to check the count.
std::vector<Case> reference() {
    std::ifstream in(std::string(TARVOLT_TEST_DATA) + "/numpy_random/reference.txt");
    std::vector<Case> cases;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t bar1 = line.find(" | ");
        const std::size_t bar2 = line.find(" | ", bar1 + 3);
        const std::vector<std::string> head = words_of(line.substr(0, bar1));
        // The head must hold the law and the seed; the words after them, possibly none, are the
        // arguments.
        Case c{head[0], head[1], {head.begin() + 2, head.end()}, {}, {}};
        // Without a second bar the values run to the end of the line. For "random 1 | 0.5 0.9 | 7"
        // the bars are at 8 and 18, so the values take 18 - 8 - 3 = 7 characters.
        c.values = words_of(line.substr(bar1 + 3, bar2 == std::string::npos ? std::string::npos : bar2 - bar1 - 3));
        if (bar2 != std::string::npos) c.next = line.substr(bar2 + 3);
        cases.push_back(std::move(c));
    }
    return cases;
}

// Seventeen significant digits tell any two doubles apart, so a mismatch in the last bit is
// visible in the failure message.
std::string text(double v) {
    std::ostringstream out;
    out.precision(17);
    out << v;
    return out.str();
}

double real(const std::string& s) { return std::stod(s); }
std::int64_t whole(const std::string& s) { return std::stoll(s); }

// Compares a drawn real with NumPy's repr: both parse to one double, so equality is exact.
void expect_same(double drawn, const std::string& numpy) {
    EXPECT_EQ(drawn, real(numpy)) << text(drawn) << " vs " << numpy;
}

// One generator serves all the calls, so their order is part of the expected values: moving or
// adding a draw changes each one after it.
TEST(NumpyRandom, StatedFirstDrawsOfSeedOne) {
    NumpyRandom g(1);
    EXPECT_EQ(g.random(), 0.5118216247002567);
    EXPECT_EQ(g.standard_normal(), 0.8216181435011584);
    std::vector<std::int64_t> ints;
    for (int i = 0; i < 5; ++i) ints.push_back(g.integers(-4, 5));
    EXPECT_EQ(ints, (std::vector<std::int64_t>{-4, -3, 3, 4, -2}));
    EXPECT_EQ(g.choice(50, 2), (std::vector<std::int64_t>{43, 15}));
}

// Each reference line gets a fresh generator from its own seed, so a failure in one case does not
// disturb the next.
TEST(NumpyRandom, EveryLawMatchesNumpyDraws) {
    const std::vector<Case> cases = reference();
    // An unreadable file would leave the loop below with nothing to compare, and the test would
    // pass.
    ASSERT_GT(cases.size(), 400U) << "reference file missing or truncated";
    for (const Case& c : cases) {
        // These laws have their own layout, sampled values and index:value items, and are read by
        // the million-normal test.
        if (c.law == "longnormal" || c.law == "longtail") continue;
        SCOPED_TRACE(c.law + " seed " + c.seed + " args " + (c.args.empty() ? "" : c.args[0]));
        const std::vector<std::uint32_t> words = seed_words(c.seed);
        NumpyRandom g(words);
        const auto& v = c.values;
        if (c.law == "random") {
            for (const auto& x : v) expect_same(g.random(), x);
        } else if (c.law == "normal") {
            for (const auto& x : v) expect_same(g.normal(real(c.args[0]), real(c.args[1])), x);
        } else if (c.law == "lognormal") {
            for (const auto& x : v) expect_same(g.lognormal(real(c.args[0]), real(c.args[1])), x);
        } else if (c.law == "uniform") {
            for (const auto& x : v) expect_same(g.uniform(real(c.args[0]), real(c.args[1])), x);
        } else if (c.law == "integers") {
            // Bounds and values are parsed as integers; going through double would lose digits
            // above 2^53.
            for (const auto& x : v) EXPECT_EQ(g.integers(whole(c.args[0]), whole(c.args[1])), whole(x));
        } else if (c.law == "choice") {
            const std::vector<std::int64_t> drawn = g.choice(whole(c.args[0]), whole(c.args[1]));
            // Stops here on a wrong length, since the loop indexes drawn by the positions of v.
            ASSERT_EQ(drawn.size(), v.size());
            for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(drawn[i], whole(v[i])) << "position " << i;
        } else if (c.law == "mixed") {
            // integers ×3, random, integers, normal, integers, choice(30, 3), integers: the sequence of the script.
            std::size_t i = 0;
            // A small-range integer uses 32 bits, so an odd number of them can leave half a word
            // pending. The real draws in between take whole words, and the next integer must pick
            // up the kept half. The sequence reads 11 values in all.
            for (int k = 0; k < 3; ++k) EXPECT_EQ(g.integers(0, 9), whole(v[i++]));
            expect_same(g.random(), v[i++]);
            EXPECT_EQ(g.integers(0, 9), whole(v[i++]));
            expect_same(g.normal(0.0, 1.0), v[i++]);
            EXPECT_EQ(g.integers(0, 9), whole(v[i++]));
            // The range expression is evaluated once, so the three values come from a single
            // choice call.
            for (const std::int64_t x : g.choice(30, 3)) EXPECT_EQ(x, whole(v[i++]));
            EXPECT_EQ(g.integers(0, 9), whole(v[i++]));
        } else {
            ADD_FAILURE() << "unknown law " << c.law;
        }
        // The next raw word shows that exactly as many words were consumed as NumPy consumed.
        EXPECT_EQ(g.next_uint64(), std::stoull(c.next));
    }
}

TEST(NumpyRandom, AMillionNormalsReachEveryLayerAndTheTail) {
    const std::vector<Case> cases = reference();
    for (const Case& c : cases) {
        if (c.law != "longnormal") continue;
        SCOPED_TRACE("seed " + c.seed);
        NumpyRandom g(std::stoull(c.seed));
        const auto count = static_cast<std::size_t>(whole(c.args[0]));
        const auto every = static_cast<std::size_t>(whole(c.args[1]));
        // The whole run is kept because the tail items point at arbitrary positions in it.
        std::vector<double> z(count);
        for (double& x : z) x = g.standard_normal();
        EXPECT_EQ(g.next_uint64(), std::stoull(c.next));
        ASSERT_EQ(c.values.size(), count / every);
        // The file holds the last draw of each block: with every = 1000, value 0 is z[999] and
        // value 1 is z[1999].
        for (std::size_t k = 0; k < c.values.size(); ++k) expect_same(z[(k + 1) * every - 1], c.values[k]);
        // The tail draws of a run sit on a separate line, matched to it by seed.
        for (const Case& tail : cases) {
            if (tail.law != "longtail" || tail.seed != c.seed) continue;
            ASSERT_FALSE(tail.values.empty());
            for (const std::string& item : tail.values) {
                // An item pairs a zero-based draw index with its value: "41:3.9" would compare
                // z[41] with 3.9.
                const std::size_t colon = item.find(':');
                expect_same(z[std::stoull(item.substr(0, colon))], item.substr(colon + 1));
            }
        }
    }
}

TEST(NumpyRandom, SmallAndWideSeedsAgree) {
    // A seed given as a 64-bit integer and as its words is one seed.
    const std::uint64_t seed = 0x123456789abcdefULL;
    // Least significant word first, the same order that seed_words produces.
    const std::vector<std::uint32_t> words{0x89abcdefU, 0x1234567U};
    NumpyRandom a(seed);
    NumpyRandom b(words);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(a.next_uint64(), b.next_uint64());
    NumpyRandom zero(0);
    // An empty word list must act as seed 0, which the reference test relies on because
    // seed_words("0") returns no words.
    NumpyRandom none(std::span<const std::uint32_t>{});
    EXPECT_EQ(zero.next_uint64(), none.next_uint64());
}

TEST(NumpyRandom, RefusesImpossibleDraws) {
    using tarvolt::core::ValueError;
    using tarvolt::der::testing::expectError;
    NumpyRandom g(3);
    expectError<ValueError>([&] { (void)g.integers(5, 5); }, "tirage d'entiers vide : [5, 5)");
    expectError<ValueError>([&] { (void)g.choice(3, 4); }, "tirage sans remise impossible : 4 valeurs parmi 3");
    expectError<ValueError>([&] { (void)g.choice(3, -1); }, "tirage sans remise impossible : -1 valeurs parmi 3");
    // Nothing drawn from nothing is a valid request, unlike the three above.
    EXPECT_TRUE(g.choice(0, 0).empty());
    // Choosing every value is a permutation.
    std::vector<std::int64_t> all = g.choice(10, 10);
    // After sorting, value i at position i proves that no value is repeated or left out.
    std::sort(all.begin(), all.end());
    for (std::int64_t i = 0; i < 10; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], i);
}

TEST(NumpyReductions, PairwiseOrderMeanAndMedian) {
    // 1 + 2⁻⁵³ added one by one loses every small term; NumPy's eight accumulators keep them in blocks. With
    // 16 values [1, e × 15]: the accumulators hold (1 + e) → 1 and 2e in the others, whose sum 14e survives.
    const double e = std::ldexp(1.0, -53);
    std::vector<double> v(16, e);
    v[0] = 1.0;
    double plain = 0.0;
    for (const double x : v) plain += x;
    // 1 + 2⁻⁵³ lies halfway between two doubles and rounds to the even one, 1, so all fifteen
    // additions vanish.
    EXPECT_EQ(plain, 1.0);
    EXPECT_EQ(tarvolt::der::pairwise_sum(v), 1.0 + 14 * e);
    // Below 8 values the loop is plain.
    EXPECT_EQ(tarvolt::der::pairwise_sum(std::vector<double>{1.0, e, e, e}), 1.0);
    // Exact sums: 1 … 300 crosses the split into halves.
    std::vector<double> ramp(300);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i + 1);
    // 300 x 301 / 2 = 45150, and every partial sum is a whole number that a double holds exactly,
    // whatever the order of addition.
    EXPECT_EQ(tarvolt::der::pairwise_sum(ramp), 45150.0);
    EXPECT_EQ(tarvolt::der::numpy_mean(ramp), 150.5);
    EXPECT_TRUE(std::isnan(tarvolt::der::numpy_mean({})));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct M { std::vector<double> v; double median; };
    // An even count averages the two middle values: 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5. A NaN at
    // any position, or an empty input, gives NaN.
    for (const M& m : {M{{3.0}, 3.0}, M{{4.0, 1.0, 3.0}, 3.0}, M{{4.0, 1.0, 3.0, 2.0}, 2.5}, M{{1.0, nan, 2.0}, nan},
                       M{{}, nan}}) {
        const double got = tarvolt::der::numpy_median(m.v);
        // NaN compares unequal to itself, so it needs its own check.
        if (std::isnan(m.median)) EXPECT_TRUE(std::isnan(got));
        else EXPECT_EQ(got, m.median);
    }
}

}  // namespace
