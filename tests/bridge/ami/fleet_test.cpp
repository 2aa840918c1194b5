#include "bridge/ami/fleet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/ami/detection.hpp"
#include "bridge/ami/settings.hpp"
#include "core/errors.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using testing::expectError;

// key → values of tests/data/numpy_random/fleet.txt, the fleet that a NumPy reading of the study draws.
std::map<std::string, std::vector<double>> numpy_fleet() {
    std::ifstream in(std::string(TARVOLT_TEST_DATA) + "/numpy_random/fleet.txt");
    std::map<std::string, std::vector<double>> out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t bar = line.find(" | ");
        std::istringstream values(line.substr(bar + 3));
        std::vector<double>& v = out[line.substr(0, bar)];
        for (std::string w; values >> w;) v.push_back(std::stod(w));
    }
    return out;
}

struct Fleet {
    std::vector<FleetZone> zones;
    FleetOptions options;
    std::vector<double> base;
    std::vector<double> day_factor;
    std::uint64_t seed = 7;
    AmiFleet run(der::NumpyRandom& rng) { return simulate_fleet(rng, zones, base, day_factor, options); }
};

// The fleet of the stored NumPy reading: zones of 50 customers at 3 % and of 10 at 20 %, 3 days of 15 minutes
// on a 24-value profile, frauds from day 1, 30 % honest drops.
TEST(AmiFleet, MatchesTheNumpyReadingBitForBit) {
    auto ref = numpy_fleet();
    ASSERT_FALSE(ref.empty()) << "fleet.txt missing";
    der::NumpyRandom rng(7);
    const std::vector<double> base = upsample(ref["fleet-lp"], 1.0, 0.25, 3);
    const std::vector<double> df = day_factors(rng, 3, 96, base.size());
    const std::vector<FleetZone> zones{{0.1, 50, 0.03}, {0.02, 10, 0.2}};
    const AmiFleet fl = simulate_fleet(rng, zones, base, df,
                                       {.fraud_factor = 0.6, .fraud_start = 1, .meter_err = 0.01, .old_frac = 0.4,
                                        .chg = 0.3, .step_h = 0.25, .per_day = 96});
    const auto indices = [](const std::vector<bool>& v) {
        std::vector<double> out;
        for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i]) out.push_back(static_cast<double>(i));
        return out;
    };
    EXPECT_EQ(indices(fl.is_fraud), ref["fleet-fraud"]);
    EXPECT_EQ(indices(fl.f_old), ref["fleet-old"]);
    EXPECT_EQ(indices(fl.honest_chg), ref["fleet-honest"]);
    for (const int t : {0, 37, 101, 287}) {
        SCOPED_TRACE(t);
        const auto& real = ref["fleet-real-" + std::to_string(t)];
        const auto& metered = ref["fleet-metered-" + std::to_string(t)];
        ASSERT_EQ(real.size(), 60U);
        for (Eigen::Index i = 0; i < 60; ++i) {
            EXPECT_EQ(fl.real(i, t), real[static_cast<std::size_t>(i)]) << "customer " << i;
            EXPECT_EQ(fl.metered(i, t), metered[static_cast<std::size_t>(i)]) << "customer " << i;
        }
        const auto& bus = ref["fleet-bus-" + std::to_string(t)];
        EXPECT_EQ(fl.bus_real(0, t), bus[0]);
        EXPECT_EQ(fl.bus_real(1, t), bus[1]);
    }
    const Detection det = detect(fl, 2, {false, false}, 0.3, 0.5);
    const auto& rel = ref["fleet-rel"];
    for (std::size_t i = 0; i < 60; ++i) EXPECT_EQ(det.rel[i], rel[i]) << "customer " << i;
    // The communication draws continue the same stream.
    for (const double u : ref["fleet-next"]) EXPECT_EQ(rng.random(), u);
}

Fleet plain(int nc, double rate) {
    Fleet f;
    f.zones = {{0.1, nc, rate}};
    f.base.assign(672, 1.0);
    f.day_factor.assign(672, 1.0);
    return f;
}

TEST(AmiFleet, FraudCountsAndWhatTheMetersRecord) {
    struct Case {
        int nc;
        double rate;
        int frauds;
    };
    // 50 × 3 % = 1.5 → 2; 10 × 3 % = 0.3 → 0; 10 × 25 % = 2.5 → 2 (ties to even); rate 1 → all; above 1 → capped.
    for (const Case& c : {Case{50, 0.03, 2}, Case{10, 0.03, 0}, Case{10, 0.25, 2}, Case{10, 1.0, 10},
                          Case{10, 3.0, 10}, Case{10, 0.0, 0}}) {
        SCOPED_TRACE(c.nc * 100 + c.frauds);
        Fleet f = plain(c.nc, c.rate);
        der::NumpyRandom rng(5);
        const AmiFleet fl = f.run(rng);
        EXPECT_EQ(std::count(fl.is_fraud.begin(), fl.is_fraud.end(), true), c.frauds);
    }
    // Weights sum to one, so the zone's mean consumption is near Pload; the noise has mean 1 (5 % for 100 × 672
    // lognormal(0.25) draws and the day factors of 1).
    Fleet f = plain(100, 0.03);
    f.options.meter_err = 0.0;
    f.options.chg = 0.0;
    f.options.old_frac = 0.0;
    der::NumpyRandom rng(11);
    const AmiFleet fl = f.run(rng);
    EXPECT_NEAR(fl.bus_real.row(0).mean(), 100.0, 5.0);
    for (Eigen::Index i = 0; i < fl.real.rows(); ++i) {
        SCOPED_TRACE(i);
        const auto ui = static_cast<std::size_t>(i);
        if (!fl.is_fraud[ui]) {
            EXPECT_TRUE((fl.metered.row(i) == fl.real.row(i)).all());  // exact meters, no drop
            continue;
        }
        // A fraudster's meter records (1 − f_part) of the truth from day 3 on (step 288), all of it before.
        EXPECT_EQ(fl.metered(i, 287), fl.real(i, 287));
        EXPECT_EQ(fl.metered(i, 288), fl.real(i, 288) * (1.0 - fl.f_part[ui]));
        EXPECT_GE(fl.f_part[ui], 0.2);
        EXPECT_LE(fl.f_part[ui], 0.95);
    }
}

