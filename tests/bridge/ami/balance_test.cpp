#include "bridge/ami/balance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bridge/ami/settings.hpp"
#include "bridge/feeder_conversion.hpp"
#include "bridge/topology.hpp"
#include "core/errors.hpp"
#include "der/feeder.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using testing::expectError;

// The 0.4 kV two-bus feeder A ── 0.08 + j0.04 Ω ── B, converted; zone "B" at a 20/50 reactive ratio.
struct TwoBus {
    testing::TwoBusFeeder c = testing::twoBusFeeder(0.4, 0.05, 0.02, {0.08, 0.04});
    Topology topo{*c.net};
    FeederConversion conv = to_feeder(topo, true);
    std::unordered_map<std::string, std::vector<std::size_t>> lmap = load_map(conv.feeder, topo.shunt().size());
    std::string bus = conv.feeder.loads.at(0).bus;
};

TEST(AmiSteps, ClosedFormTwoBusFeeder) {
    TwoBus f;
    AmiTable bus_real = AmiTable::Constant(1, 4, 50.0);
    const std::vector<StepZone> zones{{f.bus, 0.4}};
    const StepSeries s = run_metering_steps(f.conv.feeder, zones, f.lmap, bus_real, {});
    ASSERT_EQ(s.p_loss.size(), 4U);
    for (std::size_t t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        // 3·|I|²·R with V = Vs − Z·conj(S/3V) per phase, solved by hand: 1.544138540 kW, 0.9690381383 pu. The
        // sweep stops at 1e-8 pu.
        EXPECT_NEAR(s.p_loss[t], 1.54413854, 1e-6);
        EXPECT_NEAR(s.v_min[t], 0.9690381383, 1e-8);
        // Fed power less losses is the zone's true load.
        EXPECT_NEAR(s.p_src[t] - s.p_loss[t], 50.0, 1e-6);
        EXPECT_EQ(s.gen_kw[t], 0.0);
    }
}

TEST(AmiSteps, ZonesOnOneBusAddAndDersFollowTheirSteps) {
    TwoBus f;
    // Two zones on bus B: 30 + 20 kW is the 50 kW case again, with each zone's own power factor.
    AmiTable bus_real(2, 2);
    bus_real << 30.0, 30.0, 20.0, 20.0;
    const std::vector<StepZone> zones{{f.bus, 0.4}, {f.bus, 0.4}};
    const StepSeries s = run_metering_steps(f.conv.feeder, zones, f.lmap, bus_real, {});
    EXPECT_NEAR(s.p_loss[1], 1.54413854, 1e-6);
    EXPECT_NEAR(s.p_src[1] - s.p_loss[1], 50.0, 1e-6);

    // A zone whose bus has no feeder load puts nothing on the feeder.
    const std::vector<StepZone> away{{"nowhere", 0.0}};
    const StepSeries empty = run_metering_steps(f.conv.feeder, away, f.lmap, AmiTable::Constant(1, 1, 50.0), {});
    EXPECT_NEAR(empty.p_src[0] - empty.p_loss[0], 50.0, 1e-6);  // the conversion's own set-point stays

    // A DER at B with a requested output per step: the source supplies the rest.
    f.conv.feeder.ders.push_back(der::DER::create({.bus = f.bus, .s_kva = 100.0, .p_kw = 0.0, .name = "PV"}));
    const DerSteps prof{{"PV", {10.0, 20.0}}};
    const StepSeries g = run_metering_steps(f.conv.feeder, zones, f.lmap, bus_real, prof);
    EXPECT_EQ(g.gen_kw, (std::vector<double>{10.0, 20.0}));
    for (std::size_t t = 0; t < 2; ++t) EXPECT_NEAR(g.p_src[t] - g.p_loss[t] + g.gen_kw[t], 50.0, 1e-6);
}

