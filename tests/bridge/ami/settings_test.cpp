#include "bridge/ami/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bridge/feeder_conversion.hpp"
#include "bridge/topology.hpp"
#include "core/errors.hpp"
#include "der/feeder.hpp"
#include "network/dipole.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using testing::expectError;
using testing::settingsTree;

TEST(AmiSettings, DefaultsGiveAWeekOfQuarterHours) {
    const AmiSettings s = read_ami_settings(settingsTree({}));
    EXPECT_EQ(s.seed, std::vector<std::uint32_t>{1});
    EXPECT_EQ(s.step_h, 0.25);
    EXPECT_EQ(s.days, 7);
    EXPECT_EQ(s.fraud_start, 3);
    EXPECT_EQ(s.tech, "g3plc");
    EXPECT_EQ(s.meter_err, 0.01);
    EXPECT_EQ(s.zone_thr, 0.03);
    EXPECT_EQ(ami_step_count(s.step_h, s.days), 672U);
    EXPECT_EQ(ami_steps_per_day(s.step_h), 96);
}

TEST(AmiSettings, TimeAxisAndConversions) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> tags;
        std::size_t n;
        int per_day;
        std::int64_t fraud_start;
        std::string tech;
    };
    for (const Case& c : {Case{{{"ami-interval", "60"}}, 168, 24, 3, "g3plc"},
                          // 205.71 steps a day round to 206, yet the week holds 1440 steps, not 1442.
                          Case{{{"ami-interval", "7"}}, 1440, 206, 3, "g3plc"},
                          Case{{{"ami-interval", "1"}, {"ami-days", "31"}}, 44640, 1440, 15, "g3plc"},
                          Case{{{"ami-days", "2.9"}, {"ami-tech", "  Cellular "}}, 192, 96, 1, "cellular"},
                          Case{{{"ami-tech", "G3PLC"}, {"ami-fraud-start", "0"}}, 672, 96, 0, "g3plc"},
                          Case{{{"ami-fraud-start", "40"}}, 672, 96, 40, "g3plc"}}) {
        SCOPED_TRACE(c.tags.front().first + "=" + c.tags.front().second);
        const AmiSettings s = read_ami_settings(settingsTree(c.tags));
        EXPECT_EQ(ami_step_count(s.step_h, s.days), c.n);
        EXPECT_EQ(ami_steps_per_day(s.step_h), c.per_day);
        EXPECT_EQ(s.fraud_start, c.fraud_start);
        EXPECT_EQ(s.tech, c.tech);
    }
}

TEST(AmiSettings, RefusalsInReadingOrder) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> tags;
        std::string message;
    };
    const std::string interval = "pas de la courbe de charge : 1 à 60 min";
    const std::string days = "durée de l'étude AMI : 2 à 31 jours";
    const std::string tech = "technologie de télérelève inconnue : g3plc ou cellular";
    for (const Case& c : {Case{{{"ami-interval", "0.5"}}, interval}, Case{{{"ami-interval", "61"}}, interval},
                          Case{{{"ami-days", "1"}}, days}, Case{{{"ami-days", "32"}}, days},
                          // the interval is tested before the days, the days before the technology
                          Case{{{"ami-tech", "plc"}, {"ami-days", "40"}, {"ami-interval", "90"}}, interval},
                          Case{{{"ami-tech", "plc"}, {"ami-days", "40"}}, days},
                          Case{{{"ami-tech", "plc"}}, tech},
                          // the range of the days is tested on the length as given, however large
                          Case{{{"ami-days", "1e300"}}, days}, Case{{{"ami-days", "-1e300"}}, days}}) {
        SCOPED_TRACE(c.message);
        expectError<core::BridgeError>([&] { (void)read_ami_settings(settingsTree(c.tags)); }, c.message);
    }
    // Texts and lists where a number is expected are malformed requests, not study refusals.
    EXPECT_THROW((void)read_ami_settings(settingsTree({{"ami-days", "sept"}})), core::ValueError);
    EXPECT_THROW((void)read_ami_settings(settingsTree({{"ami-days", "[7, 8]"}})), core::ValueError);
    EXPECT_THROW((void)read_ami_settings(settingsTree({{"load-profile", "[]"}})), core::ValueError);
    EXPECT_THROW((void)read_ami_settings(settingsTree({{"load-profile", "[1, x]"}})), core::ValueError);
}

