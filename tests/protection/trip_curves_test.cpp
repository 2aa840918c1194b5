#include "protection/trip_curves.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace tarvolt::protection {
namespace {

using core::Value;

TEST(TripCurves, RotationOperator) {
    // a³ = 1 and 1 + a + a² = 0: the phase-sequence identities; 1e-15 is a few ulps of the unit circle.
    EXPECT_NEAR(A.real(), -0.5, 1e-15);
    EXPECT_NEAR(A.imag(), std::sqrt(3.0) / 2, 1e-15);
    EXPECT_NEAR(std::abs(A * A * A - 1.0), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(1.0 + A + A * A), 0.0, 1e-15);
}

TEST(TripCurves, CurveTimesAtTwiceThePickup) {
    struct Case {
        std::string curve;
        double expected;
    };
    // Hand values: SI 0.014/(2^0.02 − 1), VI 1.35/1, EI 8/3, LTI 12/1, MI 0.1·(0.0515/(2^0.02 − 1) + 0.114),
    // IVI 0.1·(19.61/3 + 0.491), DT the time multiplier itself.
    for (const Case& c : {Case{"SI", 1.0029027020046872}, Case{"VI", 1.35}, Case{"EI", 2.6666666666666665},
                          Case{"LTI", 12.0}, Case{"MI", 0.3803249225231527}, Case{"IVI", 0.7027666666666667},
                          Case{"DT", 0.1}, Case{"si", 1.0029027020046872}, Case{"Vi", 1.35},
                          // A name in neither table, the empty one included, is the standard inverse curve.
                          Case{"XYZ", 1.0029027020046872}, Case{"", 1.0029027020046872}}) {
        SCOPED_TRACE(c.curve);
        EXPECT_EQ(curve_time(Value(c.curve), 2.0, 0.1), c.expected);
    }
    // 0.1·(28.2/3 + 0.1217) = 0.952167: the extremely inverse IEEE curve to its printed digits.
    EXPECT_NEAR(curve_time(Value("IEI"), 2.0, 0.1), 0.95217, 1e-5);
    // A number as curve name reads by its text ("5.0"): no such curve, so standard inverse.
    EXPECT_EQ(curve_time(Value(5.0), 2.0, 0.1), 1.0029027020046872);
}

TEST(TripCurves, PublishedStandardPoints) {
    // IEC 60255-151 standard inverse at M = 10, TMS 1: 0.14/(10^0.02 − 1), tabulated as 2.97 s.
    const double si = curve_time(Value("SI"), 10.0, 1.0);
    EXPECT_EQ(si, 2.9705986241884155);
    EXPECT_NEAR(si, 2.97, 0.005);  // the table's two decimals
    // IEEE C37.112 very inverse at M = 5, TD 1: 19.61/24 + 0.491.
    EXPECT_EQ(curve_time(Value("IVI"), 5.0, 1.0), 1.3080833333333333);
}

TEST(TripCurves, PickupBoundary) {
    for (const char* name : {"SI", "VI", "EI", "LTI", "MI", "IVI", "IEI", "DT"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(curve_time(Value(name), 1.0, 0.1), INF);
        EXPECT_EQ(curve_time(Value(name), 0.0, 0.1), INF);
    }
    // Within the 1e-9 band the inverse curves do not pick up; the definite stage does (strictly above 1).
    EXPECT_EQ(curve_time(Value("SI"), 1.000000001, 0.1), INF);
    EXPECT_EQ(curve_time(Value("DT"), 1.000000001, 0.1), 0.1);
    // Just beyond the band: 0.14 / (0.02 · 1.5e-9) ≈ 4.67e9 s, finite.
    const double t = curve_time(Value("SI"), 1.0000000015, 1.0);
    EXPECT_TRUE(std::isfinite(t));
    EXPECT_NEAR(t / 4.6667e9, 1.0, 1e-3);  // the first-order estimate of m^α − 1 holds to 1e-4 here
}

TEST(TripCurves, FuseCharacteristic) {
    struct Case {
        double m, t, tolerance;
    };
    // Table points give their own times (300 s to the rounding of the log-log segment); 2.5 lies on the
    // 2–3 segment: 300·1.25^(ln 0.1/ln 1.5) = 84.485 s; beyond 20 the I²t is constant: 0.01·(20/m)².
    for (const Case& c :
         {Case{2.0, 300.0, 1e-12}, Case{2.5, 84.485, 1e-3}, Case{3.0, 30.0, 1e-12}, Case{10.0, 0.1, 1e-15},
          Case{20.0, 0.01, 1e-16}, Case{25.0, 0.0064, 1e-16}, Case{40.0, 0.0025, 1e-16}}) {
        SCOPED_TRACE(c.m);
        EXPECT_NEAR(fuse_time(c.m), c.t, c.tolerance);
    }
    EXPECT_EQ(fuse_time(2.0), 300.00000000000006);
    EXPECT_EQ(fuse_time(1.6), INF);
    EXPECT_EQ(fuse_time(1.0), INF);
    // The characteristic falls strictly all the way: a longer time at a larger current would invert
    // selectivity between fuses.
    double previous = fuse_time(1.61);
    for (double m = 1.7; m < 60.0; m *= 1.05) {
        const double t = fuse_time(m);
        EXPECT_LT(t, previous) << m;
        previous = t;
    }
}

TEST(TripCurves, TripUnitStages) {
    const core::OrderedMap none;
    struct Case {
        double i, t, tolerance;
    };
    // Default unit In 100 A: long time 10·(600/i)² above 105 A, short time 0.1 s from 600 A, instantaneous
    // 0.02 s from 1200 A.
    for (const Case& c : {Case{105.1, 325.91, 0.01}, Case{200.0, 90.0, 1e-12}, Case{599.0, 10.033, 1e-3},
                          Case{600.0, 0.1, 0.0}, Case{1199.0, 0.1, 0.0}, Case{1200.0, 0.02, 0.0}}) {
        SCOPED_TRACE(c.i);
        EXPECT_NEAR(lsi_time(none, c.i), c.t, c.tolerance);
    }
    EXPECT_EQ(lsi_time(none, 105.0), INF);  // not strictly above 1.05·Ir
    EXPECT_EQ(lsi_time(none, 0.0), INF);

    core::OrderedMap off;
    off.set("lsiIi", 0.0);
    off.set("lsiIsd", -1.0);
    EXPECT_EQ(lsi_time(off, 5000.0), 10.0 * std::pow(600.0 / 5000.0, 2.0));  // only the long-time stage is left

    // A negative rating lets a dead switch pass the long-time pickup: it still does not trip.
    core::OrderedMap negative;
    negative.set("lsiIr", -1.0);
    EXPECT_EQ(lsi_time(negative, 0.0), INF);
}

TEST(TripCurves, NumberReader) {
    core::OrderedMap ex;
    ex.set("none", Value());
    ex.set("empty", Value(""));
    ex.set("abc", Value("abc"));
    ex.set("comma", Value("0,5"));
    ex.set("class", Value("5P20"));
    ex.set("list", Value(Value::List{Value(1.0), Value(2.0)}));
    ex.set("complex", Value(std::complex<double>(1.0, 2.0)));
    ex.set("zero", Value(0.0));
    ex.set("int", Value(3));
    ex.set("true", Value(true));
    ex.set("spaced", Value(" 2.5 "));
    ex.set("inf", Value("-inf"));
    for (const char* key : {"missing", "none", "empty", "abc", "comma", "class", "list", "complex"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(f(ex, key, 7.0), 7.0);
    }
    EXPECT_EQ(f(ex, "zero", 7.0), 0.0);  // a zero is a value, not a missing setting
    EXPECT_EQ(f(ex, "int", 7.0), 3.0);
    EXPECT_EQ(f(ex, "true", 7.0), 1.0);
    EXPECT_EQ(f(ex, "spaced", 7.0), 2.5);
    EXPECT_EQ(f(ex, "inf", 7.0), -INF);
    EXPECT_TRUE(std::isnan(f(Value("nan"), 7.0)));
    EXPECT_EQ(f(ex, "missing"), 0.0);
}

TEST(TripCurves, ImpedanceReader) {
    const Complex fallback(9.0, 9.0);
    const Complex z014(0.1, 0.4);
    struct Case {
        std::string label;
        Value value;
        Complex expected;
    };
    for (const Case& c :
         {Case{"bracketed", Value("[0.1, 0.4]"), z014}, Case{"bare", Value("0.1,0.4"), z014},
          Case{"list", Value(Value::List{Value(0.1), Value(0.4)}), z014},
          Case{"three numbers", Value("[0.1, 0.4, 7]"), z014}, Case{"one number", Value("0.1"), fallback},
          Case{"none", Value(), fallback}, Case{"number", Value(0.1), fallback},
          Case{"text piece", Value("[r, 0.4]"), fallback}, Case{"empty second", Value("0.1,"), fallback}}) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(z(c.value, fallback), c.expected);
    }
    EXPECT_EQ(z(Value("x")), Complex{});
}

TEST(TripCurves, AccuracyLimitFactorFromClass) {
    struct Case {
        Value cls;
        double alf;
    };
    for (const Case& c :
         {Case{Value("5P20"), 20.0}, Case{Value("10P10"), 10.0}, Case{Value("5PR20"), 20.0}, Case{Value("5P20R"), 20.0},
          Case{Value("5p30 15VA"), 30.0}, Case{Value(0.5), 20.0}, Case{Value("5P"), 20.0}, Case{Value("5P "), 20.0},
          Case{Value("5Pxx"), 20.0}, Case{Value(), 20.0}, Case{Value(""), 20.0}, Case{Value(false), 20.0}}) {
        SCOPED_TRACE(core::valueText(c.cls));
        EXPECT_EQ(alf_of(c.cls), c.alf);
    }
}

}  // namespace
}  // namespace tarvolt::protection
