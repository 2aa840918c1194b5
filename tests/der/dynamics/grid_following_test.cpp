/*
 * Checks a GridFollowing device on its own, without a network or simulator, against hand-worked
 * numbers. init turns a terminal voltage and power into eight states plus stored set-points; refs
 * turns set-points and measured states into current references, and deriv moves the current states
 * toward those. current rotates the states onto the network axes, and outputs reports them on the
 * device rating. The hand-written arrays depend on the state order, with the angle first and the
 * battery's charge and v1 last.
 */
#include "der/dynamics/grid_following.hpp"

#include <array>
#include <cmath>
#include <complex>
#include <numbers>

#include <gtest/gtest.h>

namespace tarvolt::der::dynamics {
namespace {

using namespace std::complex_literals;

TEST(GridFollowing, InitialisationFromTheLoadFlow) {
    struct Case { double sr; std::complex<double> v; std::complex<double> s; std::vector<double> x; double pref; };
    // Power is divided by sr, then by the voltage magnitude. In the second case 0.76/2 gives pref
    // 0.38, and 0.38/0.95 gives 0.4 in x[4]; the voltage angle 0.2 becomes x[0]. Positive reactive
    // power gives a negative x[5], as in the first case.
    const Case cases[] = {
        {1.0, 1.0, {0.5, 0.1}, {0.0, 0.0, 1.0, 1.0, 0.5, -0.1, 0.0, 0.0}, 0.5},
        {2.0, std::polar(0.95, 0.2), 0.38 * 2.0, {0.2, 0.0, 1.0, 0.95, 0.4, 0.0, 0.0, 0.0}, 0.38},
        {0.02, 1.0, 0.01, {0.0, 0.0, 1.0, 1.0, 0.5, 0.0, 0.0, 0.0}, 0.5},  // 2 MVA on a 100 MVA base
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sr);
        GridFollowing gfl(0, 2.0);
        gfl.sr = c.sr;
        const std::vector<double> x = gfl.init(c.v, c.s);
        ASSERT_EQ(x.size(), 8u);
        for (std::size_t k = 0; k < 8; ++k) EXPECT_NEAR(x[k], c.x[k], 1e-15);
        EXPECT_NEAR(gfl.pref, c.pref, 1e-15);
        EXPECT_EQ(gfl.vref, std::abs(c.v));
        // A second-order loop at 15 Hz, damping 0.707, on a 50 Hz axis.
        EXPECT_NEAR(gfl.kp, 0.4242, 1e-4);
        EXPECT_NEAR(gfl.ki, 28.274, 1e-3);
    }
    // With a battery, x[6] starts from the pack's own charge; without one it starts at 0, as in
    // the cases above.
    GridFollowing stored(0, 0.1, {.battery = circuits::Battery({.soc = 0.8})});
    EXPECT_EQ(stored.init(1.0, 0.0)[6], 0.8);
    EXPECT_EQ(stored.pf_type, PfType::PQ);
}

TEST(GridFollowing, CurrentOnThePllAxes) {
    GridFollowing gfl(0, 1.0);
    gfl.sr = 0.5;
    // An angle of π/2 turns a unit active current into j, and sr 0.5 scales it to 0.5j.
    const std::array<double, 8> active = {std::numbers::pi / 2, 0.0, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0};
    EXPECT_NEAR(std::abs(gfl.current(active, 0.0) - 0.5i), 0.0, 1e-15);
    const std::array<double, 8> reactive = {0.0, 0.0, 1.0, 1.0, 0.0, -1.0, 0.0, 0.0};
    const std::complex<double> i = gfl.current(reactive, 0.0);
    EXPECT_NEAR(std::abs(i + 0.5i), 0.0, 1e-15);
    // At V = 1 it supplies 0.5 network pu of reactive power: 1 pu of its rating.
    const Outputs out = gfl.outputs(reactive, 1.0, i, 0.0, false);
    // The order of the keys matters as well as their names, because the checks below read values
    // by position.
    const std::vector<std::string_view> keys = {"P", "Q", "I", "f", "vm", "id", "iq", "soc"};
    ASSERT_EQ(out.size(), keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(out[k].first, keys[k]);
    EXPECT_NEAR(out[1].second, 1.0, 1e-15);
    EXPECT_EQ(out[3].second, 1.0);
    EXPECT_EQ(out[6].second, -1.0);
}

struct RefCase {
    const char* label;
    GridFollowingSettings settings;
    double pref, qref;
    double wf, vm;
    // Supplying reactive power means a negative iq, so a positive qref yields a negative
    // reference.
    double id, iq;  // expected references
};

TEST(GridFollowing, CurrentReferences) {
    // The expected values also fix the order of the rules. Blocking comes before ride-through, and
    // the upper power bound is applied last, so it wins over an empty window. At 0.5 pu the
    // ride-through asks for 2·(0.9 − 0.5) = 0.8 of reactive current first, and active current gets
    // what is left of the 1.1 limit. The divisor floor shows in 0.01/0.05 = 0.2.
    const RefCase cases[] = {
        {"inside the dead band", {.R = 0.05}, 0.5, 0.0, 1.0004, 1.0, 0.5, 0.0},
        // P* = 0.5 − (0.012 − 0.0004)/0.05
        {"droop beyond the dead band", {.R = 0.05}, 0.5, 0.0, 1.012, 1.0, 0.268, 0.0},
        {"droop below nominal", {.R = 0.05}, 0.5, 0.0, 0.996, 1.0, 0.5 + 0.0036 / 0.05, 0.0},
        {"no droop without R", {}, 0.5, 0.0, 1.012, 1.0, 0.5, 0.0},
        {"no droop with R zero", {.R = 0.0}, 0.5, 0.0, 1.012, 1.0, 0.5, 0.0},
        {"available power caps", {.p_avail = 0.3}, 0.5, 0.0, 1.0, 1.0, 0.3, 0.0},
        {"empty window gives pmax", {.p_avail = -1.05}, 0.5, 0.0, 1.0, 1.0, -1.05, 0.0},
        {"Q(V) droop", {.kv = 2.0}, 0.0, 0.1, 1.0, 0.95, 0.0, -(0.1 + 2.0 * 0.05) / 0.95},
        {"divisor floor", {.lvrt = false}, 0.01, 0.0, 1.0, 0.03, 0.2, 0.0},
        // The boost uses the measured 0.03, not the floor: 0.5·(0.9 − 0.03).
        {"boost at the floor", {.k_lvrt = 0.5}, 0.0, 0.0, 1.0, 0.03, 0.0, -0.435},
        {"at v_lvrt: no ride-through", {}, 0.45, 0.0, 1.0, 0.9, 0.5, 0.0},
        // iq = −0.8 and id limited to sqrt(1.21 − 0.64).
        {"ride-through, reactive priority", {}, 0.5, 0.0, 1.0, 0.5, std::sqrt(0.57), -0.8},
        {"boost beyond imax", {}, 0.3, 0.0, 1.0, 0.3, 0.0, -1.1},
        // id 1.0 kept, iq limited to sqrt(1.21 − 1).
        {"current limit, active priority", {}, 1.0, 0.6, 1.0, 1.0, 1.0, -std::sqrt(0.21)},
        {"magnitude exactly imax", {.imax = 5.0, .pmax = 5.0}, 3.0, 4.0, 1.0, 1.0, 3.0, -4.0},
        {"at v_block: no blocking", {.lvrt = false, .v_block = 0.2}, 0.1, 0.0, 1.0, 0.2, 0.5, 0.0},
        {"blocking before ride-through", {.v_block = 0.2}, 0.1, 0.0, 1.0, 0.1, 0.0, 0.0},
        {"battery window", {.battery = circuits::Battery({.capacity_kwh = 2000.0, .p_max_kw = 50.0})}, 0.9, 0.0,
         1.0, 1.0, 0.5, 0.0},
    };
    for (const RefCase& c : cases) {
        SCOPED_TRACE(c.label);
        GridFollowing gfl(0, 0.1, c.settings);
        // The set-points are written directly instead of through init, so the power and voltage
        // references can differ from the measured state. With vref at 1, a measured 0.95 leaves a
        // 0.05 error for the Q(V) droop.
        gfl.pref = c.pref;
        gfl.qref = c.qref;
        gfl.vref = 1.0;
        // A charge of 0.5 keeps the battery row away from its charge bounds, so its 50 kW
        // converter limit decides: 0.5 pu on 100 kVA.
        const std::array<double, 8> x = {0.0, 0.0, c.wf, c.vm, 0.0, 0.0, 0.5, 0.0};
        const CurrentRefs r = gfl.refs(x, 0.0);
        EXPECT_NEAR(r.id, c.id, 1e-12);  // a handful of rounded operations on numbers of order 1
        EXPECT_NEAR(r.iq, c.iq, 1e-12);
    }
}

TEST(GridFollowing, Dynamics) {
    GridFollowing gfl(0, 1.0);
    (void)gfl.init(1.0, 0.5);
    // The PLL 0.1 rad behind V, the current off its reference, the voltage measurement lagging.
    const std::array<double, 8> x = {-0.1, 0.002, 1.0, 0.98, 0.3, 0.0, 0.0, 0.0};
    std::array<double, 8> dx{};
    gfl.deriv(x, 1.0, 0.0, 0.0, dx);
    // V lies at angle 0 and the PLL at −0.1, so the voltage component across its axis is sin(0.1),
    // positive, and speeds the PLL up to catch up.
    const double vq = std::sin(0.1);
    const double dw = gfl.kp * vq + 0.002;
    EXPECT_NEAR(dx[0], gfl.wb * dw, 1e-12);
    EXPECT_NEAR(dx[1], gfl.ki * vq, 1e-12);
    // The frequency filter starts at 1.0, so its error is the whole deviation dw.
    EXPECT_NEAR(dx[2], dw / 0.05, 1e-12);
    EXPECT_NEAR(dx[3], 0.02 / 0.01, 1e-12);
    // The reference divides by the measured 0.98, not the actual voltage 1: 0.5/0.98 ≈ 0.510,
    // hence a rate of about 21 per second.
    EXPECT_NEAR(dx[4], (0.5 / 0.98 - 0.3) / 0.01, 1e-10);
    EXPECT_EQ(dx[6], 0.0);
    EXPECT_EQ(dx[7], 0.0);
}

TEST(GridFollowing, BatteryRelaxesAtZeroPower) {
    // At zero delivered power the pack carries no current: soc stands and v1 relaxes with R1·C1 = 30 s.
    GridFollowing gfl(0, 0.1, {.battery = circuits::Battery()});
    (void)gfl.init(1.0, 0.0);
    // The state is written by hand because v1 must start away from rest: from 10, the expected
    // rate is −10/30 ≈ −0.333 per second.
    const std::array<double, 8> x = {0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.5, 10.0};
    std::array<double, 8> dx{};
    gfl.deriv(x, 1.0, 0.0, 0.0, dx);
    EXPECT_EQ(dx[6], 0.0);
    EXPECT_NEAR(dx[7], -10.0 / 30.0, 1e-12);
}

}  // namespace
}  // namespace tarvolt::der::dynamics
