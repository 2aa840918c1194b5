#include "core/domain.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/value.hpp"

namespace tarvolt::core {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::nan("");

TEST(Domain, EachDomainTakesItsBoundsAndRefusesTheRestInOneWording) {
    struct Case {
        double x;
        Domain domain;
        const char* fault;  // empty: inside the domain
    };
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

TEST(Domain, ANumberSettingRefusesWordsListsAndComplexNumbersInOneWording) {
    struct Case {
        Value value;
        const char* fault;  // empty: read as a number or as nothing written
    };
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
