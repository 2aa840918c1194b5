#include "bridge/microgrid/judge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bridge/microgrid/island.hpp"
#include "core/errors.hpp"
#include "der/dynamics/simulator.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using testing::expectError;

// The frequency series is given in Hz on a network of nominal 1 Hz with one source of 1 MVA, so that the
// island frequency is the series itself, bit for bit.
const IslandView one_source{.island = {1, 2}, .sources = {.forming = {{"GF", 1.0}}, .following = {}}, .f = 1.0};

der::dynamics::RunResult run(double step, const std::vector<double>& f_hz, const std::vector<double>& v1 = {},
                             const std::vector<double>& v2 = {}) {
    der::dynamics::RunResult out;
    const auto n = static_cast<Eigen::Index>(f_hz.size());
    for (Eigen::Index k = 0; k < n; ++k) out.t.push_back(static_cast<double>(k) * step);
    out.V = Eigen::MatrixXd::Constant(n, 3, 1.0);
    out.V.col(0).setConstant(0.5);  // bus 0 lies outside the island and never counts
    for (std::size_t k = 0; k < v1.size(); ++k) out.V(static_cast<Eigen::Index>(k), 1) = v1[k];
    for (std::size_t k = 0; k < v2.size(); ++k) out.V(static_cast<Eigen::Index>(k), 2) = v2[k];
    out.devices.push_back({"GF", {{"f", f_hz}}});
    return out;
}

