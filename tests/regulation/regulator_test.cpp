// The settings readers, text settings, device names and integer settings shared by the regulating devices.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/ordered_map.hpp"
#include "core/value.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "regulation/regulator.hpp"

namespace tarvolt::regulation {
namespace {

using core::Value;
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One entry under the key "k"; the tests reach the default by asking for another key or by using
// an empty map.
core::OrderedMap withValue(const Value& value) {
    core::OrderedMap ex;
    ex.set("k", value);
    return ex;
}

// Same double, NaN equal to NaN.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A NaN value, typed or as text, gives way to the default just as an absent key or a list does,
// but a default that is itself NaN comes back unchanged. Infinities pass through, booleans count
// as 1 and 0, and blanks around a text number are ignored, so " 2.5 " reads as 2.5.
TEST(SettingsReader, TapAndBankReaderReplacesMissingMalformedAndNan) {
    struct Case {
        const char* label;
        std::optional<Value> value;  // none: key absent
        double dflt;
        double expected;
    };
    const Case cases[] = {
        {"absent, integer default", std::nullopt, -8, -8.0},
        {"absent, NaN default", std::nullopt, NaN, NaN},
        {"empty text", Value(""), 3.0, 3.0},
        {"NaN", Value(NaN), 1.0, 1.0},
        {"text nan", Value("nan"), 1.0, 1.0},
        {"not a number", Value("abc"), 2.0, 2.0},
        {"list", Value(Value::List{Value(1.0)}), 2.0, 2.0},
        {"none", Value(), 2.0, 2.0},
        {"true", Value(true), 0.0, 1.0},
        {"false", Value(false), 5.0, 0.0},
        {"+inf", Value(INF), 0.0, INF},
        {"text -inf", Value("-inf"), 0.0, -INF},
        {"text number", Value(" 2.5 "), 0.0, 2.5},
        {"integer", Value(7), 0.0, 7.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // An unset optional gives an empty map, which is a different case from Value(), where the
        // key is present but holds nothing.
        const core::OrderedMap ex = c.value ? withValue(*c.value) : core::OrderedMap{};
        // The value is streamed because a failed EXPECT_TRUE would print only "false"; an equality
        // check could not be used, since NaN never equals itself.
        EXPECT_TRUE(same(f(ex, "k", c.dflt), c.expected)) << f(ex, "k", c.dflt);
    }
}

// Unlike f, this reader hands back a NaN found in the settings instead of the default: NaN with
// default 1.0 stays NaN. Unreadable text, empty text and lists still fall back.
TEST(SettingsReader, CapabilityReaderKeepsNanAndInfiniteDefaults) {
    struct Case {
        const char* label;
        std::optional<Value> value;
        double dflt;
        double expected;
    };
    const Case cases[] = {
        {"absent, infinite default", std::nullopt, INF, INF},
        {"empty text", Value(""), -INF, -INF},
        {"NaN kept", Value(NaN), 1.0, NaN},
        {"text nan kept", Value("nan"), 1.0, NaN},
        {"not a number", Value("x1"), 4.0, 4.0},
        {"list", Value(Value::List{}), 4.0, 4.0},
        {"false", Value(false), 9.0, 0.0},
        {"number", Value(24.0), INF, 24.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const core::OrderedMap ex = c.value ? withValue(*c.value) : core::OrderedMap{};
        EXPECT_TRUE(same(capability_f(ex, "k", c.dflt), c.expected)) << capability_f(ex, "k", c.dflt);
    }
}

// setting_word also lower-cases its default, so "Fixed" comes back as "fixed". lower_setting
// leaves the blanks in place, so a padded word will not match a plain one.
TEST(SettingsReader, WordsAreTrimmedAndLowerCasedOrOnlyLowerCased) {
    const core::OrderedMap ex = withValue(Value("  AuTo \t"));
    EXPECT_EQ(setting_word(ex, "k", "fixed"), "auto");
    EXPECT_EQ(setting_word(ex, "absent", "Fixed"), "fixed");
    EXPECT_EQ(lower_setting(ex, "k", "none"), "  auto \t");
    // A number in a text setting is its text form, which matches no word.
    EXPECT_EQ(setting_word(withValue(Value(1.0)), "k", ""), "1.0");
}

TEST(DeviceName, NameOrPrefixAndIdentifier) {
    network::Network net;
    const auto named = network::addPQbus(net, {}, {}, {}, Value("C3"));
    const auto unnamed = network::addPQbus(net, {}, {}, {}, Value(""));
    // The identifier is set by hand so that the expected name does not depend on how the network
    // numbers its dipoles.
    net.dipole(unnamed).setId(Value(12));
    const auto none = network::addPQbus(net, {}, {}, {}, Value());
    net.dipole(none).setId(Value(7));
    EXPECT_EQ(device_name(net.dipole(named), "CB"), "C3");
    EXPECT_EQ(device_name(net.dipole(unnamed), "CB"), "CB12");
    EXPECT_EQ(device_name(net.dipole(none), "T"), "T7");
}

// Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4, where std::round would give 3 and 4.
// The value 1e12 needs more than 32 bits, and -2^63 is the lowest value accepted.
TEST(IntegerSetting, RoundsHalfToEvenAndRefusesWhatNoIntegerHolds) {
    struct Case {
        double value;
        std::int64_t expected;
    };
    for (const Case c : {Case{2.5, 2}, Case{3.5, 4}, Case{-2.5, -2}, Case{-8.4, -8}, Case{1e12, 1000000000000},
                         Case{-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(integer_setting(c.value, "T1", "tapPos"), c.expected);
    }
    struct Bad {
        double value;
        const char* message;
    };
    // The client's value, not a fault of the server: a request error.
    for (const Bad b : {Bad{INF, "T1 : réglage tapMax : valeur non finie (inf)"},
                        Bad{-INF, "T1 : réglage tapMax : valeur non finie (-inf)"},
                        Bad{NaN, "T1 : réglage tapMax : valeur non finie (nan)"},
                        Bad{1e19, "T1 : réglage tapMax : entier hors limites : 1e+19"},
                        Bad{-9223372036854777856.0,  // the first double below -2^63
                            "T1 : réglage tapMax : entier hors limites : -9.223372036854778e+18"}}) {
        SCOPED_TRACE(b.value);
        try {
            (void)integer_setting(b.value, "T1", "tapMax");
            // Reached only when the call returns normally; without it, a missing error would let
            // the case pass.
            ADD_FAILURE() << "no error";
        } catch (const core::ValueError& e) {
            // Infinities get the non-finite message, not the out-of-range one, so finiteness takes
            // precedence over range.
            EXPECT_STREQ(e.what(), b.message);
        }
    }
}

// The two small results equal the product of the arguments plus four: 2 * 16 + 4 = 36 and 4 * 2 +
// 4 = 12.
TEST(MoveBudget, CappedWhateverTheRanges) {
    EXPECT_EQ(move_budget(2.0, 16.0), 36);  // one changer of -8..8
    EXPECT_EQ(move_budget(4.0, 2.0), 12);   // one bank of two steps
    EXPECT_EQ(move_budget(2.0, 2e12), MOVE_CAP);
    // The product, 7.2e19, exceeds every 64-bit integer, so the cap has to apply before any
    // conversion from double, which would be undefined out of range.
    EXPECT_EQ(move_budget(4.0, 1.8e19), MOVE_CAP);
}

TEST(ResultTags, AddedBesideOtherLayersTagsAndReplacedInPlace) {
    network::Network net;
    network::Dipole& d = net.dipole(network::addPQbus(net));
    write_tags(d, {{"q-comp", 1.0}, {"var-limit", 0.0}});
    // The second write replaces q-comp where it stands, leaves var-limit alone and appends
    // cap-step.
    write_tags(d, {{"cap-step", 2.0}, {"q-comp", 3.0}});
    const auto& tags = std::as_const(d).out_tags();
    ASSERT_TRUE(tags.has_value());
    std::string order;
    // Joining the entries into one string checks their order as well as their values.
    for (const auto& [key, value] : *tags) order += key + "=" + core::valueText(value) + ";";
    EXPECT_EQ(order, "q-comp=3.0;var-limit=0.0;cap-step=2.0;");
}

}  // namespace
}  // namespace tarvolt::regulation
