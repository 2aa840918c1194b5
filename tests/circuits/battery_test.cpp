/*
 * Pins a battery pack model, made of identical cells in series, to hand-calculated and quoted
 * numbers. A spec is completed into pack values (cell count, Ah, r0, r1, c1), and the voltage,
 * power-limit, current and derivative queries are computed from those and from a state of SOC and
 * RC voltage v1. Power is positive on discharge and negative on charge; the AC side is in kW,
 * while current_for_power takes watts at the DC terminals. simulate moves the state, so a battery
 * carries on from where its previous profile ended, and tests that need a known start build a new
 * one. The expected error texts are compared word for word.
 */
#include "circuits/battery.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace tarvolt::circuits {
namespace {

// Quoted reference values carry six significant digits: a relative half unit of the last one.
void expect_quoted(double got, double quoted) { EXPECT_NEAR(got, quoted, 5e-6 * std::max(1.0, std::abs(quoted))); }

// Passes only when the call throws core::ValueError with exactly this text. Another exception type
// is not caught here and ends the calling test as a failure.
void expect_value_error(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        // Non-fatal, so the remaining checks of the calling test still run.
        ADD_FAILURE() << "no error, expected: " << text;
    } catch (const core::ValueError& e) {
        EXPECT_EQ(e.what(), text);
    }
}

TEST(Battery, CompletionDerivesThePackFromItsCells) {
    const Battery b;
    EXPECT_EQ(b.n_series(), 240);
    // The capacity in Wh over the nominal pack voltage: 240 cells of 3.2 V make 768 V, and 100000
    // / 768 = 130.2083 Ah.
    expect_quoted(b.q_ah(), 100000.0 / 768.0);
    expect_quoted(b.r0(), 0.129024);
    expect_quoted(b.r1(), 0.0774144);
    expect_quoted(b.c1(), 387.5248);
    // The time constant is a cell property: scaling cancels out up to rounding.
    EXPECT_NEAR(b.r1() * b.c1(), 30.0, 1e-12);
    expect_quoted(b.i_max(), 130.2083);

    // The cell count is v_dc_nom / 3.2 unless a positive n_series is given, which wins. 800 V
    // gives 250; 8 V gives 2.5 and ends at 2, not 3; a zero or negative voltage still leaves one
    // cell, and a negative n_series counts as not given.
    struct Case { double v_dc_nom; std::int64_t n_series; std::int64_t cells; };
    for (const Case& c : {Case{800.0, 0, 250}, Case{8.0, 0, 2}, Case{0.0, 0, 1}, Case{-50.0, -3, 1},
                          Case{768.0, 200, 200}}) {
        SCOPED_TRACE(c.v_dc_nom);
        const Battery pack(BatterySpec{.n_series = c.n_series, .v_dc_nom = c.v_dc_nom});
        EXPECT_EQ(pack.n_series(), c.cells);
        EXPECT_NEAR(pack.q_ah(), 100000.0 / (3.2 * static_cast<double>(c.cells)), 1e-9);
    }
    // Fewer cells at the same energy means more Ah per cell, which lowers r0 twice: 100000 / 640 =
    // 156.25 Ah, then 0.00025 · 200 / (156.25 / 280) = 0.0896 Ω.
    const Battery fixed(BatterySpec{.n_series = 200});
    expect_quoted(fixed.q_ah(), 156.25);
    expect_quoted(fixed.r0(), 0.0896);
    expect_quoted(fixed.voc(0.5), 658.0);
}

TEST(Battery, OpenCircuitVoltageInterpolatesTheCellTable) {
    const Battery b;
    struct Case { double soc; double volts; };
    // Pack volts are 240 times the cell value, so 789.6 V is 3.29 V per cell. An SOC outside 0 to
    // 1 takes the end value of the table instead of extrapolating: -0.4 reads like 0.0 and 7.0
    // like 1.0.
    for (const Case& c : {Case{0.5, 789.6}, Case{0.1, 768.0}, Case{0.03, 715.2}, Case{0.97, 835.2}, Case{0.0, 672.0},
                          Case{-0.4, 672.0}, Case{1.0, 864.0}, Case{7.0, 864.0}}) {
        SCOPED_TRACE(c.soc);
        expect_quoted(b.voc(c.soc), c.volts);
    }
    // Without an argument the battery's own SOC is used, which starts at 0.5.
    EXPECT_EQ(b.voc(), b.voc(0.5));
}