// Step 0.25 s (exact in binary), event at 1.0 s (sample 4), voltage window from 1.5 s (sample 6). By hand:
// nadir 48 at 1.5 s, zenith 50.5, w = 0.5 / 0.25 = 2 and the largest change over two samples is 2 Hz, so the
// RoCoF is 4 Hz/s; the final value is 50.5 and the last sample outside 50.5 ± 0.1 is 50.0 at 2.0 s, a settling
// time of 1.0 s; the dip to 0.7 pu at 1.25 s lies before the voltage window, 0.88 at 1.5 s is in it.
struct OnLimits {
    std::vector<double> f{50.0, 50.0, 50.0, 50.0, 50.0, 49.0, 48.0, 49.0, 50.0, 50.5, 50.5, 50.5, 50.5, 50.5};
    std::vector<double> v1{1.0, 1.0, 1.0, 1.0, 1.0, 0.7, 1.0, 1.0, 1.0, 1.0, 1.1, 1.0, 1.0, 1.0};
    std::vector<double> v2{1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.88, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    Limits lim{.f_min = 48.0,
               .f_max = 50.5,
               .f_band = 0.5,
               .settle_band = 0.1,
               .settle_max = 1.0,
               .rocof_max = 4.0,
               .rocof_window = 0.5,
               .v_min = 0.88,
               .v_max = 1.1,
               .v_window = 0.5};
};

TEST(MicrogridJudge, IndicatorsByHandAndValuesOnTheLimitHold) {
    const OnLimits c;
    Checks checks{{"T0", "avant", "", "", true}};
    Kpi kpi;
    const auto f = judge("T4", one_source, run(0.25, c.f, c.v1, c.v2), c.lim, 1.0, checks, kpi);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(*f, c.f);

    const std::vector<std::pair<std::string, double>> expected{
        {"T4 nadir (Hz)", 48.0},         {"T4 zénith (Hz)", 50.5},    {"T4 RoCoF (Hz/s)", 4.0},
        {"T4 fréquence finale (Hz)", 50.5}, {"T4 stabilisation (s)", 1.0}, {"T4 Vmin îlot (pu)", 0.88},
        {"T4 Vmax îlot (pu)", 1.1}};
    ASSERT_EQ(kpi.size(), expected.size());
    std::size_t k = 0;
    for (const auto& [label, value] : kpi) {
        EXPECT_EQ(label, expected[k].first);
        EXPECT_EQ(value.asReal(), expected[k].second);
        ++k;
    }

    const std::vector<Check> rows{
        {"T4", "fréquence mini", "48.000 Hz", "≥ 48 Hz", true},
        {"T4", "fréquence maxi", "50.500 Hz", "≤ 50.5 Hz", true},
        {"T4", "RoCoF (500 ms)", "4.00 Hz/s", "≤ 4 Hz/s", true},
        {"T4", "fréquence finale", "50.500 Hz", "50 ± 0.5 Hz", true},
        {"T4", "temps de stabilisation (± 0.1 Hz)", "1.00 s", "≤ 1 s", true},
        {"T4", "tension mini de l'îlot", "0.880 pu", "≥ 0.88 pu", true},
        {"T4", "tension maxi de l'îlot", "1.100 pu", "≤ 1.1 pu", true},
    };
    ASSERT_EQ(checks.size(), rows.size() + 1);
    EXPECT_EQ(checks[0].code, "T0");  // rows are appended, earlier tests' rows stay
    for (std::size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(rows[r].name);
        EXPECT_EQ(checks[r + 1].code, rows[r].code);
        EXPECT_EQ(checks[r + 1].name, rows[r].name);
        EXPECT_EQ(checks[r + 1].value, rows[r].value);
        EXPECT_EQ(checks[r + 1].limit, rows[r].limit);
        EXPECT_EQ(checks[r + 1].ok, rows[r].ok);
    }
}

TEST(MicrogridJudge, ALimitMovedPastTheValueFailsOnlyItsCheck) {
    struct Case {
        std::string name;
        double Limits::*field;
        double shift;  // far above the rounding of any value here, all of which are exact in binary
        std::size_t failing;
    };
    for (const Case& c : {Case{"f_min", &Limits::f_min, 1e-9, 0}, Case{"f_max", &Limits::f_max, -1e-9, 1},
                          Case{"rocof_max", &Limits::rocof_max, -1e-9, 2}, Case{"f_band", &Limits::f_band, -1e-9, 3},
                          Case{"settle_max", &Limits::settle_max, -1e-9, 4}, Case{"v_min", &Limits::v_min, 1e-9, 5},
                          Case{"v_max", &Limits::v_max, -1e-9, 6}}) {
        SCOPED_TRACE(c.name);
        OnLimits on;
        on.lim.*c.field += c.shift;
        Checks checks;
        Kpi kpi;
        (void)judge("T1", one_source, run(0.25, on.f, on.v1, on.v2), on.lim, 1.0, checks, kpi);
        ASSERT_EQ(checks.size(), 7u);
        for (std::size_t r = 0; r < checks.size(); ++r) EXPECT_EQ(checks[r].ok, r != c.failing) << r;
    }
}

// A maximum of +inf is none: its check holds whatever finite value the run gives and says so in its limit text,
// and a run that diverged still fails it.
TEST(MicrogridJudge, InfiniteMaximaAreNone) {
    const double inf = std::numeric_limits<double>::infinity();
    OnLimits c;
    for (double Limits::*field : {&Limits::f_max, &Limits::rocof_max, &Limits::f_band, &Limits::settle_max,
                                  &Limits::v_max}) {
        c.lim.*field = inf;
    }
    // Far beyond any limit of the table: a zenith of 1e6 Hz, a final frequency 1e6 Hz off, 1e3 pu.
    std::vector<double> f = c.f;
    f[7] = 1e6;
    f.back() = 1e6;
    std::vector<double> v = c.v1;
    v.back() = 1e3;
    Checks checks;
    Kpi kpi;
    (void)judge("T1", one_source, run(0.25, f, v, c.v2), c.lim, 1.0, checks, kpi);
    ASSERT_EQ(checks.size(), 7u);
    for (const std::size_t r : {1U, 2U, 3U, 4U, 6U}) {
        SCOPED_TRACE(checks[r].name);
        EXPECT_EQ(checks[r].limit, "sans limite");
        EXPECT_TRUE(checks[r].ok) << checks[r].value;
    }
    EXPECT_EQ(checks[0].limit, "≥ 48 Hz");  // a lower limit keeps its value
    std::vector<double> diverged = c.f;
    for (std::size_t k = 8; k < diverged.size(); ++k) diverged[k] = std::nan("");
    Checks nan_checks;
    (void)judge("T1", one_source, run(0.25, diverged, c.v1, c.v2), c.lim, 1.0, nan_checks, kpi);
    EXPECT_FALSE(nan_checks[1].ok);  // a NaN zenith
    EXPECT_FALSE(nan_checks[3].ok);  // a NaN final frequency
}

// A lower limit of 0 is none: its check holds whatever the run gives, a negative frequency and a bus at 0 pu
// included, and says so in its limit text; a run that diverged still fails it.
TEST(MicrogridJudge, LowerLimitsOfZeroAreNone) {
    OnLimits c;
    c.lim.f_min = 0.0;
    c.lim.v_min = 0.0;
    std::vector<double> f = c.f;
    f[7] = -3.0;
    std::vector<double> v = c.v2;
    v[8] = 0.0;
    Checks checks;
    Kpi kpi;
    (void)judge("T1", one_source, run(0.25, f, c.v1, v), c.lim, 1.0, checks, kpi);
    ASSERT_EQ(checks.size(), 7u);
    for (const std::size_t r : {0U, 5U}) {
        SCOPED_TRACE(checks[r].name);
        EXPECT_EQ(checks[r].limit, "sans limite");
        EXPECT_TRUE(checks[r].ok) << checks[r].value;
    }
    EXPECT_EQ(checks[0].value, "-3.000 Hz");
    EXPECT_EQ(checks[5].value, "0.000 pu");
    std::vector<double> diverged = c.f;
    diverged[9] = std::nan("");
    std::vector<double> v_diverged = c.v2;
    v_diverged[9] = std::nan("");
    Checks nan_checks;
    (void)judge("T1", one_source, run(0.25, diverged, c.v1, v_diverged), c.lim, 1.0, nan_checks, kpi);
    EXPECT_FALSE(nan_checks[0].ok);  // a NaN nadir
    EXPECT_FALSE(nan_checks[5].ok);  // a NaN lowest voltage
}

TEST(MicrogridJudge, SettlingCountsFromItsOwnStart) {
    const OnLimits c;
    Checks checks;
    Kpi kpi;
    (void)judge("T3", one_source, run(0.25, c.f, c.v1, c.v2), c.lim, 1.0, checks, kpi, 1.75);
    EXPECT_EQ(kpi.get("T3 stabilisation (s)").asReal(), 0.25);  // last outside the band at 2.0 s
    EXPECT_EQ(kpi.get("T3 nadir (Hz)").asReal(), 48.0);          // still from the event at 1.0 s
    EXPECT_EQ(kpi.get("T3 RoCoF (Hz/s)").asReal(), 4.0);
    (void)judge("T5", one_source, run(0.25, c.f, c.v1, c.v2), c.lim, 1.0, checks, kpi, 2.5);
    EXPECT_EQ(kpi.get("T5 stabilisation (s)").asReal(), 0.0);  // never leaves the band from 2.5 s on
}

TEST(MicrogridJudge, SettlingEndsAtTheLastSampleOutsideTheBand) {
    // Every 0.02 s for 8 s; 49.5 Hz up to 3.46 s, then 49.9 Hz: 2.46 s from 1.0 s.
    std::vector<double> f(401, 49.9);
    for (std::size_t k = 0; k <= 173; ++k) f[k] = 49.5;
    Checks checks;
    Kpi kpi;
    (void)judge("T1", one_source, run(0.02, f), Limits{}, 1.0, checks, kpi);
    EXPECT_NEAR(kpi.get("T1 stabilisation (s)").asReal(), 2.46, 1e-12);  // 173 × 0.02 − 1 in binary
    EXPECT_EQ(checks[4].value, "2.46 s");
    // The band is centred on the final value: a short settling, but 49.9 is within 50 ± 0.5 and passes,
    // while a final 49.0 would not.
    EXPECT_TRUE(checks[3].ok);
    std::vector<double> low(401, 49.0);
    Checks low_checks;
    (void)judge("T1", one_source, run(0.02, low), Limits{}, 1.0, low_checks, kpi);
    EXPECT_EQ(low_checks[4].value, "0.00 s");
    EXPECT_FALSE(low_checks[3].ok);
    EXPECT_EQ(low_checks[3].limit, "50 ± 0.5 Hz");
}

// Recorded instants are step counts times the step in floating point: 54 × 0.02 s is 1.08 s plus a rounding, and
// the settling time from 1.0 s comes out as 0.08000000000000007 s. A settling time equal to its limit holds; one a
// record step longer does not.
TEST(MicrogridJudge, SettlingTimeEqualToItsLimitHoldsDespiteTheInstantsRounding) {
    std::vector<double> f(401, 49.9);
    for (std::size_t k = 0; k <= 54; ++k) f[k] = 49.5;
    ASSERT_GT(54 * 0.02 - 1.0, 0.08);  // the rounding the judgement must see through
    struct Case {
        double settle_max;
        bool ok;
    };
    for (const Case& c : {Case{0.08, true}, Case{0.06, false}, Case{0.0799999, false}}) {
        SCOPED_TRACE(c.settle_max);
        Limits lim;
        lim.settle_max = c.settle_max;
        Checks checks;
        Kpi kpi;
        (void)judge("T1", one_source, run(0.02, f), lim, 1.0, checks, kpi);
        EXPECT_EQ(checks[4].value, "0.08 s");
        EXPECT_EQ(checks[4].ok, c.ok);
    }
    // The synchronisation time of the reconnection test is such a duration too: a closing at step 6100 of
    // 0.001 s, 1.1 s after the reconnection order at 5 s, holds a limit of 1.1 s in a 12 s run.
    ASSERT_GT(6100 * 0.001 - 5.0, 1.1);
    EXPECT_TRUE(duration_holds(6100 * 0.001 - 5.0, 1.1, 12.0));
    EXPECT_FALSE(duration_holds(6100 * 0.001 - 5.0, 1.099, 12.0));
}

TEST(MicrogridJudge, RocofWindowInSamples) {
    // A falling ramp of 1 Hz/s every 0.02 s with the 0.5 s window: 0.5 Hz over 25 samples, 1.0 Hz/s.
    {
        std::vector<double> f(401);
        for (std::size_t k = 0; k < f.size(); ++k) f[k] = 50.0 - std::max(0.0, static_cast<double>(k) * 0.02 - 1.0);
        Checks checks;
        Kpi kpi;
        (void)judge("T1", one_source, run(0.02, f), Limits{}, 1.0, checks, kpi);
        EXPECT_NEAR(kpi.get("T1 RoCoF (Hz/s)").asReal(), 1.0, 1e-9);  // sample instants carry rounding of 1e-15
        EXPECT_EQ(checks[2].name, "RoCoF (500 ms)");
        EXPECT_EQ(checks[2].limit, "≤ 2 Hz/s");
    }
    // A single jump of 1 Hz: the RoCoF is 1 / (w × step), which reveals the window length w.
    struct Case {
        double step;
        double window;
        double w;
    };
    // A window of zero spans one recorded interval, the shortest over which a rate is measured.
    for (const Case& c : {Case{0.02, 0.5, 25.0}, Case{1.0, 0.5, 1.0}, Case{0.25, 0.625, 2.0},
                          Case{0.25, 0.875, 4.0}, Case{0.25, 0.125, 1.0}, Case{0.25, 0.0, 1.0}}) {
        SCOPED_TRACE(c.window / c.step);
        std::vector<double> f(48, 50.0);
        for (std::size_t k = 30; k < f.size(); ++k) f[k] = 49.0;
        Checks checks;
        Kpi kpi;
        Limits lim;
        lim.rocof_window = c.window;
        lim.v_window = 0.0;
        (void)judge("T1", one_source, run(c.step, f), lim, 2.0 * c.step, checks, kpi);
        EXPECT_NEAR(kpi.get("T1 RoCoF (Hz/s)").asReal(), 1.0 / (c.w * c.step), 1e-9);
    }
    // Fewer event samples than the window: no rate, 0.0, which holds.
    std::vector<double> f(12, 50.0);
    f[11] = 40.0;
    Checks checks;
    Kpi kpi;
    (void)judge("T1", one_source, run(0.25, f), Limits{}, 1.0, checks, kpi);  // 8 event samples, w = 2
    EXPECT_EQ(kpi.get("T1 RoCoF (Hz/s)").asReal(), 20.0);
    Limits wide;
    wide.rocof_window = 2.0;  // w = 8, as many as the event samples
    (void)judge("T1", one_source, run(0.25, f), wide, 1.0, checks, kpi);
    EXPECT_EQ(kpi.get("T1 RoCoF (Hz/s)").asReal(), 0.0);
    EXPECT_TRUE(checks[checks.size() - 5].ok);  // the RoCoF row of this judgement
    wide.rocof_window = 1e300;  // no sample count to round: the window is simply longer than the run
    (void)judge("T1", one_source, run(0.25, f), wide, 1.0, checks, kpi);
    EXPECT_EQ(kpi.get("T1 RoCoF (Hz/s)").asReal(), 0.0);
}

TEST(MicrogridJudge, NoSourceGivesOneFailedRowAndNoIndicator) {
    const IslandView silent{.island = {1}, .sources = {}, .f = 50.0};
    Checks checks;
    Kpi kpi;
    EXPECT_FALSE(judge("T2", silent, run(0.25, std::vector<double>(40, 50.0)), Limits{}, 1.0, checks, kpi));
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].code, "T2");
    EXPECT_EQ(checks[0].name, "fréquence de l'îlot");
    EXPECT_EQ(checks[0].value, "aucune source");
    EXPECT_EQ(checks[0].limit, "source formant le réseau");
    EXPECT_FALSE(checks[0].ok);
    EXPECT_TRUE(kpi.empty());
}

TEST(MicrogridJudge, ADivergedFrequencyFailsRatherThanPasses) {
    std::vector<double> f(40, 50.0);
    f[20] = std::numeric_limits<double>::quiet_NaN();
    Checks checks;
    Kpi kpi;
    (void)judge("T1", one_source, run(0.25, f), Limits{}, 1.0, checks, kpi);
    EXPECT_TRUE(std::isnan(kpi.get("T1 nadir (Hz)").asReal()));
    EXPECT_FALSE(checks[0].ok);
    EXPECT_FALSE(checks[1].ok);
    EXPECT_FALSE(checks[2].ok);
}

TEST(MicrogridJudge, AVoltageWindowPastTheRunIsRefused) {
    Limits lim;
    lim.v_window = 20.0;
    Checks checks;
    Kpi kpi;
    expectError<core::BridgeError>(
        [&] { (void)judge("T1", one_source, run(0.25, std::vector<double>(40, 50.0)), lim, 1.0, checks, kpi); },
        "fenêtre de jugement des tensions vide : mg-v-window (20 s) trop longue");
    EXPECT_TRUE(checks.empty());
    EXPECT_TRUE(kpi.empty());
}

}  // namespace
}  // namespace tarvolt::bridge
