/*
 * Checks the numeric range rules through tables of cases, where a row pairs an input with the
 * exact French sentence expected and an empty sentence stands for acceptance. The fault functions
 * return an optional text, and value_or("") turns an accepted value into the empty sentence of its
 * row. In the domain tests the yes/no functions are held to the same result, so predicate and
 * message cannot drift apart. The later tables cover pairs of bounds, the text of an open bound
 * and settings that may not be numbers at all. Texts are compared whole, so a change of wording,
 * accent or number layout fails here.
 */
#include "core/domain.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/value.hpp"

namespace tarvolt::core {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// NaN compares unequal even to itself, so rows that use it are judged by the resulting text, not
// by value.
const double nan = std::nan("");

// Finiteness is reported ahead of the bounds: -inf in NonNegative reads "valeur non finie (-inf)",
// not the sentence about the sign. Fraction takes both 0 and 1, while Efficiency takes 1 but
// refuses 0. There is no tolerance around zero: 5e-324, the smallest positive double, is already
// Positive.
TEST(Domain, EachDomainTakesItsBoundsAndRefusesTheRestInOneWording) {
    struct Case {
        double x;
        Domain domain;
        const char* fault;  // empty: inside the domain
    };
    // The refused number is shown in its round-trip layout: 2.0 keeps its ".0" and -1e-9 reads
    // -1e-09.
    const Case cases[] = {
        {-1e300, Domain::Finite, ""},
        {nan, Domain::Finite, "valeur non finie (nan)"},
        {-inf, Domain::NonNegative, "valeur non finie (-inf)"},
        {inf, Domain::Positive, "valeur non finie (inf)"},
        {5e-324, Domain::Positive, ""},
        {0.0, Domain::Positive, "valeur 0.0 refusée : elle doit être strictement positive"},
        {-3.0, Domain::Positive, "valeur -3.0 refusée : elle doit être strictement positive"},
        {0.0, Domain::NonNegative, ""},
        {-0.0, Domain::NonNegative, ""},
        {-0.5, Domain::NonNegative, "valeur -0.5 refusée : elle doit être positive ou nulle"},
        {0.0, Domain::Fraction, ""},
        {1.0, Domain::Fraction, ""},
        {2.0, Domain::Fraction, "valeur 2.0 refusée : elle doit être comprise entre 0 et 1"},
        {-1e-9, Domain::Fraction, "valeur -1e-09 refusée : elle doit être comprise entre 0 et 1"},
        {1.0, Domain::Efficiency, ""},
        {0.0, Domain::Efficiency,
         "valeur 0.0 refusée : elle doit être strictement positive et au plus égale à 1"},
        {1.05, Domain::Efficiency,
         "valeur 1.05 refusée : elle doit être strictement positive et au plus égale à 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " / " + std::to_string(static_cast<int>(c.domain)));
        const auto fault = domainFault(c.x, c.domain);
        EXPECT_EQ(inDomain(c.x, c.domain), !fault.has_value());
        EXPECT_EQ(fault.value_or(""), c.fault);
    }
}

// An infinity kept beside a domain passes whatever the domain; the other infinity and NaN keep their refusal, and
// a finite value is judged by the domain alone.
TEST(Domain, AKeptInfinityPassesBesideTheDomainAndOnlyIt) {
    struct Case {
        double x;
        Domain domain;
        Infinity kept;
        const char* fault;  // empty: kept
    };
    // Under Both, -inf passes Positive although it lies below zero, so a kept infinity overrides
    // the bound as well as the finiteness check.
    const Case cases[] = {
        {inf, Domain::NonNegative, Infinity::Plus, ""},
        {-inf, Domain::NonNegative, Infinity::Plus, "valeur non finie (-inf)"},
        {-inf, Domain::Finite, Infinity::Minus, ""},
        {inf, Domain::Finite, Infinity::Minus, "valeur non finie (inf)"},
        {inf, Domain::Positive, Infinity::Both, ""},
        {-inf, Domain::Positive, Infinity::Both, ""},
        {-inf, Domain::Finite, Infinity::None, "valeur non finie (-inf)"},
        {nan, Domain::Finite, Infinity::Both, "valeur non finie (nan)"},
        {1.7976931348623157e308, Domain::Positive, Infinity::Minus, ""},  // the largest double is no infinity
        {-1.7976931348623157e308, Domain::NonNegative, Infinity::Minus,
         "valeur -1.7976931348623157e+308 refusée : elle doit être positive ou nulle"},
        {-1.0, Domain::NonNegative, Infinity::Plus, "valeur -1.0 refusée : elle doit être positive ou nulle"},
        {0.0, Domain::Positive, Infinity::Both, "valeur 0.0 refusée : elle doit être strictement positive"},
        {0.5, Domain::Fraction, Infinity::Both, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " / " + std::to_string(static_cast<int>(c.kept)));
        const auto fault = domainFault(c.x, c.domain, c.kept);
        EXPECT_EQ(inDomain(c.x, c.domain, c.kept), !fault.has_value());
        // Acceptance alone is not enough here: 0.5 in Fraction has no fault, yet it is not an
        // infinity, so keptInfinity must be false.
        EXPECT_EQ(keptInfinity(c.x, c.kept), std::isinf(c.x) && !fault.has_value());
        EXPECT_EQ(fault.value_or(""), c.fault);
    }
}

// Only low strictly above high is a fault, again without tolerance: 1e-300 over 0.0 is refused,
// 0.2 over 0.2 is not. The last argument is the name the message gives to the opposite end,
// followed by that end's value, as in "haut (0.2)".
TEST(Domain, ABandWhoseEndsCrossIsRefusedNamingItsUpperEnd) {
    struct Case {
        double low;
        double high;
        const char* fault;  // empty: the band holds a value
    };
    const Case cases[] = {
        {0.5, 0.2, "valeur 0.5 refusée : elle doit être au plus égale à haut (0.2)"},
        {0.2, 0.2, ""},  // a band of one value
        {-0.0, 0.0, ""},
        {1e-300, 0.0, "valeur 1e-300 refusée : elle doit être au plus égale à haut (0.0)"},
        {-inf, inf, ""},
        {inf, -inf, "valeur inf refusée : elle doit être au plus égale à haut (-inf)"},
        {nan, 1.0, ""},  // no crossing: the end's own domain refuses NaN
        {1.0, nan, ""},
    };
    for (const Case& c : cases) {
        // std::to_string writes six decimals, so the 1e-300 row shows as 0.000000 in a failure
        // trace.
        SCOPED_TRACE(std::to_string(c.low) + " > " + std::to_string(c.high));
        EXPECT_EQ(bandFault(c.low, c.high, "haut").value_or(""), c.fault);
    }
    // Told from the upper end, where the lower one stands at its default: the same crossings, the upper value refused.
    EXPECT_EQ(bandFaultOfHigh(0.5, 0.2, "bas").value_or(""),
              "valeur 0.2 refusée : elle doit être au moins égale à bas (0.5)");
    // Comparing with nullopt is stricter than value_or(""), which cannot tell a missing fault from
    // an empty one.
    EXPECT_EQ(bandFaultOfHigh(0.2, 0.2, "bas"), std::nullopt);
    EXPECT_EQ(bandFaultOfHigh(nan, 1.0, "bas"), std::nullopt);
}

// An infinity reads "sans limite" only if noLimit covers its sign: inf with Minus stays "inf". A
// finite end ignores noLimit and is written with the given count of decimals, so 0.3 with 2 gives
// "0.30".
TEST(Domain, AnEndWithoutLimitReadsSansLimite) {
    struct Case {
        double end;
        Infinity noLimit;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {-inf, Infinity::Minus, 2, "sans limite"}, {inf, Infinity::Plus, 3, "sans limite"},
        {inf, Infinity::Both, 0, "sans limite"},   {-inf, Infinity::Both, 0, "sans limite"},
        {inf, Infinity::Minus, 2, "inf"},          {-inf, Infinity::None, 2, "-inf"},
        {0.3, Infinity::Plus, 2, "0.30"},          {-0.25, Infinity::Minus, 3, "-0.250"},
        {-0.0, Infinity::Minus, 2, "-0.00"},  // the sign as written: a caller that shows 0 alike adds 0.0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(limitText(c.end, c.noLimit, c.decimals), c.text);
    }
}

// Only readability as a number is judged, not range, so NaN and " -inf " pass. Blank text counts
// as nothing written, but an empty list is still refused.
TEST(Domain, ANumberSettingRefusesWordsListsAndComplexNumbersInOneWording) {
    struct Case {
        Value value;
        const char* fault;  // empty: read as a number or as nothing written
    };
    // A text is quoted in the message with single quotes, or with double quotes when it holds an
    // apostrophe, as "l'usine" does.
    const Case cases[] = {
        {Value(1.5), ""},
        {Value(nan), ""},  // a number: its domain judges it
        {Value(true), ""},
        {Value(std::int64_t{3}), ""},
        {Value(), ""},
        {Value(""), ""},
        {Value("  "), ""},
        {Value(" -inf "), ""},
        {Value("1,5"), "nombre attendu, reçu '1,5'"},
        {Value("l'usine"), "nombre attendu, reçu \"l'usine\""},
        {Value(Value::List{Value(1.0), Value(2.0)}), "nombre attendu, reçu [1.0, 2.0]"},
        {Value(Value::List{}), "nombre attendu, reçu []"},
        {Value(std::complex<double>(1.0, 2.0)), "nombre attendu, reçu (1+2j)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(valueRepr(c.value));
        EXPECT_EQ(notNumberFault(c.value).value_or(""), c.fault);
    }
}

}  // namespace
}  // namespace tarvolt::core
