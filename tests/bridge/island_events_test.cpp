/*
 * Turns the text attributes of an islanding, closing or reconnection event into simulator events,
 * and checks the labels, times and error messages that come out. The coupling line is looked up by
 * name first, either in a given list of names and line numbers or through a Topology; only then
 * are the time and the reconnection settings read. Reconnection settings also have a reader of
 * their own, which is tested directly for its defaults.
 */
#include "bridge/island_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bridge/topology.hpp"
#include "core/errors.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using testing::expectError;
using Named = std::vector<std::pair<std::string, int>>;

// A merged line such as L1+SW1 answers to its full name or to either part around the plus sign,
// and "L1 - 2" answers to the text before its dash.
TEST(IslandEvents, CouplingLineFoundByPartWholeNameOrPrefixBeforeDash) {
    struct Case {
        std::string line;
        Named lines;
        int k;
    };
    const Named coupled{{"T1", 0}, {"L1+SW1", 3}};
    for (const Case& c : {Case{"L1", coupled, 3}, Case{"SW1", coupled, 3}, Case{"L1+SW1", coupled, 3},
                          Case{"L1", {{"L12", 0}, {"L1 - 2", 5}}, 5},
                          // the first match in line order is used, whatever its kind of match
                          Case{"PCC", {{"PCC - nord", 2}, {"PCC", 1}}, 2}}) {
        SCOPED_TRACE(c.line);
        const std::vector<der::dynamics::Event> events =
            island_events("island", {{"line", c.line}, {"t", "1.0"}}, c.lines);
        ASSERT_EQ(events.size(), 1U);
        // The label repeats the name that was asked for, so asking for SW1 shows SW1 and not the
        // merged L1+SW1.
        EXPECT_EQ(events[0].label, "îlotage : ouverture du point de couplage " + c.line);
        EXPECT_EQ(events[0].t, 1.0);
    }
}

TEST(IslandEvents, LabelsByType) {
    const Named lines{{"PCC", 4}};
    struct Case {
        std::string typ;
        std::string label;
    };
    for (const Case& c : {Case{"island", "îlotage : ouverture du point de couplage PCC"},
                          Case{"line_close", "fermeture de PCC (sans synchro-check)"},
                          Case{"reconnect", "demande de reconnexion par PCC"}}) {
        SCOPED_TRACE(c.typ);
        // The blanks around 2.5 are deliberate: times arrive as text and are trimmed before
        // conversion.
        const std::vector<der::dynamics::Event> events = island_events(c.typ, {{"line", "PCC"}, {"t", " 2.5 "}}, lines);
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].label, c.label);
        EXPECT_EQ(events[0].t, 2.5);
    }
}

// Missing attributes fall back to defaults: active, a timeout of 30 and no explicit limits. The
// limits count only as a complete set of three.
TEST(IslandEvents, ReconnectSettings) {
    const der::dynamics::ReconnectSettings plain = reconnect_settings("reconnect", {}, "PCC");
    EXPECT_TRUE(plain.active);
    EXPECT_FALSE(plain.limits.has_value());
    EXPECT_EQ(plain.timeout, 30.0);
    EXPECT_EQ(plain.name, "PCC");

    // two of the three limits are no limits: the rating-based ones apply
    EXPECT_FALSE(reconnect_settings("reconnect", {{"df", "0.1"}, {"dv", "3"}}, "X").limits.has_value());
    const der::dynamics::ReconnectSettings given =
        reconnect_settings("reconnect", {{"df", "0.2"}, {"dv", "5"}, {"dphi", "15"}, {"timeout", "12"}}, "X");
    ASSERT_TRUE(given.limits.has_value());
    EXPECT_EQ(*given.limits, (der::dynamics::SyncLimits{0.2, 5.0, 15.0}));
    EXPECT_EQ(given.timeout, 12.0);

    struct Case {
        std::string active;
        bool on;
    };
    // When present, the text is trimmed and compared without regard to case. It is not a test for
    // non-zero, since 2 is off while 1.0 is on, and an empty text is off although a missing
    // attribute means on.
    for (const Case& c : {Case{"non", false}, Case{"0", false}, Case{"", false}, Case{"2", false}, Case{" OUI ", true},
                          Case{"1.0", true}, Case{"True", true}}) {
        SCOPED_TRACE(c.active);
        EXPECT_EQ(reconnect_settings("reconnect", {{"active", c.active}}, "X").active, c.on);
    }
}

