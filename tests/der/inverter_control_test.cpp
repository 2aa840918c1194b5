/*
 * Checks on hand-worked numbers how a regulation curve is read and how an inverter's settings and
 * voltage become an active and reactive power. The curve test covers interp_curve alone; the
 * set-point table then drives der_setpoint through the modes, where the same kind of curve meets
 * the kVA limit. Units come from one helper, so a row states only what matters to it. The last
 * test checks that computing a set-point leaves the unit as it was.
 */
#include "der/inverter_control.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace tarvolt::der {
namespace {

// Goes through DER::create, as the feeder tests do. An omitted p_rated stays empty, and volt-watt
// then scales on 100 kW in the rows below, where s_kva and p_kw are both 100.
DER unit(double s_kva, double p_kw, InverterControl control, std::optional<double> p_rated = std::nullopt) {
    return DER::create({.bus = "B", .s_kva = s_kva, .p_kw = p_kw, .control = std::move(control), .p_rated = p_rated});
}

TEST(InverterControl, CurveIsHeldFlatBeyondItsEnds) {
    // Flat at 0 between 0.98 and 1.02 pu. At 0.95, halfway from 0.92 to 0.98, the result is half
    // of 0.44, so 0.22.
    const Curve vv{{0.92, 0.44}, {0.98, 0.0}, {1.02, 0.0}, {1.08, -0.44}};
    struct Case {
        double v;
        double q;
    };
    for (const Case& c : {Case{0.5, 0.44}, Case{0.92, 0.44}, Case{0.95, 0.22}, Case{1.0, 0.0}, Case{1.05, -0.22},
                          Case{1.08, -0.44}, Case{2.0, -0.44}}) {
        SCOPED_TRACE(c.v);
        // Linear pieces between round numbers: rounding only.
        EXPECT_NEAR(interp_curve(c.v, vv), c.q, 1e-12);
    }
    // A single point has no slope to interpolate, so its value holds at any voltage and can be
    // compared exactly.
    EXPECT_EQ(interp_curve(0.0, Curve{{1.0, 0.3}}), 0.3);
    // NaN compares unequal to everything, itself included, hence isnan instead of an equality
    // check.
    EXPECT_TRUE(std::isnan(interp_curve(std::numeric_limits<double>::quiet_NaN(), vv)));
    try {
        (void)interp_curve(1.0, Curve{});
        ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "courbe de régulation vide : au moins un point (tension, valeur) requis");
    }
}

