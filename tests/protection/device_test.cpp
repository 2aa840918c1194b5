/*
 * Checks how a switch's free-form settings become a Device, and what times that device then gives.
 * testing::addSwitch puts the settings on a switch in a network and the Device is built from it,
 * with defaults for what is absent. From there oc_time gives the relay's own delay, time_for the
 * total with the breaker, and curve samples the characteristic for plotting. Expected values are
 * mostly compared exactly, so even a reordering of the arithmetic can make a test fail.
 */
#include "protection/device.hpp"

#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "protection_fixtures.hpp"

namespace tarvolt::protection {
namespace {

using core::Value;
using testing::Setting;

// One switch with the given settings in a network of its own; the device refers to the element, so the
// network lives as long as the fixture.
struct OneSwitch {
    explicit OneSwitch(std::initializer_list<Setting> settings, const std::string& name = "S")
        : net(std::make_unique<network::Network>()), dev(testing::addSwitch(*net, 7, name, settings)) {}
    // Must stay declared before dev: members are built in declaration order, and dev's initializer
    // dereferences this pointer.
    std::unique_ptr<network::Network> net;
    Device dev;
};

TEST(Device, KindNameAndBreaker) {
    // A fuse whatever protType says: no breaker time, no current transformer even with ctPrim.
    const OneSwitch fuse({{"swKind", Value("Fuse")}, {"protType", Value("OC")}, {"ctPrim", Value(400.0)}});
    // Kinds are stored in lower case whatever the spelling in the settings, as with DISTANCE
    // below.
    EXPECT_EQ(fuse.dev.kind, "fuse");
    EXPECT_EQ(fuse.dev.type, DeviceKind::Fuse);
    EXPECT_EQ(fuse.dev.brk, 0.0);
    EXPECT_FALSE(fuse.dev.ct);

    // A number given as text is parsed: "0.08" becomes 0.08 s.
    const OneSwitch relay({{"protType", Value("DISTANCE")}, {"brkTime", Value("0.08")}});
    EXPECT_EQ(relay.dev.kind, "distance");
    EXPECT_EQ(relay.dev.brk, 0.08);

    const OneSwitch plain({});
    EXPECT_EQ(plain.dev.kind, "none");
    // Without brkTime a switch that is not a fuse gets 0.05 s.
    EXPECT_EQ(plain.dev.brk, 0.05);
    const Timing none = plain.dev.time_for(1e6, 1e6);
    EXPECT_EQ(none.t, INF);
    EXPECT_EQ(none.why, "");
    EXPECT_TRUE(plain.dev.curve().empty());

    // An empty name is replaced by S and the element's number, here 7.
    const OneSwitch unnamed({}, "");
    EXPECT_EQ(unnamed.dev.name, "S7");
    EXPECT_EQ(plain.dev.name, "S");
}

TEST(Device, ProtectedSwitchSelection) {
    struct Case {
        std::string label;
        std::initializer_list<Setting> settings;
        bool protectedSwitch;
    };
    // An absent, empty or "none" protType means no protection, while an unknown kind such as "xyz"
    // still counts as one. A fuse is protected by its swKind alone, even against an explicit
    // "none".
    for (const Case& c :
         {Case{"nothing", {}, false}, Case{"none", {{"protType", Value("None")}}, false},
          Case{"empty", {{"protType", Value("")}}, false}, Case{"unknown kind", {{"protType", Value("xyz")}}, true},
          Case{"fuse", {{"swKind", Value("FUSE")}}, true},
          Case{"fuse beats none", {{"swKind", Value("fuse")}, {"protType", Value("none")}}, true},
          Case{"breaker", {{"swKind", Value("breaker")}}, false}}) {
        SCOPED_TRACE(c.label);
        network::Network net;
        EXPECT_EQ(is_protected_switch(testing::addSwitch(net, 1, "S", c.settings)), c.protectedSwitch);
    }
    // Only a switch carries a protection.
    network::Network net;
    network::Dipole& r =
        testing::describe(net.dipole(network::addResistor(net, Value(1.0))), 1, "R", {{"protType", Value("oc")}});
    EXPECT_FALSE(is_protected_switch(r));
}

TEST(Device, CurrentTransformerModel) {
    struct Case {
        std::string label;
        std::initializer_list<Setting> settings;
        // With ctRct absent, Rct is 0 and the formula reduces to ALF·Sn/Sb. A load of 20 gives
        // 20·10/20 = 10, so isat = 10·400 = 4000 A; a load of 0.001 would give 200000 and is
        // capped at 10000. With a zero burden and no load the quotient would be 0/0, and the
        // class's own factor, 10 for 10P10, is kept.
        double alf, isat;
    };
    // alf = ALF·(Rct·Isn² + Sn)/(Rct·Isn² + Sb): 20·(2 + 10)/(2 + 2.5) = 53.33…, isat = alf·Ipn.
    for (const Case& c : {Case{"defaults", {{"ctPrim", Value(400.0)}}, 20.0, 8000.0},
                          Case{"light burden",
                               {{"ctPrim", Value(400.0)}, {"ctRct", Value(2.0)}, {"ctLoad", Value(2.5)}},
                               53.333333333333336,
                               21333.333333333336},
                          Case{"capped", {{"ctPrim", Value(400.0)}, {"ctLoad", Value(0.001)}}, 10000.0, 4000000.0},
                          Case{"no burden at all",
                               {{"ctPrim", Value(400.0)}, {"ctBurden", Value(0.0)}, {"ctClass", Value("10P10")}},
                               10.0,
                               4000.0},
                          Case{"heavy burden", {{"ctPrim", Value(400.0)}, {"ctLoad", Value(20.0)}}, 10.0, 4000.0}}) {
        SCOPED_TRACE(c.label);
        const OneSwitch s(c.settings);
        ASSERT_TRUE(s.dev.ct);
        EXPECT_EQ(s.dev.alf, c.alf);
        EXPECT_EQ(s.dev.isat, c.isat);
    }
    // A zero secondary rating falls back to 1 A, which also keeps Isn² in the formula from
    // vanishing.
    const OneSwitch ct({{"ctPrim", Value(400.0)}, {"ctSec", Value(0.0)}});
    EXPECT_EQ(ct.dev.isn, 1.0);
    // The relay sees the primary current clipped at isat = 20·400 = 8000 A; below that it passes
    // unchanged.
    EXPECT_EQ(ct.dev.seen(10000.0), 8000.0);
    EXPECT_EQ(ct.dev.seen(5000.0), 5000.0);
    // A primary rating that is not positive means no transformer, hence no saturation even at 1e9
    // A.
    const OneSwitch noCt({{"ctPrim", Value(-5.0)}});
    EXPECT_FALSE(noCt.dev.ct);
    EXPECT_EQ(noCt.dev.seen(1e9), 1e9);
}

TEST(Device, OvercurrentStages) {
    struct Case {
        std::string label;
        std::initializer_list<Setting> settings;
        double i, i0, t;
        // 51 is the inverse phase stage and 50 the definite one; the N suffix marks the earth
        // stages, which look at i0. The fastest stage wins, and a later one replaces the result
        // only when strictly faster. For 200 A on a pickup of 100 A, the default curve gives
        // 0.014/(2^0.02 − 1) = 1.0029 s. In "stages off", a zero ocIs disables the definite phase
        // stage as well: 1e6 A is far above ocI2 = 150 yet never trips.
        std::string_view why;
    };
    for (const Case& c : {
             Case{"inverse", {{"ocIs", Value(100.0)}}, 200.0, 0.0, 1.0029027020046872, "51"},
             Case{"definite faster",
                  {{"ocIs", Value(100.0)}, {"ocI2", Value(150.0)}, {"ocT2", Value(0.05)}},
                  200.0,
                  0.0,
                  0.05,
                  "50"},
             // A missing definite time is instantaneous.
             Case{"definite instantaneous", {{"ocIs", Value(100.0)}, {"ocI2", Value(150.0)}}, 200.0, 0.0, 0.0, "50"},
             Case{"definite below pickup",
                  {{"ocIs", Value(100.0)}, {"ocI2", Value(250.0)}},
                  200.0,
                  0.0,
                  1.0029027020046872,
                  "51"},
             // The definite stage replaces a stage that does not pick up, being strictly faster than INF.
             Case{"definite beyond inverse",
                  {{"ocIs", Value(300.0)}, {"ocI2", Value(150.0)}, {"ocT2", Value(2.0)}},
                  200.0,
                  0.0,
                  2.0,
                  "50"},
             // 0.1·80/(10² − 1) = 0.0808… beats the phase SI time 0.014/(1.5^0.02 − 1) = 1.7194….
             Case{"earth wins",
                  {{"ocIs", Value(400.0)}, {"efIs", Value(20.0)}, {"efCurve", Value("EI")}},
                  600.0,
                  200.0,
                  0.08080808080808081,
                  "51N"},
             Case{"earth alone",
                  {{"efIs", Value(20.0)}, {"efI2", Value(100.0)}, {"efT2", Value(0.2)}},
                  0.0,
                  150.0,
                  0.2,
                  "50N"},
             // Equal times: the phase result stays.
             Case{"tie",
                  {{"ocIs", Value(100.0)},
                   {"ocCurve", Value("DT")},
                   {"ocTms", Value(0.3)},
                   {"efIs", Value(10.0)},
                   {"efCurve", Value("DT")},
                   {"efTms", Value(0.3)}},
                  200.0,
                  20.0,
                  0.3,
                  "51"},
             Case{"stages off",
                  {{"ocIs", Value(0.0)}, {"ocI2", Value(150.0)}, {"efIs", Value(-1.0)}},
                  1e6,
                  1e6,
                  INF,
                  ""},
         }) {
        SCOPED_TRACE(c.label);
        const OneSwitch s(c.settings);
        // These switches have no protType, so their kind is "none": oc_time evaluates the stages
        // regardless of kind and leaves out the breaker time.
        const Timing t = s.dev.oc_time(c.i, c.i0);
        EXPECT_EQ(t.t, c.t);
        EXPECT_EQ(t.why, c.why);
    }
    // The phase stage of "earth wins" on its own, confirming that the earth stage there overtook a
    // slower trip and not an absent one.
    const OneSwitch phaseOnly({{"ocIs", Value(400.0)}});
    EXPECT_EQ(phaseOnly.dev.oc_time(600.0, 0.0).t, 1.719421884505643);
}

TEST(Device, OperatingTimeAddsTheBreaker) {
    const OneSwitch lsi({{"protType", Value("lsi")}});
    const Timing a = lsi.dev.time_for(1000.0, 0.0);
    EXPECT_EQ(a.t, 0.15000000000000002);  // short time 0.1 s + breaker 0.05 s
    EXPECT_EQ(a.why, "LSI");
    const OneSwitch fuse({{"swKind", Value("fuse")}, {"fuseIn", Value(100.0)}});
    // Three times the rating melts the fuse in 30 s, with nothing added since a fuse has no
    // breaker time.
    EXPECT_EQ(fuse.dev.time_for(300.0, 0.0).t, 30.0);
    EXPECT_EQ(fuse.dev.time_for(300.0, 0.0).why, "gG");
    const Timing cold = fuse.dev.time_for(150.0, 0.0);
    EXPECT_EQ(cold.t, INF);
    EXPECT_EQ(cold.why, "gG");  // the label stays with a device that does not operate
    // A zero rating is floored at 1e-9 A: any current melts it at the I²t end of the characteristic.
    const OneSwitch zero({{"swKind", Value("fuse")}, {"fuseIn", Value(0.0)}});
    // 1 A is 1e9 times the floored rating, giving 0.01·(20/1e9)² = 4e-18 s. The expression divides
    // by 1e-09 as a rating would, to reach the same last digit.
    EXPECT_EQ(zero.dev.time_for(1.0, 0.0).t, 0.01 * std::pow(20.0 / (1.0 / 1e-09), 2.0));
}

TEST(Device, PlottedCharacteristic) {
    struct Case {
        std::string label;
        std::initializer_list<Setting> settings;
        // The plotted times include the breaker. For "oc", 1.02 times the pickup gives
        // 0.014/(1.02^0.02 − 1) = 35.342 s, plus 0.05 s. The upper current is 60 times the lower
        // one: 102 A leads to 6120 A, 162 A to 9720 A.
        double loI, loT, hiI, hiT;
    };
    for (const Case& c : {Case{"oc",
                               {{"protType", Value("oc")}, {"ocIs", Value(100.0)}},
                               102.0,
                               35.39184531635119,
                               6120.0,
                               0.21324060346157286},
                          Case{"lsi", {{"protType", Value("lsi")}}, 106.0, 320.44871840512633, 6360.0, 0.07},
                          Case{"fuse", {{"swKind", Value("fuse")}}, 162.0, fuse_time(1.62), 9720.0, fuse_time(97.2)}}) {
        SCOPED_TRACE(c.label);
        const OneSwitch s(c.settings);
        const std::vector<CurvePoint> points = s.dev.curve();
        ASSERT_EQ(points.size(), 60U);
        EXPECT_EQ(points.front().I, c.loI);
        EXPECT_NEAR(points.front().t, c.loT, 1e-12 * c.loT);  // the lower end is 1.02·Is to its last digit
        EXPECT_NEAR(points.back().I, c.hiI, 1e-12 * c.hiI);   // 60·lo through the power of (hi/lo)^1
        EXPECT_NEAR(points.back().t, c.hiT, 1e-12);
        // Evenly spaced on a logarithmic axis: the ratio of neighbours is 60^(1/59) throughout.
        for (std::size_t k = 1; k < points.size(); ++k) {
            // The two sixties are unrelated: the base is the span hi/lo, while 59 is the number of
            // intervals between 60 points. Changing the default point count alters only the
            // exponent.
            EXPECT_NEAR(points[k].I / points[k - 1].I, std::pow(60.0, 1.0 / 59.0), 1e-12);
            EXPECT_LE(points[k].t, points[k - 1].t);  // the trip unit is flat on its definite stages
        }
    }
    // The argument sets the number of points; two leave just the ends of the range.
    const OneSwitch few({{"protType", Value("oc")}, {"ocIs", Value(100.0)}});
    EXPECT_EQ(few.dev.curve(2).size(), 2U);
    // Without a finite, positive pickup or rating there is no range to sample. The zero-rated fuse
    // thus has no curve, although time_for still gives it a time through the floored rating.
    for (const auto& settings : {std::initializer_list<Setting>{{"protType", Value("oc")}},
                                 std::initializer_list<Setting>{{"swKind", Value("fuse")}, {"fuseIn", Value(0.0)}},
                                 std::initializer_list<Setting>{{"protType", Value("lsi")}, {"lsiIr", Value(-1.0)}},
                                 std::initializer_list<Setting>{{"swKind", Value("fuse")}, {"fuseIn", Value("inf")}}}) {
        const OneSwitch s(settings);
        EXPECT_TRUE(s.dev.curve().empty()) << s.dev.kind;
    }
}

}  // namespace
}  // namespace tarvolt::protection