// Each kind of bad input has its own error type: an unknown line or a non-finite number is a
// BridgeError, a missing time a KeyError, and text that is no number a ValueError.
TEST(IslandEvents, Refusals) {
    const Named lines{{"L1+SW1", 0}};
    // the line is looked for before the time is read: a missing t is not what is reported
    expectError<core::BridgeError>(
        [&] {
            (void)island_events("island", {{"line", "L12"}}, lines);
        },
        "élément série \"L12\" introuvable (point de couplage)");
    // A missing line attribute is handled as an empty name, so it ends in the same not-found
    // message with nothing between the quotes.
    expectError<core::BridgeError>(
        [&] {
            (void)island_events("island", {{"t", "1"}}, lines);
        },
        "élément série \"\" introuvable (point de couplage)");
    expectError<core::KeyError>([&] { (void)island_events("island", {{"line", "L1"}}, lines); }, "'t'");
    expectError<core::ValueError>(
        [&] {
            (void)island_events("line_close", {{"line", "L1"}, {"t", "un"}}, lines);
        },
        "évènement line_close : attribut t non numérique ('un')");
    struct Case {
        EventAttributes a;
        std::string text;
    };
    // These texts do parse as numbers, so they pass the numeric check and are stopped by the
    // finiteness check, which names the attribute and quotes its text.
    for (const Case& c : {
             Case{{{"line", "L1"}, {"t", "inf"}}, "évènement reconnect : valeur non finie pour l'attribut t (inf)"},
             Case{{{"line", "L1"}, {"t", "1"}, {"df", "nan"}, {"dv", "1"}, {"dphi", "1"}},
                  "évènement reconnect : valeur non finie pour l'attribut df (nan)"},
             Case{{{"line", "L1"}, {"t", "1"}, {"timeout", "-inf"}},
                  "évènement reconnect : valeur non finie pour l'attribut timeout (-inf)"},
         }) {
        SCOPED_TRACE(c.text);
        // The settings are read while the event is being built, so a bad timeout or limit is
        // refused here and not later during the simulation.
        expectError<core::BridgeError>([&] { (void)island_events("reconnect", c.a, lines); }, c.text);
    }
}

// A ─[L1]─ M ─[SW1]─ B, with the slack at A and a load at B: one series element named L1+SW1.
TEST(IslandEvents, SeriesNamesComeFromTheTopology) {
    using core::Value;
    auto net = std::make_unique<network::Network>();
    net->setUbase(20.0);
    testing::Wiring w(*net);
    w.place(network::addSlackBus(*net, Value(20.0), Value(0.0), {}, {}, {}, Value("S")), "A", "N");
    w.place(network::addImpedance(*net, Value(Value::List{Value(1.0), Value(2.0)}), {}, Value("L1")), "A", "M");
    w.place(network::addImpedance(*net, Value(Value::List{Value(0.01), Value(0.0)}), {}, Value("SW1")), "M", "B");
    w.place(network::addPQbus(*net, Value(1.0), Value(0.5), {}, Value("Load")), "B", "N");
    w.neutralAt("N");
    const Topology topo(*net);
    // Nothing but the two impedances meets at M, so they carry the same current and merge into one
    // series element. The size is asserted first because index 0 is read next.
    ASSERT_EQ(topo.series().size(), 1U);
    ASSERT_EQ(topo.series_name(0), "L1+SW1");
    // This overload takes its names from the topology, and LineOf pairs series element 0 with 7.
    // Part names work here too: SW1 finds the merged element.
    const std::vector<der::dynamics::Event> events =
        island_events("island", {{"line", "SW1"}, {"t", "0.5"}}, topo, LineOf{{0, 7}});
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].label, "îlotage : ouverture du point de couplage SW1");
}

}  // namespace
}  // namespace tarvolt::bridge