TEST(Battery, ANewTableChangesTheVoltage) {
    Battery b;
    const double before = b.voc(0.5);
    // Replaces the table only; the pack keeps its 240 cells. Halfway between 3.0 and 3.4 V is 3.2
    // V per cell, so 768 V against 789.6 V before.
    b.set_ocv({{0.0, 3.0}, {1.0, 3.4}});
    expect_quoted(b.voc(0.5), 240 * 3.2);
    EXPECT_NE(b.voc(0.5), before);
    b.set_ocv({{0.0, 3.0, 99.0}, {1.0, 3.4}});  // values past the pair are ignored
    expect_quoted(b.voc(0.25), 240 * 3.1);
}

TEST(Battery, PowerLimits) {
    // A p_max_kw of 1000 lifts the rating out of the way so that another limit binds, and an SOC
    // window of -1 to 1.5 does the same for the SOC cut-offs, which would otherwise zero one side
    // at SOC 0 or 1.
    struct Case {
        std::string name;
        BatterySpec spec;
        std::optional<double> soc;
        std::optional<double> v1;
        double charge;
        double discharge;
    };
    // Where no reference is quoted (the charge side at the bottom cell voltage) the value is the hand calculation
    // (e + r0 imax) imax / 1000 / 0.97 at imax = 130.2083 A.
    const std::vector<Case> cases{
        {"default state, both sides at the rating", {}, {}, {}, -50.0, 50.0},
        {"current limit", {.p_max_kw = 1000.0}, 0.5, 0.0, -108.2474, 97.60625},
        {"at the lowest SOC", {}, 0.1, {}, -50.0, 0.0},
        {"at the highest SOC", {}, 0.95, {}, 0.0, 50.0},
        {"below the lowest SOC", {}, 0.02, {}, -50.0, 0.0},
        {"top cell voltage", {.p_max_kw = 1000.0, .soc_min = -1.0, .soc_max = 1.5}, 1.0, 0.0, -83.993, 107.003},
        {"bottom cell voltage", {.p_max_kw = 1000.0, .soc_min = -1.0, .soc_max = 1.5}, 0.0, 60.0, -84.4072, 54.129},
        {"below the bottom cell voltage", {.p_max_kw = 1000.0, .soc_min = -1.0, .soc_max = 1.5}, 0.0, 80.0,
         -81.7225, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Battery b(c.spec);
        // The discharge side of the bottom cell voltage case: 672 - 60 = 612 V behind r0 may fall
        // to 600 V, so i = 12 / 0.129024 = 93.006 A and 600 · 93.006 · 0.97 / 1000 = 54.129 kW.
        // With v1 = 80 the voltage is already 592 V, below 600 V at no current, so no discharge is
        // left.
        const PowerLimits limits = b.power_limits_kw(c.soc, c.v1);
        // Quoted to five significant digits in the cell-voltage cases.
        EXPECT_NEAR(limits.charge_kw, c.charge, 5e-3);
        EXPECT_NEAR(limits.discharge_kw, c.discharge, 5e-3);
    }
    // Hand calculation of the top cell voltage case: the charge current stops at (876 - 864)/r0.
    const Battery top(BatterySpec{.p_max_kw = 1000.0, .soc_min = -1.0, .soc_max = 1.5});
    const double i_c = (3.65 * 240 - 864.0) / top.r0();
    EXPECT_NEAR(i_c, 93.006, 5e-4);
    EXPECT_NEAR(top.power_limits_kw(1.0, 0.0).charge_kw, -(864.0 + top.r0() * i_c) * i_c / 1000 / 0.97, 1e-9);
}

TEST(Battery, InfiniteCurrentAndCellVoltageLimitsAreNone) {
    // By hand, r0 = 0.00025 · 240 / (130.2083 / 280) = 0.129024 Ω and q_ah = 130.2083 Ah. Without a current limit
    // the discharge current runs until the terminal falls to 240 · 2.5 = 600 V and the charge current until it
    // rises to 240 · 3.65 = 876 V: at SOC 0.5 (e = 789.6 V) i_d = 189.6 / r0 = 1469.494 A, p_dis = 600 · i_d ·
    // 0.97 / 1000 = 855.2455 kW, and i_c = 86.4 / r0 = 669.6429 A, p_ch = 876 · i_c / 1000 / 0.97 = 604.7496 kW.
    // Without a top cell voltage, at SOC 1.0 (e = 864 V) the charge current is the C-rate's 130.2083 A: p_ch =
    // (864 + 16.8) · 130.2083 / 1000 / 0.97 = 118.2345 kW. With no limit at all the charge is unbounded, and the
    // discharge is still held by the bottom cell voltage.
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        BatterySpec spec;
        double soc;
        double charge;
        double discharge;
    };
    const std::vector<Case> cases{
        {"no current limit", {.p_max_kw = 1000.0, .i_max_c = inf}, 0.5, -604.7496, 855.2455},
        {"no top cell voltage", {.p_max_kw = 1000.0, .soc_min = -1.0, .soc_max = 1.5, .v_cell_max = inf}, 1.0,
         -118.2345, 107.0031},
        {"no limit but the rating", {.i_max_c = inf, .v_cell_max = inf}, 0.5, -50.0, 50.0},
        {"no limit at all", {.p_max_kw = inf, .i_max_c = inf, .v_cell_max = inf}, 0.5, -inf, 855.2455},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PowerLimits limits = Battery(c.spec).power_limits_kw(c.soc, 0.0);
        // The hand values are written to seven significant digits.
        if (std::isinf(c.charge)) {
            // The difference of two equal infinities is NaN, which a tolerance cannot judge; exact
            // equality also checks the sign.
            EXPECT_EQ(limits.charge_kw, c.charge);
        } else {
            EXPECT_NEAR(limits.charge_kw, c.charge, 1e-4);
        }
        EXPECT_NEAR(limits.discharge_kw, c.discharge, 1e-4);
    }
    // The other infinity and NaN mean nothing.
    expect_value_error([&] { (void)Battery(BatterySpec{.i_max_c = -inf}); },
                       "batterie : i_max_c n'est pas un nombre fini (-inf)");
    expect_value_error([] { (void)Battery(BatterySpec{.v_cell_max = std::nan("")}); },
                       "batterie : v_cell_max n'est pas un nombre fini (nan)");
}

