#include "protection/distance.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "protection_fixtures.hpp"

namespace tarvolt::protection {
namespace {

using core::Value;
using testing::Setting;

struct Relay {
    explicit Relay(std::initializer_list<Setting> settings)
        : net(std::make_unique<network::Network>()), dev(testing::addSwitch(*net, 1, "D", settings)) {}
    std::unique_ptr<network::Network> net;
    Device dev;
};

const Setting LINE{"dZ1", Value("[1.0, 3.0]")};

// The loop impedance z measured on the a-b loop: Va = z, Vb = 0, Ia = 1, Ib = 0.
DistanceTrip measure3ph(const Relay& r, Complex z) {
    return distance_time(r.dev, "3ph", {z, Complex{}, Complex{}}, {Complex(1.0), Complex{}, Complex{}});
}

TEST(Distance, PhaseQuantities) {
    const Complex a2 = A * A;
    struct Case {
        Phasors seq, abc;
    };
    for (const Case& c : {Case{{0.0, 1.0, 0.0}, {1.0, a2, A}}, Case{{1.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
                          Case{{0.0, 0.0, 1.0}, {1.0, A, a2}}}) {
        const Phasors abc = phase(c.seq);
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(std::abs(abc[k] - c.abc[k]), 0.0, 1e-15) << k;
    }
    // A balanced positive-sequence set sums to nothing: no residual current.
    const Phasors p = phase({0.0, Complex(3.0, 4.0), 0.0});
    EXPECT_NEAR(std::abs(p[0] + p[1] + p[2]), 0.0, 1e-14);  // a few ulps of |I1| = 5
}

TEST(Distance, ZonesOfThreePhaseFaults) {
    const Relay relay({LINE});
    struct Case {
        std::string label;
        Complex z;
        double t;
        std::string info;
    };
    // Reaches 80, 120 and 200 % of dZ1 with 0, 0.3 and 1.0 s, plus the 0.05 s breaker.
    for (const Case& c :
         {Case{"40 %", {0.4, 1.2}, 0.05, "zone 1"}, Case{"on zone 1's circle", {0.8, 2.4}, 0.05, "zone 1"},
          Case{"100 %", {1.0, 3.0}, 0.35, "zone 2"}, Case{"190 %", {1.9, 5.7}, 1.05, "zone 3"},
          Case{"210 %", {2.1, 6.3}, INF, ""}, Case{"reverse", {-0.4, -1.2}, INF, ""},
          // Off the line angle the discs narrow: |z − (0.4 + j1.2)| = 1.52 exceeds zone 1's
          // radius 1.26, |z − (0.6 + j1.8)| = 1.70 is within zone 2's 1.90.
          Case{"resistive", {1.8, 0.6}, 0.35, "zone 2"}}) {
        SCOPED_TRACE(c.label);
        const DistanceTrip trip = measure3ph(relay, c.z);
        EXPECT_EQ(trip.t, c.t);
        EXPECT_EQ(trip.info, c.info);
        ASSERT_TRUE(trip.z);
        EXPECT_NEAR(std::abs(*trip.z - c.z), 0.0, 1e-15);
    }
}

TEST(Distance, FaultLoops) {
    const Relay relay({LINE});
    // Phase to earth with k0 = (3·Z1 − Z1)/(3·Z1) = 2/3: den = 300 + 2/3·300 = 500, z = (200 + j600)/500.
    const DistanceTrip earth =
        distance_time(relay.dev, "1ph", {Complex(200.0, 600.0), 0.0, 0.0}, {Complex(300.0), 0.0, 0.0});
    EXPECT_EQ(earth.info, "zone 1");
    EXPECT_NEAR(std::abs(*earth.z - Complex(0.4, 1.2)), 0.0, 1e-15);
    // Both two-phase faults measure the b-c loop, with no earth compensation.
    for (const char* type : {"2ph_to_ground", "2ph_isolated"}) {
        const DistanceTrip bc =
            distance_time(relay.dev, type, {0.0, Complex(200.0, 600.0), 0.0}, {0.0, Complex(500.0), 0.0});
        EXPECT_EQ(bc.info, "zone 1") << type;
        EXPECT_NEAR(std::abs(*bc.z - Complex(0.4, 1.2)), 0.0, 1e-15) << type;
    }
    // An explicit zero-sequence line impedance changes k0: Z0 = Z1 gives no compensation, and the same
    // currents then read (200 + j600)/300, two thirds of the line.
    const Relay same({LINE, {"dZ0", Value("[1.0, 3.0]")}});
    const DistanceTrip plain =
        distance_time(same.dev, "1ph", {Complex(200.0, 600.0), 0.0, 0.0}, {Complex(300.0), 0.0, 0.0});
    EXPECT_NEAR(std::abs(*plain.z - Complex(2.0 / 3.0, 2.0)), 0.0, 1e-15);
    EXPECT_EQ(plain.info, "zone 1");
    // No current in the loop: no trip, and an infinite impedance.
    const DistanceTrip none =
        distance_time(relay.dev, "3ph", {Complex(1.0), 0.0, 0.0}, {Complex(5.0), Complex(5.0), 0.0});
    EXPECT_EQ(none.t, INF);
    EXPECT_EQ(none.info, "");
    ASSERT_TRUE(none.z);
    EXPECT_EQ(*none.z, Complex(INF, 0.0));
}

TEST(Distance, MissingLineImpedance) {
    for (const auto& settings :
         {std::initializer_list<Setting>{}, std::initializer_list<Setting>{{"dZ1", Value("0, 0")}},
          std::initializer_list<Setting>{{"dZ1", Value("un ohm")}},
          std::initializer_list<Setting>{{"dZ1", Value(Value::List{Value(0.0), Value(1e-13)})}}}) {
        const Relay relay(settings);
        const DistanceTrip trip = measure3ph(relay, {0.4, 1.2});
        EXPECT_EQ(trip.t, INF);
        EXPECT_EQ(trip.info, "dZ1 manquant");
        EXPECT_FALSE(trip.z);
    }
}

TEST(Distance, ZoneSettings) {
    // Zone 1 off: the fault at 40 % is found in zone 2.
    const Relay off({LINE, {"dZ1pct", Value(0.0)}});
    EXPECT_EQ(measure3ph(off, {0.4, 1.2}).info, "zone 2");
    // Zones are tested in the order 1, 2, 3 whatever their reaches: 110 % trips in an overreaching zone 1.
    const Relay over({LINE, {"dZ1pct", Value(150.0)}, {"dZ2pct", Value(120.0)}, {"dT1", Value(0.02)}});
    const DistanceTrip trip = measure3ph(over, {1.1, 3.3});
    EXPECT_EQ(trip.info, "zone 1");
    EXPECT_EQ(trip.t, 0.02 + 0.05);
    // A zone time that is no number reads as the default; a NaN time is kept and decides.
    const Relay text({LINE, {"dT2", Value("lent")}});
    EXPECT_EQ(measure3ph(text, {1.0, 3.0}).t, 0.35);
    const Relay nan({LINE, {"dT1", Value("nan")}});
    const DistanceTrip nanTrip = measure3ph(nan, {0.4, 1.2});
    EXPECT_TRUE(std::isnan(nanTrip.t));
    EXPECT_EQ(nanTrip.info, "zone 1");
}

}  // namespace
}  // namespace tarvolt::protection
