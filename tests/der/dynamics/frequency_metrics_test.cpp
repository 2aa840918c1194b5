#include "der/dynamics/frequency_metrics.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace tarvolt::der::dynamics {
namespace {

// Sums of a few products of exact binary fractions: a couple of roundings.
constexpr double TIGHT = 1e-9;

const std::vector<double> T{0.0, 0.01, 0.02, 0.03};
const std::vector<double> F{1.0, 0.99, 0.98, 0.985};

TEST(FrequencyMetrics, HandWorkedTrace) {
    // w = 0.02/0.01 = 2 samples; the steepest window is 50 → 49 Hz over 0.02 s.
    const FrequencyMetrics m = frequency_metrics(T, F, 50.0, 0.0, 0.02);
    EXPECT_NEAR(m.nadir_hz, 49.0, TIGHT);
    EXPECT_NEAR(m.zenith_hz, 50.0, TIGHT);
    EXPECT_NEAR(m.rocof_hz_s, 50.0, TIGHT);
    EXPECT_NEAR(m.f_final_hz, 49.25, TIGHT);
    EXPECT_NEAR(m.df_final_hz, -0.75, TIGHT);
}

TEST(FrequencyMetrics, EventTimeSelectsNadirAndZenithOnly) {
    const FrequencyMetrics m = frequency_metrics(T, F, 50.0, 0.015, 0.02);
    EXPECT_NEAR(m.zenith_hz, 49.25, TIGHT);
    EXPECT_NEAR(m.nadir_hz, 49.0, TIGHT);
    EXPECT_NEAR(m.rocof_hz_s, 50.0, TIGHT);  // the sample at 0 s still counts for the rate
}

TEST(FrequencyMetrics, WindowEdgeCases) {
    struct Case {
        const char* what;
        double window;
        double rocof;
    };
    for (const Case& c : {Case{"no more samples than the window (w = 10)", 0.1, 0.0},
                          Case{"shorter than half the spacing: one sample", 0.004, 0.5 / 0.01},
                          Case{"a half rounds to even: 0.025/0.01 → 2", 0.025, 50.0}}) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(frequency_metrics(T, F, 50.0, 0.0, c.window).rocof_hz_s, c.rocof, 1e-6);
    }
}

TEST(FrequencyMetrics, EventAfterTheTraceAndSingleSample) {
    // Every sample before the event: the whole trace is judged rather than failing.
    const FrequencyMetrics late = frequency_metrics(T, F, 50.0, 5.0, 0.02);
    EXPECT_NEAR(late.nadir_hz, 49.0, TIGHT);
    EXPECT_NEAR(late.zenith_hz, 50.0, TIGHT);
    const std::vector<double> t1{0.0};
    const std::vector<double> f1{1.01};
    const FrequencyMetrics one = frequency_metrics(t1, f1);
    EXPECT_NEAR(one.nadir_hz, 50.5, TIGHT);
    EXPECT_NEAR(one.zenith_hz, 50.5, TIGHT);
    EXPECT_EQ(one.rocof_hz_s, 0.0);
    EXPECT_NEAR(one.df_final_hz, 0.5, TIGHT);
}

TEST(FrequencyMetrics, RefusesMalformedTraces) {
    const std::vector<double> none;
    const std::vector<double> same{1.0, 1.0};
    struct Case {
        std::vector<double> t, f;
        const char* message;
    };
    for (const Case& c : {Case{none, none, "trace de fréquence invalide : 0 instants pour 0 valeurs"},
                          Case{T, same, "trace de fréquence invalide : 4 instants pour 2 valeurs"},
                          Case{same, same, "trace de fréquence invalide : pas d'échantillonnage 0.0 s"}}) {
        SCOPED_TRACE(c.message);
        try {
            (void)frequency_metrics(c.t, c.f);
            ADD_FAILURE() << "no error";
        } catch (const core::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(CriticalClearingTime, EqualAreaCases) {
    // Published example: H 3, pm 0.8, E 1.0668, V 1, x 0.7 gives δcr 1.35125 rad, tcr 0.19527 s (5 digits).
    const auto [dcr, tcr] = critical_clearing_time_smib(3.0, 0.8, 1.0668, 1.0, 0.7);
    EXPECT_NEAR(dcr, 1.35125, 5e-6);
    EXPECT_NEAR(tcr, 0.19527, 5e-6);
    // The machine of the simulator tests: E' 1.1093822234 behind x'd 0.25 + line 0.35, H 4, pm 0.6.
    const auto [d2, t2] = critical_clearing_time_smib(4.0, 0.6, 1.1093822234, 1.0, 0.6);
    EXPECT_NEAR(t2, 0.3424639068, 1e-9);
    EXPECT_GT(d2, 0.0);
    // More power than the transfer limit: no equilibrium, NaN without an error.
    const auto [d3, t3] = critical_clearing_time_smib(3.0, 2.0, 1.0, 1.0, 0.7);
    EXPECT_TRUE(std::isnan(d3));
    EXPECT_TRUE(std::isnan(t3));
    EXPECT_TRUE(std::isinf(critical_clearing_time_smib(3.0, 0.0, 1.0, 1.0, 0.7).second));
}

}  // namespace
}  // namespace tarvolt::der::dynamics
