/*
 * Checks the conversions between JSON and C++ values that the record readers and study results
 * rest on: complex numbers in their several spellings, records read through a field table, and
 * reals written back out. Each kind of bad input has its own exception type, and the tests pin
 * that type because callers show it in their messages.
 */
#include "der/api/json_values.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/json_text.hpp"

namespace tarvolt::der::api {
namespace {

TEST(ComplexValue, AcceptedForms) {
    struct Case {
        std::string_view json;
        std::complex<double> value;
    };
    // A list gives its first two elements and ignores the rest; a lone element has no imaginary
    // part. Text may have outer spaces and parentheses. In 1e-3-2.5e+1j the signs after e belong
    // to the exponents, so the split falls at the second minus: 0.001 and -25.
    for (const Case& k : {Case{"[3]", {3.0, 0.0}}, Case{"[1, 2, 9]", {1.0, 2.0}}, Case{"2.5", {2.5, 0.0}},
                          Case{"7", {7.0, 0.0}}, Case{"\"0.1+0.4j\"", {0.1, 0.4}}, Case{"\"(2j)\"", {0.0, 2.0}},
                          Case{"\" 3 \"", {3.0, 0.0}}, Case{"\"1e-3-2.5e+1j\"", {1e-3, -25.0}},
                          Case{"\"-j\"", {0.0, -1.0}}, Case{"\" (1-1j) \"", {1.0, -1.0}}}) {
        SCOPED_TRACE(k.json);
        EXPECT_EQ(c(read_json(k.json)), k.value);
    }
}

TEST(ComplexValue, RefusedForms) {
    EXPECT_THROW((void)c(read_json("[]")), core::IndexError);
    EXPECT_THROW((void)c(read_json("null")), core::TypeError);
    EXPECT_THROW((void)c(read_json("{}")), core::TypeError);
    // Refused in turn: spaces around the inner sign, no number, empty text, a second term without
    // j, and j ahead of its digits.
    for (const std::string_view text : {"\"1 + 2j\"", "\"abc\"", "\"\"", "\"1+2\"", "\"j1\""}) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)c(read_json(text)), core::ValueError);
    }
}

// The member initialisers are the defaults a record keeps for keys it omits.
struct Sample {
    double x = 0.0;
    std::optional<double> y{};
    int n = 1;
    bool flag = false;
    std::string name{};
};

// Each row gives the JSON key, whether it is mandatory, and a reader bound to the member it fills.
// Only x is mandatory, so the cases below can leave out the others.
const Field<Sample> SAMPLE_FIELDS[] = {
    {"x", true, real_field(&Sample::x)},     {"y", false, optional_real_field(&Sample::y)},
    {"n", false, int_field(&Sample::n)},     {"flag", false, bool_field(&Sample::flag)},
    {"name", false, text_field(&Sample::name)},
};

TEST(FieldTable, ReadsKnownFieldsAndRefusesOthers) {
    const Sample s = read_record<Sample>("Sample", read_json(R"({"x": 2, "y": null, "n": 4.0, "name": "g"})"),
                                         SAMPLE_FIELDS);
    EXPECT_EQ(s.x, 2.0);
    // A null is accepted for an optional real and leaves it empty.
    EXPECT_FALSE(s.y);
    // An integer field takes 4.0 because it has no fractional part; 2.5 is refused further down
    // with a ValueError rather than truncated.
    EXPECT_EQ(s.n, 4);
    EXPECT_EQ(s.name, "g");
    struct Case {
        std::string_view json;
        std::string_view message;
    };
    for (const Case& k : {Case{R"({"x": 1, "z": 2})", "Sample : paramètre inconnu 'z'"},
                          Case{R"({"y": 1})", "Sample : paramètre obligatoire manquant 'x'"},
                          Case{R"({"x": "a"})", "Sample.x : un nombre est attendu, un texte est donné"},
                          Case{R"({"x": 1, "name": 3})", "Sample.name : un texte est attendu, un nombre est donné"}}) {
        SCOPED_TRACE(k.json);
        try {
            (void)read_record<Sample>("Sample", read_json(k.json), SAMPLE_FIELDS);
            ADD_FAILURE() << "accepted";
        } catch (const core::TypeError& e) {
            EXPECT_EQ(std::string_view(e.what()), k.message);
        }
    }
    // A value that is not an object fails as a whole, with a different type from the field errors
    // above.
    EXPECT_THROW((void)read_record<Sample>("Sample", read_json("[]"), SAMPLE_FIELDS), core::AttributeError);
    EXPECT_THROW((void)read_record<Sample>("Sample", read_json(R"({"x": 1, "n": 2.5})"), SAMPLE_FIELDS),
                 core::ValueError);
}

TEST(ResultValues, NonFiniteRealsBecomeNullButNotInsideComplexPairs) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(real_json(nan).is_null());
    EXPECT_TRUE(real_json(-std::numeric_limits<double>::infinity()).is_null());
    EXPECT_EQ(json_text(real_json(100.0)), "100.0");
    EXPECT_EQ(json_text(complex_json({1.0, 2.0})), "[1.0, 2.0]");
    // Inside a pair the NaN is kept, so the text holds a NaN token that strict JSON parsers
    // reject; a list of reals turns the same value into null.
    EXPECT_EQ(json_text(complex_json({nan, 1.0})), "[NaN, 1.0]");
    const std::vector<double> xs{1.0, nan};
    EXPECT_EQ(json_text(reals_json(xs)), "[1.0, null]");
    // Values quoted in messages follow Python's spelling, not JSON's: None, True and single
    // quotes.
    EXPECT_EQ(quoted(read_json("null")), "None");
    EXPECT_EQ(quoted(read_json("\"xyz\"")), "'xyz'");
    EXPECT_EQ(quoted(read_json("true")), "True");
}

}  // namespace
}  // namespace tarvolt::der::api
