/*
 * Pins down how loosely or strictly the short-circuit code reads an element's free attributes, and
 * what it concludes from them. The first tests cover the basic readings of flags, numbers and
 * ports; the later ones cover the decisions on whether a generator acts as a current source and
 * how many amperes it gives. Attributes are set directly on dipoles of small networks, mostly
 * without any wiring, since these functions look at a single element.
 */
#include "shortcircuit/element_tests.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/networks.hpp"

namespace tarvolt::shortcircuit {
namespace {

using core::Value;
using network::Network;

TEST(Truthy, OnlyTheBooleanAndTheWordTrue) {
    struct Case {
        Value v;
        bool truthy;
    };
    // Case is ignored but spaces are not, and no number counts as true, not even 1.
    for (const Case& k :
         {Case{Value(true), true}, Case{Value("true"), true}, Case{Value("TRUE"), true}, Case{Value(" true"), false},
          Case{Value("1"), false}, Case{Value("yes"), false}, Case{Value(1), false}, Case{Value(1.0), false},
          Case{Value(false), false}, Case{Value(), false}}) {
        SCOPED_TRACE(core::valueText(k.v));
        EXPECT_EQ(truthy(k.v), k.truthy);
    }
}

// Text is never parsed: "12" gives the caller's default of 7, while a boolean true reads as 1.
// has() asks only whether a key exists, so it accepts the same text that num() passes over, and
// one key of its list is enough.
TEST(Num, NumbersAndBooleansOnly) {
    Network net;
    network::Dipole& d = net.dipole(network::addResistor(net, Value(1.0)));
    d.extra().set("text", Value("12"));
    d.extra().set("flag", Value(true));
    d.extra().set("n", Value(3));
    EXPECT_EQ(num(d, "text", 7.0), 7.0);
    EXPECT_EQ(num(d, "flag"), 1.0);
    EXPECT_EQ(num(d, "n"), 3.0);
    EXPECT_EQ(num(d, "missing", 0.8), 0.8);
    EXPECT_TRUE(has(d, {"missing", "text"}));
    EXPECT_FALSE(has(d, {"missing"}));
}

TEST(PortById, OwnIdentifierFirstThenAListedOne) {
    Network net;
    const auto r = network::addResistor(net, Value(1.0));
    net.dipole(r).portIn().setId(Value(10));
    net.dipole(r).portOut().setId(Value(11));
    // 99 is no port's own identifier, so it can be found only through the list of connected ports.
    net.dipole(r).portOut().setIdConnectedPorts(Value(Value::List{Value(99)}));
    EXPECT_EQ(port_by_id(net, 11), net.dipole(r).portOutIndex());
    EXPECT_EQ(port_by_id(net, 99), net.dipole(r).portOutIndex());
    EXPECT_EQ(port_by_id(net, 98), std::nullopt);
}

TEST(BusPort, WhicheverWayTheGeneratorIsConnected) {
    const testing::ScCheck c = testing::scCheckNetwork();
    const Network& net = *c.net;
    // The infeed runs N → A, the load B → N, the line A → B.
    EXPECT_EQ(bus_port(net.dipole(c.source)), net.dipole(c.source).portOutIndex());
    EXPECT_EQ(bus_port(net.dipole(c.load)), net.dipole(c.load).portInIndex());
    // A line has neither end on the neutral, so no single port can be called its bus side.
    EXPECT_EQ(bus_port(net.dipole(c.line)), std::nullopt);
}

TEST(IsCurrentSource, ModelsStatcomsAndDfigs) {
    struct Case {
        const char* type;
        const char* key;
        const char* value;
        bool currentSource;
    };
    // scModel keeps its spaces, so " inverter" is not recognised, whereas derType is trimmed and "
    // STATCOM " is. The element class counts as well: a PQbus is refused with the very model that
    // makes a PVbus a current source.
    for (const Case& k : {Case{"PVbus", "scModel", "Inverter", true}, Case{"PVbus", "scModel", " inverter", false},
                          Case{"PQbus", "scModel", "inverter", false}, Case{"SlackBus", "scModel", "pf", true},
                          Case{"PVbus", "derType", "  STATCOM ", true}, Case{"PVbus", "derType", "svc", false},
                          Case{"PVbus", "scModel", "", false}}) {
        SCOPED_TRACE(std::string(k.type) + " " + k.key + "=" + k.value);
        Network net;
        const auto d = net.addDipole(std::string(k.type));
        net.dipole(d).extra().set(k.key, Value(k.value));
        EXPECT_EQ(is_current_source(net.dipole(d)), k.currentSource);
    }
    Network net;
    const auto dfig = net.addDipole(std::string("SlackBus"));
    net.dipole(dfig).extra().set("derType", Value("dfig"));
    net.dipole(dfig).extra().set("scModel", Value("inverter"));
    EXPECT_FALSE(is_current_source(net.dipole(dfig)));  // a crowbar DFIG whatever scModel says
    // For a DFIG it is dfScMode that decides, again without regard to case.
    net.dipole(dfig).extra().set("dfScMode", Value("Converter"));
    EXPECT_TRUE(is_current_source(net.dipole(dfig)));
    // A given Isk comes before the machine data, even without a rating.
    net.dipole(dfig).extra().set("Isk", Value(500));
    EXPECT_EQ(converter_current(net.dipole(dfig), 20000.0), 500.0);
}

// Each case sets its attributes on a fresh PVbus and asks for the current at 20 kV, given in volts
// while the ratings are in MVA. Isk wins over everything else: the first case returns 500 A
// although its 3 MVA alone would give 95.263 A.
TEST(ConverterCurrent, RatingRules) {
    struct Setting {
        const char* key;
        Value value;
    };
    struct Case {
        std::vector<Setting> settings;
        // Used as the rating only when the settings give none. The factor 1.1 then enters twice:
        // 1.1 × 0.5 = 0.55 MVA, and 1.1 × 0.55 MVA/(√3 × 20 kV) = 17.465 A. With no power either,
        // the current is 0.
        double Pgen;
        double amperes;
    };
    // I = Imax·S/(√3·U): 1.1 × 1 MVA/(√3 × 20 kV) = 31.754 A; a battery takes 1.2 (34.641 A); a STATCOM its larger
    // reactive limit (3 Mvar: 95.263 A); without rating 1.1·|Pgen| (0.55 MVA: 17.465 A).
    const std::vector<Case> cases{
        {{{"Isk", Value(500.0)}, {"Sn", Value(3.0)}}, 0.0, 500.0},
        {{{"Sn", Value(1.0)}}, 0.0, 31.754},
        {{{"Sn", Value(1.0)}, {"derType", Value("bess")}}, 0.0, 34.641},
        {{{"Sn", Value(1.0)}, {"derType", Value(" bess")}}, 0.0, 31.754},
        {{{"derType", Value("statcom")}, {"statQmax", Value(2.0)}, {"statQmin", Value(-3.0)}}, 0.0, 95.263},
        {{}, 0.5, 17.465},
        {{}, 0.0, 0.0},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(n);
        Network net;
        const auto d = network::addPVbus(net, Value(cases[n].Pgen));
        // Values are stored untrimmed, which is the point of " bess": the space keeps it from
        // being taken for a battery, and the factor stays 1.1 instead of 1.2.
        for (const Setting& s : cases[n].settings) net.dipole(d).extra().set(s.key, s.value);
        EXPECT_NEAR(converter_current(net.dipole(d), 20000.0), cases[n].amperes, 5e-4);  // figures to 1 mA
    }
}

}  // namespace
}  // namespace tarvolt::shortcircuit