TEST(Battery, ConverterEfficiencyAndCurrents) {
    const Battery b;
    // The efficiency always costs energy: discharging draws more from the DC side than is
    // delivered (50 / 0.97), charging stores less than is taken (50 · 0.97).
    expect_quoted(b.ac_to_dc(50.0), 51.546392);
    expect_quoted(b.ac_to_dc(-50.0), -48.5);
    EXPECT_EQ(b.ac_to_dc(0.0), 0.0);

    const CurrentForPower normal = b.current_for_power(51546.392);
    expect_quoted(normal.i, 65.99330);
    EXPECT_EQ(normal.p, 51546.392);
    // The current delivers the power at the terminals: (e - r0 i) i = p, the smaller root.
    const double e = b.voc();
    EXPECT_NEAR((e - b.r0() * normal.i) * normal.i, normal.p, 1e-7);
    // Above e² / (4 r0), about 1208 kW here, no real current delivers the power. The request is
    // cut to 0.999 of that peak, which keeps the square root real: i = e / (2 r0) · (1 -
    // sqrt(0.001)) = 2963.13 A. The returned p is the capped power, not the requested one.
    const CurrentForPower capped = b.current_for_power(1e9);
    EXPECT_NEAR(capped.p, 0.999 * e * e / (4 * b.r0()), 1e-6);
    EXPECT_NEAR(capped.p, 1.20684e6, 5.0);
    EXPECT_NEAR(capped.i, 2963.13, 5e-2);

    expect_quoted(b.terminal_voltage(100.0), 776.6976);
    // The explicit v1 of 3 V comes straight off the terminal voltage, on top of the 12.9024 V lost
    // in r0.
    expect_quoted(b.terminal_voltage(100.0, 0.5, 3.0), 773.6976);
}

