/*
 * Pins down the edges of the basic value types: which kinds count as numbers, how they print, how
 * a list is taken out. The ordered map goes through writes, rewrites and removals, with iteration
 * order and lookup checked separately. The numeric helpers are tried on NaN, infinities, ties and
 * the limits of a 64-bit integer, where the kind of exception matters too. Each test builds its
 * own data and depends on no other.
 */
#include "core/value.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/ordered_map.hpp"

namespace tarvolt::core {
namespace {

TEST(Value, NumberTestsCountBooleansAsNumbers) {
    EXPECT_TRUE(Value(true).isNumber());
    EXPECT_EQ(Value(true).real(), 1.0);
    EXPECT_TRUE(Value(3).isRealNumber());
    EXPECT_TRUE(Value(std::complex<double>(1, 2)).isNumber());
    EXPECT_FALSE(Value(std::complex<double>(1, 2)).isRealNumber());
    // The text "12" is not parsed and a list holding one number is not unwrapped: neither yields a
    // real.
    for (const Value& v : {Value(), Value("12"), Value(Value::List{Value(1.0)})}) {
        EXPECT_FALSE(v.isNumber());
        EXPECT_FALSE(v.real().has_value());
    }
}

TEST(Value, TextFormsFollowTheListingConventions) {
    EXPECT_EQ(valueText(Value()), "None");
    EXPECT_EQ(valueText(Value(false)), "False");
    EXPECT_EQ(valueText(Value(12)), "12");
    EXPECT_EQ(valueText(Value(12.0)), "12.0");
    EXPECT_EQ(valueText(Value("open")), "open");
    // Items keep their own form inside a list: reals keep ".0", and texts gain quotes they do not
    // have when printed alone.
    EXPECT_EQ(valueText(Value(Value::List{Value(50.0), Value(60.0)})), "[50.0, 60.0]");
    EXPECT_EQ(valueText(Value(Value::List{Value("a"), Value(1)})), "['a', 1]");
}

TEST(Value, TakingAListGivesItsItemsAndRefusesAnyOtherKind) {
    Value list(Value::List{Value(20480), Value(2.5), Value("x")});
    EXPECT_EQ(std::move(list).takeList(), (Value::List{Value(20480), Value(2.5), Value("x")}));
    // The copy is deliberate: takeList is called on an rvalue, which a const reference could not
    // supply. A text that looks like a list is still refused.
    for (Value other : {Value(), Value(3), Value("[1, 2]")}) {
        try {
            (void)std::move(other).takeList();
            ADD_FAILURE() << valueText(other);
        } catch (const ServerError& e) {
            EXPECT_STREQ(e.what(), "liste attendue");
        }
    }
}

TEST(OrderedMap, RewriteKeepsPlaceAndEraseKeepsOrder) {
    OrderedMap map;
    map.set("b", 1);
    map.set("a", 2);
    map.set("c", 3);
    map.set("b", 10);
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(map.get("b"), Value(10));
    EXPECT_TRUE(map.erase("a"));
    EXPECT_FALSE(map.erase("a"));
    EXPECT_EQ(map.get("c"), Value(3));
    EXPECT_EQ(map.get("missing", 7.5), Value(7.5));
    // A key written again after its removal counts as new and goes last, unlike the rewrite of "b"
    // above, which kept first place.
    map.set("a", 4);
    keys.clear();
    for (const auto& [key, value] : map) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "c", "a"}));
}