// Every numeric setting of the study against its domain: refused with "<tag> : …", or kept where the study
// gives the value a meaning.
TEST(AmiSettings, EachSettingInItsDomain) {
    struct Case {
        std::string tag, value;
        std::string phrase;  // "" when kept
    };
    const std::string negative = "refusée : elle doit être positive ou nulle";
    const std::string share = "refusée : elle doit être comprise entre 0 et 1";
    for (const Case& c : {
             // A non-finite integer setting is a request error naming it, not a server fault.
             Case{"ami-seed", "inf", "valeur non finie (inf)"}, Case{"ami-seed", "-1", "valeur -1.0 " + negative},
             Case{"ami-days", "inf", "valeur non finie (inf)"}, Case{"ami-days", "nan", "valeur non finie (nan)"},
             Case{"ami-fraud-start", "inf", "valeur non finie (inf)"},
             Case{"ami-fraud-start", "-1", "valeur -1.0 " + negative},
             Case{"ami-retries", "inf", "valeur non finie (inf)"}, Case{"ami-retries", "-1", "valeur -1.0 " + negative},
             Case{"time-step", "0", "valeur 0.0 refusée : elle doit être strictement positive"},
             Case{"time-step", "inf", "valeur non finie (inf)"},
             Case{"ami-interval", "nan", "valeur non finie (nan)"},
             Case{"ami-interval", "-inf", "valeur non finie (-inf)"},
             Case{"ami-fraud-rate", "-0.1", "valeur -0.1 " + negative},
             Case{"ami-fraud-factor", "nan", "valeur non finie (nan)"},
             Case{"ami-fraud-factor", "1.2", "valeur 1.2 " + share},
             Case{"ami-meter-error", "-2", "valeur -2.0 " + negative},
             Case{"ami-meter-error", "inf", "valeur non finie (inf)"},
             Case{"ami-detect-drop", "inf", "valeur non finie (inf)"},
             Case{"ami-zone-threshold", "nan", "valeur non finie (nan)"},
             Case{"ami-fraud-old", "1.5", "valeur 1.5 " + share},
             Case{"ami-honest-change", "-0.05", "valeur -0.05 " + share},
             Case{"ami-peer-low", "nan", "valeur non finie (nan)"},
             Case{"ami-hop-m", "0", "valeur 0.0 refusée : elle doit être strictement positive"},
             Case{"ami-lv-radius", "inf", "valeur non finie (inf)"},
             Case{"ami-lv-radius", "-600", "valeur -600.0 " + negative},
             Case{"ami-p-hop", "1.5", "valeur 1.5 " + share},
             Case{"ami-rate-kbps", "-5", "valeur -5.0 refusée : elle doit être strictement positive"},
             Case{"ami-cell-success", "-0.1", "valeur -0.1 " + share},
             // Kept: a seed is any whole number; a fraud start past the last day starts no fraud; a retry
             // count of any size; a share of fraudsters above one makes every customer one; a radius of 0 puts
             // every meter at one hop; a fraud start of 0 flags nobody, and a meter may have no error.
             Case{"ami-seed", "1e20", ""}, Case{"ami-fraud-start", "1e30", ""}, Case{"ami-retries", "1e30", ""},
             Case{"ami-fraud-rate", "2", ""}, Case{"ami-lv-radius", "0", ""}, Case{"ami-fraud-start", "0", ""},
             Case{"ami-meter-error", "0", ""}, Case{"ami-p-hop", "0", ""}, Case{"load-profile", "[1, -0.5]", ""},
             // The detection thresholds are set against figures of either side: a rise relative to the zone, a
             // zone whose meters read high, a meter above its expected consumption.
             Case{"ami-detect-drop", "-0.3", ""}, Case{"ami-detect-drop", "1.5", ""},
             Case{"ami-zone-threshold", "-3", ""}, Case{"ami-peer-low", "2", ""}, Case{"ami-peer-low", "-1", ""}}) {
        SCOPED_TRACE(c.tag + " = " + c.value);
        const core::XmlTree root = settingsTree({{c.tag, c.value}});
        if (c.phrase.empty()) {
            EXPECT_NO_THROW((void)read_ami_settings(root));
        } else {
            expectError<core::BridgeError>([&] { (void)read_ami_settings(root); }, "<" + c.tag + "> : " + c.phrase);
        }
    }
    // The large whole numbers are taken as they are, none held at an integer type's end.
    const AmiSettings big = read_ami_settings(settingsTree(
        {{"ami-seed", "1e20"}, {"ami-fraud-start", "1e30"}, {"ami-retries", "1e30"}, {"ami-days", "31.9"}}));
    EXPECT_EQ(big.seed, (std::vector<std::uint32_t>{0x63100000U, 0x6BC75E2DU, 0x5U}));  // 10^20 in 32-bit words
    EXPECT_GE(big.fraud_start * ami_steps_per_day(big.step_h), static_cast<std::int64_t>(ami_step_count(0.25, 31)));
    EXPECT_EQ(big.comms.retries, 1e30);
    EXPECT_EQ(big.days, 31);
    EXPECT_EQ(read_ami_settings(settingsTree({{"ami-seed", "7.9"}})).seed, std::vector<std::uint32_t>{7});
}