TEST(InverterControl, SetPointsOfEveryMode) {
    // Reactive power per kW at power factor 0.9, about 0.484.
    const double tan09 = std::tan(std::acos(0.9));
    struct Case {
        std::string what;
        DER d;
        double v;
        double p;
        double q;
    };
    // Positive q is supplied, negative absorbed. The rating bounds P and Q together: 80 kW on 100
    // kVA leaves sqrt(100² - 80²) = 60 kvar, so a request for 90 is cut to 60. Volt-watt at 1.08
    // pu allows 0.6 of the rated power: 60 kW, or 30 kW when p_rated is 50. The charging store
    // goes from -150 to -100 because of its rating, not the curve. A zero or negative rating
    // yields no power at all.
    const Case cases[] = {
        {"defaults: unity power factor", unit(10.0, 8.0, {}), 1.0, 8.0, 0.0},
        {"pf 0.9 supplying, room left", unit(200.0, 100.0, {.pf = 0.9, .absorb = false}), 1.0, 100.0, 100.0 * tan09},
        {"pf 0.9 absorbing", unit(200.0, 100.0, {.pf = 0.9, .absorb = true}), 1.0, 100.0, -100.0 * tan09},
        {"pf 0.9 at full rating, P first", unit(100.0, 100.0, {.pf = 0.9, .absorb = false}), 1.0, 100.0, 0.0},
        {"pf 0.9 at full rating, Q first", unit(100.0, 100.0, {.pf = 0.9, .absorb = false, .priority = "Q"}), 1.0,
         std::sqrt(100.0 * 100.0 - 100.0 * tan09 * 100.0 * tan09), 100.0 * tan09},
        {"pf above 1 is clipped", unit(200.0, 100.0, {.pf = 1.5, .absorb = false}), 1.0, 100.0, 0.0},
        {"pf 0 fills the circle", unit(200.0, 100.0, {.pf = 0.0, .absorb = false}), 1.0, 100.0,
         std::sqrt(200.0 * 200.0 - 100.0 * 100.0)},
        {"pf 0 without power", unit(200.0, 0.0, {.pf = 0.0, .absorb = false}), 1.0, 0.0, 0.0},
        {"fixed q", unit(100.0, 50.0, {.mode = "q", .q_kvar = -30.0}), 1.0, 50.0, -30.0},
        {"fixed q beyond the circle", unit(100.0, 80.0, {.mode = "q", .q_kvar = 90.0}), 1.0, 80.0, 60.0},
        {"volt-watt at 1.08", unit(100.0, 100.0, {.mode = "volt_watt"}), 1.08, 60.0, 0.0},
        {"volt-watt at 1.12", unit(100.0, 100.0, {.mode = "volt_watt"}), 1.12, 20.0, 0.0},
        {"volt-watt at 1.00", unit(100.0, 100.0, {.mode = "volt_watt"}), 1.00, 100.0, 0.0},
        {"volt-watt floor", unit(100.0, 100.0, {.mode = "volt_watt", .p_min_pu = 0.5}), 1.12, 50.0, 0.0},
        {"volt-watt on p_rated", unit(100.0, 100.0, {.mode = "volt_watt"}, 50.0), 1.08, 30.0, 0.0},
        {"charging store is not limited", unit(100.0, -150.0, {.mode = "vv_vw"}), 1.12, -100.0, 0.0},
        {"volt-var dead band", unit(100.0, 50.0, {.mode = "volt_var"}), 1.0, 50.0, 0.0},
        {"volt-var at 0.95", unit(100.0, 50.0, {.mode = "volt_var"}), 0.95, 50.0, 22.0},
        {"volt-var below 0.92", unit(100.0, 50.0, {.mode = "volt_var"}), 0.85, 50.0, 44.0},
        {"volt-var above 1.08", unit(100.0, 50.0, {.mode = "volt_var"}), 1.2, 50.0, -44.0},
        {"volt-var at full power, P first", unit(100.0, 100.0, {.mode = "volt_var"}), 0.85, 100.0, 0.0},
        {"unknown mode gives no reactive power", unit(100.0, 50.0, {.mode = "droop"}), 0.85, 50.0, 0.0},
        {"zero rating, P first", unit(0.0, 50.0, {.mode = "volt_var"}), 0.85, 0.0, 0.0},
        {"zero rating, Q first", unit(0.0, 50.0, {.mode = "q", .q_kvar = 5.0, .priority = "Q"}), 1.0, 0.0, 0.0},
        {"negative rating", unit(-10.0, 50.0, {}), 1.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SetPoint sp = der_setpoint(c.d, c.v);
        // Products and square roots of round numbers: rounding only.
        EXPECT_NEAR(sp.p, c.p, 1e-9);
        EXPECT_NEAR(sp.q, c.q, 1e-9);
    }
    // Ties the table's own formulas to plain numbers, so that an error in tan09 can't slip into
    // both the expectation and the reading of it.
    EXPECT_NEAR(100.0 * tan09, 48.43, 0.005);
    EXPECT_NEAR(std::sqrt(100.0 * 100.0 - 100.0 * tan09 * 100.0 * tan09), 87.49, 0.005);
}

TEST(InverterControl, SetPointDoesNotChangeTheDer) {
    const DER d = unit(100.0, 100.0, {.mode = "vv_vw"});
    // A copy taken before the call: a set-point written back into the unit would show as a
    // different p_kw or mode.
    const DER before = d;
    (void)der_setpoint(d, 1.1);
    EXPECT_EQ(d.p_kw, before.p_kw);
    EXPECT_EQ(d.control.mode, before.control.mode);
}

}  // namespace
}  // namespace tarvolt::der
