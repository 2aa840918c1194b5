/*
 * Checks the metering communications sizing against figures worked out by hand, then the reading
 * of its settings. The sizing tests hand size_comms a technology, a number of readings a day, one
 * zone index per meter and a random generator, and compare air time, latency, daily success and
 * collection time. Since the hop counts are drawn, a test either forces them with the radius or
 * reads them back from hops_all and rebuilds the expected value from them. These tests fill
 * CommsSettings directly, so extremes such as a hop success of 0 reach the sizing without passing
 * through read_comms_settings.
 */
#include "bridge/ami/comms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using testing::expectError;
using testing::settingsTree;

TEST(AmiComms, DailyVolumeByInterval) {
    struct Case {
        int per_day;
        int frames;
        double bytes;
    };
    // Volumes are 30 bytes a reading plus 60 a frame: 96 × 30 + 6 × 60 = 3240. At 24 readings the
    // 720 bytes fill one and a half frames of 480, so the count rounds up to 2.
    for (const Case& c : {Case{96, 6, 3240.0}, Case{24, 2, 840.0}, Case{1440, 90, 48600.0}}) {
        SCOPED_TRACE(c.per_day);
        der::NumpyRandom rng(1);
        const Comms k = size_comms({}, "g3plc", c.per_day, {0}, 1, rng);
        EXPECT_EQ(k.rec_bytes, 30);
        EXPECT_EQ(k.frames, c.frames);
        EXPECT_EQ(k.bytes_day, c.bytes);
    }
}

TEST(AmiComms, G3PlcByHand) {
    // Radius 0 puts every meter at one hop: p1 0.93, p_frame 1 − 0.07⁴, ok_day p_frame⁶, latency 0.35 / 0.93.
    CommsSettings one;
    one.radius = 0.0;
    der::NumpyRandom rng(1);
    const Comms k = size_comms(one, "g3plc", 96, {0, 0, 0}, 1, rng);
    EXPECT_NEAR(k.air, 3240.0 * 8.0 / (20.0 * 1000.0 * 0.35), 1e-12);  // ≈ 3.703 s
    EXPECT_NEAR(k.air, 3.703, 5e-4);
    EXPECT_NEAR(k.ok_day[0], 0.999856, 5e-7);
    EXPECT_NEAR(k.lat[0], 0.3763, 5e-5);
    EXPECT_EQ(k.hops_all, (std::vector<double>{1.0, 1.0, 1.0}));
    // Radius 800 m and 400 m hops put a meter at one or two hops; at two hops
    // p1 = 0.8649, ok_day ≈ 0.998003, latency ≈ 0.8093 s.
    CommsSettings two;
    two.radius = 800.0;
    two.hop_m = 400.0;
    der::NumpyRandom r2(2);
    const Comms k2 = size_comms(two, "g3plc", 96, std::vector<int>(200, 0), 1, r2);
    // Guards against a loop that checks nothing: without a single two-hop meter in the draw, the
    // expectations below would pass unrun.
    bool seen = false;
    for (std::size_t i = 0; i < k2.hops_all.size(); ++i) {
        if (k2.hops_all[i] != 2.0) continue;
        seen = true;
        EXPECT_NEAR(k2.ok_day[i], 0.998003, 5e-7);
        EXPECT_NEAR(k2.lat[i], 0.8093, 5e-5);
    }
    EXPECT_TRUE(seen);
}

TEST(AmiComms, G3PlcIdentitiesOnADrawnFleet) {
    // Radius 600 and 400 m hops: one or two hops; with q the share at two hops the means follow in closed form.
    der::NumpyRandom rng(17);
    const std::vector<int> bus_of{0, 0, 0, 1, 1, 0, 1, 1, 1, 0, 0, 1};
    const Comms k = size_comms({}, "g3plc", 96, bus_of, 2, rng);
    double hops = 0.0;
    for (const double h : k.hops_all) hops += h;
    // With hops of 1 or 2 only, the mean is 1 + q. A radius beyond two hops would break this.
    const double q = hops / static_cast<double>(bus_of.size()) - 1.0;
    const double p1 = 0.93;
    const double p2 = 0.93 * 0.93;
    const double ok1 = std::pow(1.0 - std::pow(1.0 - p1, 4), 6);
    const double ok2 = std::pow(1.0 - std::pow(1.0 - p2, 4), 6);
    // Tolerances: sums of a dozen terms, a few ulps each.
    EXPECT_NEAR(k.mean_lat, (1.0 - q) * 0.35 / 0.93 + q * 0.70 / (0.93 * 0.93), 1e-12);
    EXPECT_NEAR(k.completeness, 100.0 * ((1.0 - q) * ok1 + q * ok2), 1e-10);
    for (int zone = 0; zone < 2; ++zone) {
        double t = 0.0;
        for (std::size_t i = 0; i < bus_of.size(); ++i) {
            if (bus_of[i] != zone) continue;
            const double pf = 1.0 - std::pow(1.0 - std::pow(0.93, k.hops_all[i]), 4);
            // Meters of a zone are read one after another, so their times add up; each is
            // stretched by its hops and by 1 / pf for repeated frames.
            t += k.air * k.hops_all[i] / pf;
        }
        EXPECT_NEAR(k.t_collect[static_cast<std::size_t>(zone)], t, 1e-9);
    }
}