TEST(AmiUpsample, InterpolatesOnTheClosedPeriod) {
    std::vector<double> lp(24);
    for (std::size_t h = 0; h < 24; ++h) lp[h] = 1.0 + static_cast<double>(h);  // 1 … 24
    const std::vector<double> base = upsample(lp, 1.0, 0.25, 2);
    ASSERT_EQ(base.size(), 192U);
    for (std::size_t day = 0; day < 2; ++day) {
        SCOPED_TRACE(day);
        EXPECT_EQ(base[96 * day], 1.0);
        EXPECT_EQ(base[96 * day + 1], 0.75 * 1.0 + 0.25 * 2.0);     // 00:15
        // 23:45 lies three quarters of the way from 23:00 (the last value) to 24:00 (the first again).
        EXPECT_EQ(base[96 * day + 95], 0.25 * 24.0 + 0.75 * 1.0);
        EXPECT_EQ(base[96 * day + 40], 11.0);                        // 10:00
    }
    // One value: a constant axis, whatever the step of the profile.
    for (const double x : upsample(std::vector<double>{0.8}, 3.7, 1.0 / 6.0, 3)) EXPECT_EQ(x, 0.8);
    // A profile of 10 values at 1 h repeats every 10 h, not daily.
    std::vector<double> ten(10, 0.0);
    ten[0] = 1.0;
    const std::vector<double> b10 = upsample(ten, 1.0, 1.0, 2);
    EXPECT_EQ(b10[10], 1.0);
    EXPECT_EQ(b10[20], 1.0);
    EXPECT_EQ(b10[24], 0.0);
}

// The two-bus feeder and its load element under test.
struct OneLoad {
    testing::TwoBusFeeder c;
    explicit OneLoad(double pMw) : c(testing::twoBusFeeder(0.4, pMw, 0.0, {0.08, 0.04})) {}
    network::Dipole& load() { return c.net->dipole(c.load); }
};

TEST(AmiCustomers, CountedEstimatedAndRounded) {
    struct Case {
        double pMw;
        Value customers;
        int nc;
        bool estimated;
    };
    for (const Case& c : {Case{0.003, Value(), 2, true},   // 1.5 customers, half-way to 2
                          Case{0.005, Value(), 2, true},   // 2.5, half-way to the even 2
                          Case{-0.007, Value(), 4, true},  // |Pload| 7 kW: 3.5 → 4
                          Case{0.0001, Value(), 1, true},  // at least one
                          Case{0.05, Value(0.0), 1, false}, Case{0.05, Value(0.4), 1, false},
                          Case{0.05, Value(12.5), 12, false}, Case{0.05, Value("30"), 30, false}}) {
        SCOPED_TRACE(c.pMw);
        OneLoad l(c.pMw);
        if (!c.customers.isNone()) l.load().extra().set("customers", c.customers);
        const CustomerCount got = customers(*l.c.net, l.c.load);
        EXPECT_EQ(got.nc, c.nc);
        EXPECT_EQ(got.estimated, c.estimated);
    }
    OneLoad bad(0.05);
    bad.load().extra().set("customers", Value("beaucoup"));
    EXPECT_THROW((void)customers(*bad.c.net, bad.c.load), core::ValueError);
}

