/*
 * Checks the helpers that write numbers and text into a response and those that read settings back
 * as values. On the writing side a non-finite number becomes "0.0"; on the reading side most
 * readers of reals refuse it with a BridgeError that names the setting. Text that is not a number
 * is a ValueError instead, and the tests pin the exact wording of both. Settings come from small
 * trees built in memory by settingsTree.
 */
#include "bridge/values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using testing::expectError;
using testing::settingsTree;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Seven significant digits turn 2/3 into 0.6666667 and 123.456789 into 123.4568. The exponent form
// starts at 1e7 and below 1e-4. A real zero is written "0" and keeps its sign, so "0.0" in the
// output marks a value that was not finite.
TEST(FmtNumber, SevenSignificantDigitsAndZeroForNonFinite) {
    struct Case {
        double x;
        std::string_view text;
    };
    for (const Case& c : {Case{1.0, "1"}, Case{0.5, "0.5"}, Case{2.0 / 3.0, "0.6666667"}, Case{123.456789, "123.4568"},
                          Case{2.5e7, "2.5e+07"}, Case{1e-4, "0.0001"}, Case{1e-5, "1e-05"}, Case{-0.0, "-0"},
                          Case{0.0, "0"}, Case{nan, "0.0"}, Case{inf, "0.0"}, Case{-inf, "0.0"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fmt_number(c.x), c.text);
    }
}

TEST(List, FlattensRowMajorAndWritesEachNumber) {
    EXPECT_EQ(list(std::vector<double>{}), "[]");
    // A single value is written as a list of one element, so a caller need not wrap it first.
    EXPECT_EQ(list(Value(5)), "[5]");
    EXPECT_EQ(list(std::vector<double>{1.5, nan}), "[1.5, 0.0]");
    const Value rows(Value::List{Value(Value::List{Value(1), Value(2)}), Value(Value::List{Value(3), Value(4)})});
    EXPECT_EQ(list(rows), "[1, 2, 3, 4]");
    // The nesting goes three levels deep and the two blocks differ in size: all leaves are written
    // in reading order and the shape is lost. The real 5.0 is written as 5 and true as 1.
    const Value cube(Value::List{rows, Value(Value::List{Value(Value::List{Value(5.0), Value(true)})})});
    EXPECT_EQ(list(cube), "[1, 2, 3, 4, 5, 1]");
    // The second argument is the name of the output element, used in the message alone.
    expectError<core::ServerError>([] { (void)list(Value(Value::List{Value("x")}), "Pt"); },
                                   "résultat non numérique pour <Pt>");
}

// The ampersand has to be replaced first. If "<" were handled before it, its "&lt;" would be
// escaped again into "&amp;lt;". The apostrophe is left as it is.
TEST(Esc, EscapesTheFourCharactersAmpersandFirst) {
    EXPECT_EQ(esc("a\"b&c'd<e>f"), "a&quot;b&amp;c'd&lt;e&gt;f");
    // Text that is already escaped is escaped once more, so esc must be applied exactly once to a
    // given text.
    EXPECT_EQ(esc("&lt;"), "&amp;lt;");
}

TEST(Hv, ReadsTopLevelSettingsWithoutTypes) {
    const core::XmlTree tree = settingsTree({{"blank", " \n "},
                                             {"empty-list", "[]"},
                                             {"list", "[1,2 3]"},
                                             {"true", "True"},
                                             {"false", "FALSE"},
                                             {"twelve", "12"},
                                             {"nan", "nan"},
                                             {"comma", "1,5"},
                                             {"bare", "1,2 3"},
                                             {"word", " abc "}});
    EXPECT_EQ(hv(tree, "missing", Value(7.0)), Value(7.0));
    EXPECT_EQ(hv(tree, "blank", Value("d")), Value("d"));
    // Brackets with nothing inside are a real, empty list; the default serves a missing or blank
    // setting.
    EXPECT_EQ(hv(tree, "empty-list", Value("d")), Value(Value::List{}));
    // Commas and blanks both separate the pieces of a list, even when mixed.
    EXPECT_EQ(hv(tree, "list"), Value(Value::List{Value(1.0), Value(2.0), Value(3.0)}));
    EXPECT_EQ(hv(tree, "true"), Value(true));
    EXPECT_EQ(hv(tree, "false"), Value(false));
    EXPECT_EQ(hv(tree, "twelve"), Value(12.0));
    EXPECT_TRUE(std::isnan(hv(tree, "nan").asReal()));
    // The comma is not read as a decimal sign, and without brackets it does not make a list
    // either, so the setting stays text.
    EXPECT_EQ(hv(tree, "comma"), Value("1,5"));
    EXPECT_EQ(hv(tree, "bare"), Value("1,2 3"));
    EXPECT_EQ(hv(tree, "word"), Value("abc"));
}

TEST(Hv, ListPieceThatIsNotANumberIsAValueError) {
    const core::XmlTree tree = settingsTree({{"semicolon", "[1; 2]"}, {"nested", "[[1, 2], [3]]"}});
    expectError<core::ValueError>([&] { (void)hv(tree, "semicolon"); }, "nombre attendu dans <semicolon> : '1;'");
    // The piece reported is '2]' and not '[1': the brackets at both ends are removed before the
    // split, which leaves "1, 2], [3". Its second piece is the first that is not a number.
    expectError<core::ValueError>([&] { (void)hv(tree, "nested"); }, "nombre attendu dans <nested> : '2]'");
}

// A single value is repeated to the requested length, while a list must already have that length
// and is not padded or cut.
TEST(Profile, RepeatsOneValueAndRefusesOtherLengths) {
    EXPECT_EQ(profile(Value(2.0), 3), (std::vector<double>{2.0, 2.0, 2.0}));
    EXPECT_EQ(profile(Value(true), 2), (std::vector<double>{1.0, 1.0}));
    // A length of zero is valid and gives an empty profile.
    EXPECT_TRUE(profile(Value(4.0), 0).empty());
    const Value two(Value::List{Value(1.0), Value(2.0)});
    // Without a length, the list is taken as it is.
    EXPECT_EQ(profile(two), (std::vector<double>{1.0, 2.0}));
    expectError<core::BridgeError>([&] { (void)profile(two, 3); }, "profil : 2 valeurs au lieu de 3");
    // An empty list is a wrong length, not a missing profile to be filled in.
    expectError<core::BridgeError>([&] { (void)profile(Value(Value::List{}), 24); }, "profil : 0 valeurs au lieu de 24");
    expectError<core::ValueError>([&] { (void)profile(Value("haut"), 2, "profil de PV"); },
                                  "profil de PV : nombre attendu, 'haut' reçu");
}

// The readers of reals: a value that is not a number is a value error in each one's words; NaN and infinities
// are bridge errors naming the setting, except for the reader whose callers give them a meaning.
// A flag whose presence counts (the inverter's "absorb", a machine's optional parts): set unless it reads as
// nothing. NaN is set, as any number other than zero.
TEST(IsSet, OnlyNothingZeroAndEmptyAreUnset) {
    struct Case {
        std::string_view name;
        Value v;
        bool set;
    };
    // Text counts by its length and not its meaning, so "non" is set. A list counts the same way:
    // [0] is set although its element is zero. A complex number is set as soon as one of its two
    // parts is not zero.
    for (const Case& c :
         {Case{"none", Value(), false}, Case{"false", Value(false), false}, Case{"true", Value(true), true},
          Case{"integer 0", Value(std::int64_t{0}), false}, Case{"integer -3", Value(std::int64_t{-3}), true},
          Case{"real 0", Value(0.0), false}, Case{"real -0", Value(-0.0), false}, Case{"NaN", Value(nan), true},
          Case{"complex 0", Value(std::complex<double>{}), false},
          Case{"complex j", Value(std::complex<double>{0.0, 1.0}), true}, Case{"empty text", Value(""), false},
          Case{"text non", Value("non"), true}, Case{"empty list", Value(Value::List{}), false},
          Case{"list [0]", Value(Value::List{Value(0.0)}), true}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_set(c.v), c.set);
    }
}

// header_real and request_real word a non-finite value alike, but differ for text that is not a
// number: the first writes <d> and the second d.
TEST(RealSettings, NonFiniteValuesAreRefusedByName) {
    const core::XmlTree root = settingsTree({{"a", "nan"}, {"b", "-inf"}, {"c", "2.5"}, {"d", "x"}});
    EXPECT_EQ(header_real(root, "c", 0.0), 2.5);
    EXPECT_EQ(header_real(root, "missing", 7.0), 7.0);
    EXPECT_EQ(request_real(root, "c", 0.0), 2.5);
    expectError<core::BridgeError>([&] { (void)header_real(root, "a", 0.0); }, "<a> : valeur non finie (nan)");
    expectError<core::BridgeError>([&] { (void)header_real(root, "b", 0.0); }, "<b> : valeur non finie (-inf)");
    expectError<core::BridgeError>([&] { (void)request_real(root, "a", 0.0); }, "<a> : valeur non finie (nan)");
    expectError<core::ValueError>([&] { (void)header_real(root, "d", 0.0); }, "<d> : nombre attendu, 'x' reçu");
    expectError<core::ValueError>([&] { (void)request_real(root, "d", 0.0); }, "d : nombre attendu, 'x' reçu");

    for (const Value& v : {Value(nan), Value(inf), Value("-inf")}) {
        SCOPED_TRACE(core::valueText(v));
        // setting_real_any is the reader that lets NaN and infinities through, for callers that
        // give them a meaning. It still converts text, so "-inf" arrives as a number.
        const double x = setting_real_any(v, "Imax", "L1");
        EXPECT_FALSE(std::isfinite(x));
        try {
            (void)setting_real(v, "Imax", "L1");
            // Without this line a call that throws nothing would skip the catch block and the test
            // would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const core::BridgeError& e) {
            EXPECT_EQ(std::string(e.what()), fmt::format("réglage Imax du dipole L1 : valeur non finie ({})",
                                                         core::numberText(x)));
        }
    }
    // Text that reads as a number is accepted like the number itself.
    EXPECT_EQ(setting_real(Value("3"), "Imax", "L1"), 3.0);
    expectError<core::ValueError>([&] { (void)setting_real(Value("x"), "Imax", "L1"); },
                                  "réglage Imax du dipole L1 : nombre attendu, 'x' reçu");

    EXPECT_EQ(finite_reals({1.0, 2.0}, "<p>"), (std::vector<double>{1.0, 2.0}));
    // The first bad value in list order is the one reported, here inf and not nan.
    expectError<core::BridgeError>([&] { (void)finite_reals({1.0, inf, nan}, "<p>"); }, "<p> : valeur non finie (inf)");
}

// A study setting held to its domain in one read: +inf passes only as a limit that says there is none, and a text
// that is not a number is named as header_real and request_real name it.
TEST(DomainSettings, InfinityPassesOnlyAsNoLimit) {
    const core::XmlTree root = settingsTree({{"a", "inf"}, {"b", "-inf"}, {"c", "0"}, {"d", "x"}});
    using core::Infinity;
    // Both readers must keep the same signature for this loop to compile. Default arguments are
    // not available through a function pointer, so the infinity rule is spelled out in these calls
    // and can be left out in the direct calls after the loop.
    for (const auto read : {&header_in, &request_in}) {
        EXPECT_EQ(read(root, "a", 1.0, core::Domain::Positive, Infinity::Plus), inf);
        EXPECT_EQ(read(root, "missing", 1.5, core::Domain::Positive, Infinity::None), 1.5);
        expectError<core::BridgeError>([&] { (void)read(root, "a", 1.0, core::Domain::Positive, Infinity::None); },
                                       "<a> : valeur non finie (inf)");
        // Infinity::Plus admits plus infinity alone; minus infinity is reported as non-finite
        // before its sign is held against the domain.
        expectError<core::BridgeError>([&] { (void)read(root, "b", 1.0, core::Domain::Positive, Infinity::Plus); },
                                       "<b> : valeur non finie (-inf)");
        // Positive is strict, so zero is refused.
        expectError<core::BridgeError>([&] { (void)read(root, "c", 1.0, core::Domain::Positive, Infinity::Plus); },
                                       "<c> : valeur 0.0 refusée : elle doit être strictement positive");
    }
    // These two checks stand outside the loop because the messages differ between the readers,
    // with brackets around the name for one and none for the other.
    expectError<core::ValueError>([&] { (void)header_in(root, "d", 0.0, core::Domain::Finite); },
                                  "<d> : nombre attendu, 'x' reçu");
    expectError<core::ValueError>([&] { (void)request_in(root, "d", 0.0, core::Domain::Finite); },
                                  "d : nombre attendu, 'x' reçu");
}

}  // namespace
}  // namespace tarvolt::bridge