TEST(AmiComms, CellularAndDegenerateChannels) {
    der::NumpyRandom rng(1);
    const Comms cell = size_comms({.rate_kbps = 60.0}, "cellular", 96, std::vector<int>(100, 0), 1, rng);
    // 25920 bits at 60 kbit/s last 0.432 s, and 0.432 / 0.6 = 0.72.
    EXPECT_NEAR(cell.air, 0.72, 1e-12);
    EXPECT_NEAR(cell.lat[0], 2.0 / 0.985, 1e-12);  // ≈ 2.0305 s
    // Twice one meter's air time for a hundred meters: unlike G3-PLC, they are not summed, which
    // would give 72 s.
    EXPECT_NEAR(cell.t_collect[0], 1.44, 1e-12);
    // Nothing was drawn for cellular meters.
    der::NumpyRandom fresh(1);
    EXPECT_EQ(rng.next_uint64(), fresh.next_uint64());

    CommsSettings dead;
    dead.p_hop = 0.0;
    der::NumpyRandom r0(1);
    const Comms none = size_comms(dead, "g3plc", 96, {0, 0}, 1, r0);
    EXPECT_EQ(none.completeness, 0.0);
    // With no success possible, latency stops at the four attempts instead of dividing by zero.
    EXPECT_EQ(none.lat[0], none.hops_all[0] * 0.35 * 4.0);
    // The frame success is floored at 1e-6 as a divisor, so the time is finite but above 7e6 s,
    // hence the wide tolerance.
    EXPECT_NEAR(none.t_collect[0], none.air * (none.hops_all[0] + none.hops_all[1]) / 1e-6, 1e-3);

    CommsSettings once;
    // No retry leaves a single attempt, so a frame succeeds with 0.93 and the six of a day with
    // about 0.647.
    once.retries = 0;
    once.radius = 0.0;
    der::NumpyRandom r1(1);
    EXPECT_NEAR(size_comms(once, "g3plc", 96, {0}, 1, r1).ok_day[0], std::pow(0.93, 6), 1e-15);
}

TEST(AmiComms, SettingsAndTheirRefusals) {
    const CommsSettings d = read_comms_settings(settingsTree({}), "cellular");
    EXPECT_EQ(d.rate_kbps, 60.0);
    EXPECT_EQ(read_comms_settings(settingsTree({}), "g3plc").rate_kbps, 20.0);
    struct Case {
        std::string tag;
        std::string value;
        std::string message;
    };
    const std::string positive = "refusée : elle doit être strictement positive";
    const std::string share = "refusée : elle doit être comprise entre 0 et 1";
    // Messages show the parsed number, so "0" comes back as 0.0. NaN compares false with any bound
    // and therefore has its own refusal.
    for (const Case& c : {Case{"ami-hop-m", "0", "<ami-hop-m> : valeur 0.0 " + positive},
                          Case{"ami-rate-kbps", "-5", "<ami-rate-kbps> : valeur -5.0 " + positive},
                          Case{"ami-retries", "-1",
                               "<ami-retries> : valeur -1.0 refusée : elle doit être positive ou nulle"},
                          Case{"ami-p-hop", "1.5", "<ami-p-hop> : valeur 1.5 " + share},
                          Case{"ami-cell-success", "-0.1", "<ami-cell-success> : valeur -0.1 " + share},
                          Case{"ami-lv-radius", "nan", "<ami-lv-radius> : valeur non finie (nan)"}}) {
        SCOPED_TRACE(c.tag);
        expectError<core::BridgeError>([&] { (void)read_comms_settings(settingsTree({{c.tag, c.value}}), "g3plc"); },
                                       c.message);
    }
    // Text that is no number fails in the conversion, with another error type than the range
    // refusals.
    EXPECT_THROW((void)read_comms_settings(settingsTree({{"ami-retries", "trois"}}), "g3plc"), core::ValueError);
}

}  // namespace
}  // namespace tarvolt::bridge
