#include "der/time_series.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/der_checks.hpp"
#include "der/loadflow3ph.hpp"
#include "der/test_feeders.hpp"

namespace tarvolt::der {
namespace {

using testing::expectError;

TEST(TimeSeries, OneStepEqualsOneLoadFlow) {
    const Feeder fd = lv_feeder_unbalanced();
    const std::vector<double> profile{1.0};
    const TimeSeriesResult ts = time_series(fd, profile);
    const LoadFlowResult r = solve(fd);
    ASSERT_EQ(ts.v_min.size(), 1U);
    EXPECT_EQ(ts.v_min[0], r.v_min().value);
    EXPECT_EQ(ts.v_max[0], r.v_max().value);
    EXPECT_EQ(ts.p_loss[0], r.losses().real());
    EXPECT_EQ(ts.q_loss[0], r.losses().imag());
    EXPECT_EQ(ts.p_source[0], r.S_source.real());
    EXPECT_EQ(ts.q_source[0], r.S_source.imag());
    EXPECT_EQ(ts.vuf_max[0], r.vuf_pct.maxCoeff());
    EXPECT_EQ(ts.loading_max[0], r.loading_pct.maxCoeff());
    ASSERT_TRUE(ts.bus_names.has_value());
    EXPECT_EQ(*ts.bus_names, r.bus_names);
    ASSERT_TRUE(ts.v_bus_pu.has_value());
    EXPECT_EQ((*ts.v_bus_pu)[0][2], (r.v_pu(2, 0) + r.v_pu(2, 1) + r.v_pu(2, 2)) / 3.0);
    ASSERT_EQ(ts.ders.size(), 3U);
    EXPECT_EQ(ts.ders[2].name, "PV5");
    EXPECT_EQ(ts.ders[2].p[0], r.der_power("PV5").real());
    EXPECT_EQ(ts.ders[2].q[0], r.der_power("PV5").imag());
    EXPECT_EQ(ts.energy_loss_kwh, r.losses().real());
    EXPECT_EQ(ts.energy_source_kwh, r.S_source.real());
}

TEST(TimeSeries, EmptyProfile) {
    const TimeSeriesResult ts = time_series(lv_feeder_unbalanced(), {});
    EXPECT_TRUE(ts.v_min.empty());
    EXPECT_TRUE(ts.loading_max.empty());
    EXPECT_FALSE(ts.v_bus_pu.has_value());
    EXPECT_FALSE(ts.bus_names.has_value());
    ASSERT_EQ(ts.ders.size(), 3U);
    EXPECT_TRUE(ts.ders[0].p.empty());
    EXPECT_EQ(ts.energy_source_kwh, 0.0);
    EXPECT_EQ(ts.hours_overvoltage, 0.0);
}

// A three-phase PV of 120 kW at the far end of the LV feeder raises its voltage above 1.05 pu at light load;
// at zero output the feeder sags below 1.0.
struct SunnyFeeder : ::testing::Test {
    SunnyFeeder() {
        fd = lv_feeder_unbalanced();
        DER big = DER::create({.bus = "N5", .s_kva = 150.0, .p_kw = 0.0});
        big.name = "BIG";
        fd.add_der(std::move(big));
        for (int h = 0; h < 24; ++h) {
            load.push_back(h >= 11 && h <= 13 ? 0.2 : 1.0);
            sun.push_back(h >= 11 && h <= 13 ? 120.0 : 0.0);
        }
    }
    Feeder fd;
    std::vector<double> load;
    std::vector<double> sun;
};

TEST_F(SunnyFeeder, ProfilesDriveTheDersAndHoursCountOvervoltage) {
    const TimeSeriesResult ts = time_series(fd, load, {{"BIG", sun}});
    ASSERT_EQ(ts.v_max.size(), 24U);
    for (int h = 0; h < 24; ++h) {
        SCOPED_TRACE(h);
        EXPECT_EQ(ts.v_max[static_cast<std::size_t>(h)] > 1.05, h >= 11 && h <= 13);
        // Unity power factor and room in the rating: the unit injects all it has.
        EXPECT_NEAR(ts.ders[3].p[static_cast<std::size_t>(h)], sun[static_cast<std::size_t>(h)], 1e-9);
        EXPECT_EQ(ts.ders[3].curt[static_cast<std::size_t>(h)], 0.0);
        // PV3a keeps its own 5 kW at every step.
        EXPECT_NEAR(ts.ders[0].p[static_cast<std::size_t>(h)], 5.0, 1e-9);
    }
    EXPECT_EQ(ts.hours_overvoltage, 3.0);
    EXPECT_NEAR(ts.ders[3].energy_kwh, 360.0, 1e-8);
    // The caller's feeder keeps its own available power.
    EXPECT_EQ(fd.der("BIG").p_kw, 0.0);

    const TimeSeriesResult quarter = time_series(fd, load, {{"BIG", sun}}, {.dt_h = 0.25});
    EXPECT_EQ(quarter.hours_overvoltage, 0.75);
    EXPECT_NEAR(quarter.ders[3].energy_kwh, 90.0, 1e-8);
}

TEST_F(SunnyFeeder, VoltWattCurtailmentIsCounted) {
    fd.ders.back().control = {.mode = "volt_watt", .vw_curve = {{1.0, 1.0}, {1.05, 0.2}}};
    const TimeSeriesResult ts = time_series(fd, load, {{"BIG", sun}});
    for (int h = 0; h < 24; ++h) {
        SCOPED_TRACE(h);
        const auto t = static_cast<std::size_t>(h);
        EXPECT_GE(ts.ders[3].curt[t], 0.0);
        // The curtailed power is what the available power lacks against the injection.
        EXPECT_NEAR(ts.ders[3].curt[t], std::max(sun[t] - ts.ders[3].p[t], 0.0), 1e-12);
    }
    EXPECT_GT(ts.ders[3].curt[12], 10.0);
    EXPECT_NEAR(ts.ders[3].energy_curt_kwh, ts.ders[3].curt[11] + ts.ders[3].curt[12] + ts.ders[3].curt[13], 1e-9);
}

TEST_F(SunnyFeeder, FailuresEndTheSeries) {
    // Without load the flat start is already the solution: three steps converge at once; the fourth needs
    // the 8 sweeps of the loaded 33-bus feeder and gets 3.
    const std::vector<double> rising{0.0, 0.0, 0.0, 1.0, 1.0};
    expectError<core::LoadFlowError>([&] { (void)time_series(ieee33(), rising, {}, {.max_iter = 3}); },
                                     "pas 3 : load flow non convergé");
    std::vector<double> failing = load;
    failing[3] = std::nan("");
    expectError<core::LoadFlowError>([&] { (void)time_series(fd, failing); },
                                     "divergence du balayage (tensions non finies) : réseau trop chargé ?");
    const std::vector<double> shortSun(sun.begin(), sun.begin() + 5);
    expectError<core::ValueError>([&] { (void)time_series(fd, load, {{"BIG", shortSun}}); },
                                  "profil du DER BIG trop court : 5 valeurs, pas 5 demandé");
    // A long profile whose first step fails ends there, with nothing allocated for the steps not run.
    std::vector<double> endless(2'500'000, 1.0);
    endless[0] = std::nan("");
    EXPECT_THROW((void)time_series(ieee33(), endless), core::LoadFlowError);
}

TEST(TimeSeries, SinglePhaseFeederAndFeederWithoutBranches) {
    Feeder fd{.source = "S"};
    fd.add_bus("S", 0.4, "a");
    fd.add_bus("B", 0.4, "a");
    fd.add_line(Line::balanced("S", "B", 0.1, 0.05));
    fd.add_load(Load{.bus = "B", .s = {{"a", 5.0}}});
    const std::vector<double> profile{1.0, 0.5};
    const TimeSeriesResult ts = time_series(fd, profile);
    EXPECT_EQ(ts.vuf_max, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ((*ts.v_bus_pu)[1][1], ts.v_min[1]);

    Feeder alone{.source = "S"};
    alone.add_bus("S", 0.4);
    expectError<core::ValueError>([&] { (void)time_series(alone, profile); },
                                  "taux de charge maximal indéfini : le réseau n'a aucune branche");
}

}  // namespace
}  // namespace tarvolt::der