TEST(AmiSteps, UnconvergedStepIsRefused) {
    TwoBus f;
    // 50 MW on a 0.4 kV feeder has no load-flow solution.
    AmiTable bus_real = AmiTable::Constant(1, 2, 5e7);
    const std::vector<StepZone> zones{{f.bus, 0.0}};
    try {
        (void)run_metering_steps(f.conv.feeder, zones, f.lmap, bus_real, {});
        ADD_FAILURE() << "no error";
    } catch (const core::BridgeError& e) {
        EXPECT_EQ(std::string(e.what()), "balayage non convergé au pas 0");
    } catch (const core::LoadFlowError& e) {
        // the sweep may also end non-finite, which it reports itself
        EXPECT_EQ(std::string(e.what()), "divergence du balayage (tensions non finies) : réseau trop chargé ?");
    }
}

// A fleet of one zone with given rows; t_start and the readings set by hand.
AmiFleet hand_fleet(const std::vector<std::vector<double>>& real, const std::vector<std::vector<double>>& metered,
                    std::int64_t t_start) {
    AmiFleet fl;
    const auto rows = static_cast<Eigen::Index>(real.size());
    const auto n = static_cast<Eigen::Index>(real[0].size());
    fl.real.resize(rows, n);
    fl.metered.resize(rows, n);
    fl.bus_real = AmiTable::Zero(1, n);
    for (Eigen::Index i = 0; i < rows; ++i) {
        for (Eigen::Index t = 0; t < n; ++t) {
            fl.real(i, t) = real[static_cast<std::size_t>(i)][static_cast<std::size_t>(t)];
            fl.metered(i, t) = metered[static_cast<std::size_t>(i)][static_cast<std::size_t>(t)];
        }
        fl.bus_real.row(0) += fl.real.row(i);
        fl.bus_of.push_back(0);
        fl.is_fraud.push_back(false);
    }
    fl.t_start = t_start;
    return fl;
}

TEST(AmiBalance, ZoneGapsAndEnergies) {
    // Nine customers of 10 kW and one of 10 % of the zone (10 kW), who hides 60 % from step 2 on: the gap
    // after t_start is 0.1 × 0.6 = 0.06, above 3 %.
    std::vector<std::vector<double>> real(10, std::vector<double>(4, 10.0));
    std::vector<std::vector<double>> metered = real;
    metered[3][2] = metered[3][3] = 4.0;
    const AmiFleet fl = hand_fleet(real, metered, 2);
    StepSeries steps{{102.0, 102.0, 102.0, 102.0}, {2.0, 2.0, 2.0, 2.0}, {1.0, 1.0, 1.0, 1.0}, {0.0, 0.0, 0.0, 0.0}};
    const AmiBalance b = balance(steps, fl, 1, 0.25, 0.03);
    EXPECT_NEAR(b.zone_gap[0], 0.06, 1e-15);  // one rounding in 12/200
    EXPECT_TRUE(b.zone_flag[0]);
    EXPECT_EQ(b.e_supplied, 102.0);
    EXPECT_EQ(b.e_loss, 2.0);
    EXPECT_EQ(b.e_real, 100.0);
    EXPECT_EQ(b.e_meter, 100.0 - 12.0 * 0.25);  // 6 kW hidden over two quarter hours
    EXPECT_EQ(b.ntl, 102.0 - 2.0 - b.e_meter);  // what the fraudster took

    // Exactly at the threshold is not abnormal; meters reading high give a negative gap.
    const AmiBalance at = balance(steps, fl, 1, 0.25, 0.06);
    EXPECT_FALSE(at.zone_flag[0]);
    std::vector<std::vector<double>> high = real;
    for (auto& row : high) row[3] = 10.5;
    const AmiBalance neg = balance(steps, hand_fleet(real, high, 2), 1, 0.25, 0.03);
    EXPECT_LT(neg.zone_gap[0], 0.0);
    EXPECT_FALSE(neg.zone_flag[0]);
    // No step after t_start: no energy, gap 0.
    const AmiBalance late = balance(steps, hand_fleet(real, metered, 9), 1, 0.25, 0.03);
    EXPECT_EQ(late.zone_gap[0], 0.0);
    EXPECT_FALSE(late.zone_flag[0]);
}

}  // namespace
}  // namespace tarvolt::bridge