// A count beyond the largest fleet is held at that largest count, however far beyond it lies, so the fleet's own
// size limit refuses it; a count that no integer holds is not an internal fault.
TEST(AmiCustomers, CountsBeyondTheLargestFleetAreHeldThere) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double pMw;
        Value customers;
        int nc;
    };
    for (const Case& c : {Case{1e300, Value(), INT32_MAX},  // 5e302 estimated
                          Case{1e12, Value(), INT32_MAX},   // 5e14, within 64 bits
                          Case{0.05, Value(1e300), INT32_MAX}, Case{0.05, Value(1e15), INT32_MAX},
                          Case{0.05, Value(2147483646.4), 2147483646}}) {
        SCOPED_TRACE(c.pMw);
        SCOPED_TRACE(core::valueRepr(c.customers));
        OneLoad l(c.pMw);
        if (!c.customers.isNone()) l.load().extra().set("customers", c.customers);
        EXPECT_EQ(customers(*l.c.net, l.c.load).nc, c.nc);
    }
    // No count at all, or less than none: refused naming the load.
    for (const auto& [value, phrase] :
         {std::pair{Value(inf), "valeur non finie (inf)"}, std::pair{Value(-inf), "valeur non finie (-inf)"},
          std::pair{Value(std::nan("")), "valeur non finie (nan)"},
          std::pair{Value(-1e300), "valeur -1e+300 refusée : elle doit être positive ou nulle"}}) {
        SCOPED_TRACE(phrase);
        OneLoad l(0.05);
        l.load().extra().set("customers", value);
        expectError<core::BridgeError>([&] { (void)customers(*l.c.net, l.c.load); },
                                       std::string("réglage customers du dipole ") + l.load().text() + " : " + phrase);
    }
    // No count given and no load to estimate one from: refused naming the load's power, as the feeder's check does.
    OneLoad undefined(std::nan(""));
    expectError<core::BridgeError>([&] { (void)customers(*undefined.c.net, undefined.c.load); },
                                   "réglage Pload du dipole " + undefined.load().text() + " : valeur non finie (nan)");
}

TEST(AmiZones, MeteredLoadsAndTheirLoadMap) {
    OneLoad l(0.05);
    network::Network& net = *l.c.net;
    const Topology topo(net);
    const AmiZones z = metered_zones(topo);
    ASSERT_EQ(z.zones.size(), 1U);
    EXPECT_EQ(z.zones[0].nc, 25);
    EXPECT_TRUE(z.est);
    const FeederConversion conv = to_feeder(topo, true);
    const auto lmap = load_map(conv.feeder, topo.shunt().size());
    ASSERT_EQ(lmap.count(z.zones[0].bus), 1U);
    EXPECT_EQ(lmap.at(z.zones[0].bus).size(), 1U);

    // A zero load, an EV and a capacitor bank are not metered: nothing is left to meter.
    for (const char* kind : {"ev", "capbank", ""}) {
        SCOPED_TRACE(kind);
        OneLoad k(0.05);
        if (*kind == 0) k.load().setPload(Value(0.0));
        else k.load().extra().set("derType", Value(kind));
        const Topology t(*k.c.net);
        expectError<core::BridgeError>([&] { (void)metered_zones(t); }, "aucune charge (bus PQ) : rien à télérelever");
    }
}

TEST(AmiZones, ShuntLoadsAreKnownByOriginNotByName) {
    der::Feeder fd;
    fd.loads.push_back(der::Load::balanced("B", 1.0, 0.0, "shunt B"));    // made of a shunt
    fd.loads.push_back(der::Load::balanced("B", 1.0, 0.0, "shunt room"));  // a load element of that name
    fd.loads.push_back(der::Load::balanced("C", 1.0, 0.0, "L1"));
    const auto lmap = load_map(fd, 1);
    EXPECT_EQ(lmap.at("B"), (std::vector<std::size_t>{1}));
    EXPECT_EQ(lmap.at("C"), (std::vector<std::size_t>{2}));
}

}  // namespace
}  // namespace tarvolt::bridge