TEST(Battery, Derivatives) {
    const Battery b;
    struct Case { double p; double v1; double dsoc; double dv1; double i; };
    // Here p is AC power in kW, so 50 becomes 51546.392 W and the 65.9933 A of the current test.
    // Then dsoc_dt = -i / (3600 · q_ah) = -65.9933 / 468750, and dv1_dt = i / c1 - v1 / (r1 c1).
    // The last case isolates the decay term: -2 / 30.
    for (const Case& c : {Case{50.0, 0.0, -1.40786e-4, 0.170294, 65.99330}, Case{-50.0, 0.0, 1.29747e-4, -0.156942,
                                                                              -60.81908},
                          Case{0.0, 2.0, 0.0, -0.0666667, 0.0}}) {
        SCOPED_TRACE(c.p);
        const BatteryDerivatives d = b.derivatives(c.p, 0.5, c.v1);
        // expect_quoted allows at least 5e-6 in absolute terms, several percent of these rates, so
        // the SOC rate gets its own tolerance.
        EXPECT_NEAR(d.dsoc_dt, c.dsoc, 5e-10);
        expect_quoted(d.dv1_dt, c.dv1);
        expect_quoted(d.i, c.i);
    }
}

TEST(Battery, ProfilesWithinTheLimits) {
    struct Case {
        std::string name;
        BatterySpec spec;
        std::vector<double> requests;
        double dt;
        // One entry per interval. p, i and v belong to the interval's end and are not averages:
        // starting from SOC 0.12, the first hour reports 0 kW although it took the SOC down to
        // 0.0996. The SOC can end slightly past its limit, because a sub-step begun inside the
        // window is completed before the power drops to zero.
        std::vector<double> p, soc, i, v;
        double losses;
        std::optional<double> v1_after;
    };
    const std::vector<Case> cases{
        {"four quarter hours down to the lowest SOC", {}, {50, 50, 50, 50}, 900.0, {50, 50, 50, 0},
         {0.372217, 0.243702, 0.113986, 0.0994167}, {66.7287, 67.1381, 68.2031, 0},
         {772.425, 767.714, 755.602, 767.720}, 1.92203, {}},
        {"requests above the rating", {}, {100, -100, 0}, 60.0, {50, -50, 0}, {0.491524, 0.499310, 0.499310},
         {66.3652, -60.5985, 0}, {776.397, 800.867, 790.052}, 0.0722326, -0.468874},
        {"one short step", {}, {20}, 5.0, {20}, {0.499720}, {26.2250}, {785.898}, 0.000982352, 0.311672},
        {"cut at the lowest SOC", {.soc = 0.12}, {50, 50, 50}, 3600.0, {0, 0, 0}, {0.0996499, 0.0996499, 0.0996499},
         {0, 0, 0}, {}, 0.0944994, {}},
        {"cut at the highest SOC", {.soc = 0.94}, {-50, -50}, 600.0, {0, 0}, {0.950034, 0.950034}, {0, 0}, {},
         0.0471534, {}},
        {"interval of no length", {}, {30}, 0.0, {30}, {0.5}, {39.4229}, {784.513}, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // simulate changes the battery, so each case needs its own.
        Battery b(c.spec);
        const BatteryProfile r = b.simulate(c.requests, c.dt);
        // Fatal on purpose: the loop below indexes by request and must not run on a shorter
        // result.
        ASSERT_EQ(r.p.size(), c.requests.size());
        for (std::size_t k = 0; k < c.requests.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_NEAR(r.p[k], c.p[k], 1e-9);
            expect_quoted(r.soc[k], c.soc[k]);
            expect_quoted(r.i[k], c.i[k]);
            // Cases that quote no terminal voltages leave v empty and skip this check.
            if (!c.v.empty()) expect_quoted(r.v[k], c.v[k]);
        }
        // Losses include the converter. For 20 kW over 5 s it takes 20000 / 0.97 - 20000 = 618.557
        // W and r0 takes 0.129024 · 26.225² = 88.736 W, together 0.000982352 kWh.
        expect_quoted(r.losses_kwh, c.losses);
        // In the short step v1 climbs towards r1 · i = 2.0302 V with the 30 s time constant:
        // 2.0302 · (1 - exp(-5 / 30)) = 0.3117 V.
        if (c.v1_after) expect_quoted(b.v1(), *c.v1_after);
        EXPECT_EQ(b.soc(), r.soc.back());
    }
}

TEST(Battery, ProfileContinuesFromItsEndState) {
    Battery once;
    (void)once.simulate(std::vector<double>{50.0}, 900.0);
    Battery twice;
    (void)twice.simulate(std::vector<double>{50.0}, 450.0);
    (void)twice.simulate(std::vector<double>{50.0}, 450.0);
    expect_quoted(once.soc(), 0.372217);
    EXPECT_NEAR(twice.soc(), once.soc(), 1e-12);  // the same ninety sub-steps, grouped differently

    Battery idle;
    // No requests give an empty profile and leave the state alone, whatever the interval length.
    const BatteryProfile empty = idle.simulate({}, 60.0);
    EXPECT_TRUE(empty.p.empty() && empty.soc.empty() && empty.v.empty() && empty.i.empty());
    EXPECT_EQ(empty.losses_kwh, 0.0);
    EXPECT_EQ(idle.soc(), 0.5);
}

TEST(Battery, RefusesWhatWouldDivideByZero) {
    const double nan = std::nan("");
    expect_value_error([] { (void)Battery(BatterySpec{.capacity_kwh = 0.0}); },
                       "batterie : capacité capacity_kwh nulle");
    expect_value_error([&] { (void)Battery(BatterySpec{.capacity_kwh = nan}); },
                       "batterie : capacity_kwh n'est pas un nombre fini (nan)");
    expect_value_error([] { (void)Battery(BatterySpec{.ocv = {}}); }, "batterie : table ocv vide");
    expect_value_error([] { (void)Battery(BatterySpec{.ocv = {{0.0, 3.0}, {1.0}}}); },
                       "batterie : le point 1 de la table ocv doit avoir deux valeurs");
    // 1e300 is finite, but the cell count it implies, about 3e299, does not fit a 64-bit integer.
    expect_value_error([] { (void)Battery(BatterySpec{.v_dc_nom = 1e300}); },
                       "batterie : v_dc_nom hors limites (1e+300)");

    // A zero r0_cell passes construction and is refused only by the calls that divide by it, so
    // the object can exist and the three calls below must each check.
    const Battery no_r0(BatterySpec{.r0_cell = 0.0});
    for (const auto& call : std::vector<std::function<void()>>{[&] { (void)no_r0.current_for_power(1000.0); },
                                                              [&] { (void)no_r0.derivatives(10.0, 0.5, 0.0); },
                                                              [&] { (void)no_r0.power_limits_kw(); }}) {
        expect_value_error(call, "batterie : résistance r0_cell nulle");
    }
    expect_value_error([] { (void)Battery(BatterySpec{.r1_cell = 0.0}).derivatives(10.0, 0.5, 0.0); },
                       "batterie : résistance r1_cell nulle");
    expect_value_error([] { (void)Battery(BatterySpec{.c1_cell = 0.0}).derivatives(10.0, 0.5, 0.0); },
                       "batterie : capacité c1_cell nulle");
    const Battery no_eta(BatterySpec{.eta_conv = 0.0});
    // Zero power takes the discharge branch, which divides by the efficiency, so even this request
    // is refused.
    expect_value_error([&] { (void)no_eta.ac_to_dc(0.0); }, "batterie : rendement eta_conv nul");
    expect_value_error([&] { (void)no_eta.power_limits_kw(); }, "batterie : rendement eta_conv nul");
    EXPECT_EQ(no_eta.ac_to_dc(-10.0), -0.0);  // a charge multiplies by the efficiency: no division

    Battery b;
    // The interval number in the message counts from zero: the NaN is the second request. The
    // valid first request is not applied either.
    expect_value_error([&] { (void)b.simulate(std::vector<double>{10.0, nan}, 60.0); },
                       "batterie : la puissance demandée à l'intervalle 1 n'est pas un nombre");
    EXPECT_EQ(b.soc(), 0.5);  // refused before anything moved
    expect_value_error([&] { (void)b.simulate(std::vector<double>{10.0}, nan); },
                       "batterie : la durée d'intervalle dt_s n'est pas un nombre fini (nan)");
    // A direct current query refuses an infinite power, unlike simulate below, which has limits to
    // clip it to.
    expect_value_error([&] { (void)b.current_for_power(-std::numeric_limits<double>::infinity()); },
                       "batterie : la puissance demandée n'est pas un nombre fini (-inf)");
    expect_value_error([&] { b.set_soc(nan); }, "batterie : soc n'est pas un nombre fini (nan)");
    // An infinite request is clipped to the limits like any other.
    const BatteryProfile clipped = b.simulate(std::vector<double>{std::numeric_limits<double>::infinity()}, 10.0);
    EXPECT_EQ(clipped.p[0], 50.0);
}

}  // namespace
}  // namespace tarvolt::circuits