// Small dictionaries are searched by a scan, larger ones through the index: both must answer alike as one
// grows past the other and shrinks back, with rewrites and removals in between.
TEST(OrderedMap, LookupsAgreeAtEverySize) {
    OrderedMap map;
    std::vector<std::string> present;
    for (int k = 0; k < 20; ++k) {
        map.set("k" + std::to_string(k), k);
        present.push_back("k" + std::to_string(k));
        map.set("k0", -k);  // a rewrite keeps the first place
        for (const std::string& key : present) {
            SCOPED_TRACE(key + " at size " + std::to_string(map.size()));
            ASSERT_NE(map.find(key), nullptr);
            EXPECT_EQ(*map.find(key), key == "k0" ? Value(-k) : Value(std::stoi(key.substr(1))));
        }
        // Neither the key of the next round nor "k", a prefix of every stored key, may be found.
        EXPECT_EQ(map.find("k" + std::to_string(k + 1)), nullptr);
        EXPECT_FALSE(map.contains("k"));
    }
    // Keys leave from the last to "k1", and after each removal the neighbour must still be found.
    // At k = 1 that neighbour is "k0", which holds -19 from the last rewrite.
    for (int k = 19; k >= 1; --k) {
        EXPECT_TRUE(map.erase("k" + std::to_string(k)));
        EXPECT_FALSE(map.contains("k" + std::to_string(k)));
        EXPECT_EQ(map.get("k" + std::to_string(k - 1), Value("absent")),
                  k - 1 == 0 ? Value(-19) : Value(k - 1));
    }
    EXPECT_EQ(map.size(), 1U);
    EXPECT_EQ(map.begin()->first, "k0");
    // Emptied, by a removal or by clear, the dictionary finds nothing, and a key written again is found.
    EXPECT_TRUE(map.erase("k0"));
    // Lookup in the emptied map is tried through a const view, then through the mutable map.
    EXPECT_EQ(std::as_const(map).find("k0"), nullptr);
    EXPECT_EQ(map.find("k0"), nullptr);
    map.set("k0", 1);
    ASSERT_NE(map.find("k0"), nullptr);
    *map.find("k0") = Value(2);
    EXPECT_EQ(map.get("k0"), Value(2));
    map.clear();
    EXPECT_FALSE(map.contains("k0"));
    EXPECT_EQ(map.get("k0", Value("absent")), Value("absent"));
}

TEST(Checked, TruncationRefusesWhatHasNoInteger) {
    EXPECT_EQ(truncateToInteger(7.9), 7);
    EXPECT_EQ(truncateToInteger(-2.5), -2);
    EXPECT_THROW((void)truncateToInteger(std::nan("")), ValueError);
    // Infinity raises OverflowError, whereas NaN and finite values out of range raise ValueError.
    EXPECT_THROW((void)truncateToInteger(std::numeric_limits<double>::infinity()), OverflowError);
    EXPECT_THROW((void)truncateToInteger(1e300), ValueError);
    // The limits are not symmetric: 2^63 is one past the largest 64-bit integer and is refused,
    // while -2^63 is exactly the smallest and is accepted.
    EXPECT_THROW((void)truncateToInteger(9223372036854775808.0), ValueError);
    EXPECT_EQ(truncateToInteger(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
}

TEST(Checked, RoundingGoesToEvenAndRefusesWhatHasNoInteger) {
    struct Case { double value; std::int64_t rounded; };
    // Exact halves go to the even neighbour, so 1.5 and 2.5 both give 2. Near 1e15 a double still
    // holds the half exactly, so that case is a true tie.
    for (const Case& c : {Case{0.5, 0}, Case{1.5, 2}, Case{2.5, 2}, Case{-0.5, 0}, Case{-1.5, -2}, Case{2.4999, 2},
                          Case{-2.6, -3}, Case{1e15 + 0.5, 1000000000000000}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(roundHalfEven(c.value), c.rounded);
    }
    // Unlike truncation, rounding raises OverflowError for NaN and for finite values out of range
    // as well.
    EXPECT_THROW((void)roundHalfEven(std::nan("")), OverflowError);
    EXPECT_THROW((void)roundHalfEven(-std::numeric_limits<double>::infinity()), OverflowError);
    EXPECT_THROW((void)roundHalfEven(1e19), OverflowError);
}

TEST(Checked, MaximaPropagateNaN) {
    // NaN is tried on both sides because comparisons with it are false, so a plain maximum would
    // depend on argument order.
    EXPECT_TRUE(std::isnan(nanMax(1.0, std::nan(""))));
    EXPECT_TRUE(std::isnan(nanMax(std::nan(""), 1.0)));
    // The 2.0 after the NaN must not replace it as the running maximum.
    const std::vector<double> values{1.0, -3.0, std::nan(""), 2.0};
    EXPECT_TRUE(std::isnan(maxAbs(values)));
    const std::vector<double> finite{1.0, -3.0, 2.0};
    EXPECT_EQ(maxAbs(finite), 3.0);
    const std::vector<std::complex<double>> pivots{{1, 0}, {0, 0}};
    EXPECT_TRUE(hasSingularPivot(pivots));
}

}  // namespace
}  // namespace tarvolt::core