// First step at which an honest customer's true row leaves its row in the same fleet without drops, and the
// share kept from then on. Draws 1 to 5 do not depend on the share of honest drops, so both rows agree before.
struct Drop {
    Eigen::Index t0 = -1;
    double kept = 1.0;
};
Drop drop_of(const AmiFleet& with, const AmiFleet& without, Eigen::Index i) {
    for (Eigen::Index t = 0; t < with.real.cols(); ++t)
        if (with.real(i, t) != without.real(i, t)) return {t, with.real(i, t) / without.real(i, t)};
    return {};
}

TEST(AmiFleet, OldFraudsHonestDropsAndGains) {
    Fleet f = plain(40, 0.25);
    f.options.old_frac = 1.0;  // every fraud under way from step 0
    f.options.chg = 1.0;       // every honest customer drops
    der::NumpyRandom rng(3);
    const AmiFleet fl = f.run(rng);
    f.options.chg = 0.0;
    der::NumpyRandom rng0(3);
    const AmiFleet none = f.run(rng0);
    for (std::size_t i = 0; i < fl.is_fraud.size(); ++i) {
        SCOPED_TRACE(i);
        const auto r = static_cast<Eigen::Index>(i);
        EXPECT_EQ(fl.f_old[i], fl.is_fraud[i]);
        EXPECT_EQ(fl.honest_chg[i], !fl.is_fraud[i]);
        // metered / real is one constant per customer: gain × kept share for an old fraud, the gain alone for an
        // honest customer whose drop shows in both rows (1e-12 relative: two rounded products).
        const double first = fl.metered(r, 0) / fl.real(r, 0);
        EXPECT_NEAR(fl.metered(r, 671) / fl.real(r, 671), first, 1e-12 * first);
        const Drop d = drop_of(fl, none, r);
        if (fl.is_fraud[i]) {
            EXPECT_EQ(d.t0, -1);
            continue;
        }
        EXPECT_GE(d.t0, 96);        // not before the second day
        EXPECT_LT(d.t0, 672 - 96);  // at least one day before the end
        EXPECT_GT(d.kept, 0.3 - 1e-12);
        EXPECT_LE(d.kept, 0.8 + 1e-12);
    }
}

TEST(AmiFleet, DayFactorsAndTheTwoDayWindow) {
    // 35-minute steps over 7 days: 288 steps but 7 × 41 = 287 factored ones; the last step keeps day 6's factor.
    der::NumpyRandom a(9);
    const std::vector<double> df = day_factors(a, 7, 41, 288);
    der::NumpyRandom b(9);
    std::vector<double> f(7);
    for (double& x : f) x = b.normal(1.0, 0.05);
    EXPECT_EQ(df[0], f[0]);
    EXPECT_EQ(df[40], f[0]);
    EXPECT_EQ(df[41], f[1]);
    EXPECT_EQ(df[286], f[6]);
    EXPECT_EQ(df[287], f[6]);

    // A two-day study of 96 steps a day leaves [96, 96) empty: every drop starts at step 96.
    Fleet two = plain(30, 0.0);
    two.base.assign(192, 1.0);
    two.day_factor.assign(192, 1.0);
    two.options.chg = 1.0;
    der::NumpyRandom rng(4);
    const AmiFleet fl = two.run(rng);
    two.options.chg = 0.0;
    der::NumpyRandom rng0(4);
    const AmiFleet none = two.run(rng0);
    for (Eigen::Index i = 0; i < fl.real.rows(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(drop_of(fl, none, i).t0, 96);
    }
}

TEST(AmiFleet, TooLargeAStudyIsRefusedBeforeAllocating) {
    expectError<core::BridgeError>([] { check_fleet_size(50000, 44640); },
                                   "étude AMI trop grande : 50000 clients × 44640 pas");
    check_fleet_size(20000, 1000);  // exactly 2·10⁷ values is still accepted
    Fleet huge = plain(1, 0.0);
    huge.zones = {{100.0, 50000, 0.03}};
    huge.base.assign(44640, 1.0);
    huge.day_factor.assign(44640, 1.0);
    der::NumpyRandom rng(1);
    expectError<core::BridgeError>([&] { (void)huge.run(rng); }, "étude AMI trop grande : 50000 clients × 44640 pas");
}

}  // namespace
}  // namespace tarvolt::bridge
