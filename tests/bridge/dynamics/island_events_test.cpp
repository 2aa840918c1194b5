#include "bridge/dynamics/island_events.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/dispatch.hpp"
#include "bridge/topology.hpp"
#include "core/errors.hpp"
#include "core/value.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"
#include "support/rms_networks.hpp"

namespace tarvolt::bridge {
namespace {

using testing::expectError;
using Named = std::vector<std::pair<std::string, int>>;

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
        const std::vector<der::dynamics::Event> events = island_events(c.typ, {{"line", "PCC"}, {"t", " 2.5 "}}, lines);
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].label, c.label);
        EXPECT_EQ(events[0].t, 2.5);
    }
}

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
    for (const Case& c : {Case{"non", false}, Case{"0", false}, Case{"", false}, Case{"2", false}, Case{" OUI ", true},
                          Case{"1.0", true}, Case{"True", true}}) {
        SCOPED_TRACE(c.active);
        EXPECT_EQ(reconnect_settings("reconnect", {{"active", c.active}}, "X").active, c.on);
    }
}

TEST(IslandEvents, Refusals) {
    const Named lines{{"L1+SW1", 0}};
    // the line is looked for before the time is read: a missing t is not what is reported
    expectError<core::BridgeError>(
        [&] {
            (void)island_events("island", {{"line", "L12"}}, lines);
        },
        "élément série \"L12\" introuvable (point de couplage)");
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
        "évènement line_close : nombre attendu pour 't', 'un' reçu");
    struct Case {
        EventAttributes a;
        std::string text;
    };
    for (const Case& c : {
             Case{{{"line", "L1"}, {"t", "inf"}}, "attribut 't' de l'évènement reconnect : valeur non finie (inf)"},
             Case{{{"line", "L1"}, {"t", "1"}, {"df", "nan"}, {"dv", "1"}, {"dphi", "1"}},
                  "attribut 'df' de l'évènement reconnect : valeur non finie (nan)"},
             Case{{{"line", "L1"}, {"t", "1"}, {"timeout", "-inf"}},
                  "attribut 'timeout' de l'évènement reconnect : valeur non finie (-inf)"},
         }) {
        SCOPED_TRACE(c.text);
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
    ASSERT_EQ(topo.series().size(), 1U);
    ASSERT_EQ(topo.series_name(0), "L1+SW1");
    const std::vector<der::dynamics::Event> events =
        island_events("island", {{"line", "SW1"}, {"t", "0.5"}}, topo, LineOf{{0, 7}});
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].label, "îlotage : ouverture du point de couplage SW1");
}

}  // namespace
}  // namespace tarvolt::bridge

// The islanding events through a whole dynamic study of a drawn microgrid.
namespace tarvolt::bridge {
namespace {

using core::Value;

// 20 kV, 100 MVA study base. The grid "S" (behind Xd 0.4 Ω) feeds node B through the coupling line "PCC"
// (0.8 + j2 Ω), or through the parallel circuits given instead; at B a 5 MVA grid-forming battery inverter "G"
// gives 1 MW at 20 kV and the load "Load" takes 3 MW + j1 Mvar.
//
//   A ──[PCC]── B ─── G (grid forming, droop)
//   │           └──── Load
//  [S]
struct Microgrid {
    using Circuit = std::pair<std::string, std::complex<double>>;  // name, Ω
    std::unique_ptr<network::Network> net = std::make_unique<network::Network>();
    network::DipoleIndex grid, line, gfm, load;

    explicit Microgrid(const std::vector<Circuit>& pcc = {{"PCC", {0.8, 2.0}}}) {
        net->setUbase(20.0);
        testing::Wiring w(*net);
        grid = w.place(network::addSlackBus(*net, Value(20.0), Value(0.0), {}, {}, {}, Value("S")), "A", "N");
        net->dipole(grid).extra().set("Xd", Value(0.4));
        for (const auto& [name, z] : pcc) {
            line = w.place(
                network::addImpedance(*net, Value(Value::List{Value(z.real()), Value(z.imag())}), {}, Value(name)),
                "A", "B");
        }
        gfm = w.place(network::addPVbus(*net, Value(1.0), Value(0.0), Value(20.0), Value(0.0), {}, {}, {}, Value("G")),
                      "B", "N");
        net->dipole(gfm).extra().set("derType", Value("bess"));
        net->dipole(gfm).extra().set("Sn", Value(5.0));
        load = w.place(network::addPQbus(*net, Value(3.0), Value(1.0), {}, Value("Load")), "B", "N");
        w.neutralAt("N");
    }
    [[nodiscard]] std::vector<double> tag(network::DipoleIndex d, const std::string& key) const {
        std::vector<double> out;
        for (const Value& x : std::as_const(*net).dipole(d).out_tags()->find(key)->asList()) {
            out.push_back(x.real().value());
        }
        return out;
    }
};

core::XmlTree dynamicRequest(const std::string& t_end,
                             const std::vector<std::vector<std::pair<std::string, std::string>>>& events) {
    core::XmlTree root = testing::settingsTree({{"dyn-sbase", "100"}, {"t-end", t_end}, {"record-points", "100"}});
    for (const auto& e : events) testing::appendEvent(root, e);
    return root;
}

// The event log lines of a dynamics section: (t text, label).
std::vector<std::pair<std::string, std::string>> eventLog(const std::string& section) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string open = "<event-log t=\"";
    for (std::size_t at = section.find(open); at != std::string::npos; at = section.find(open, at + 1)) {
        const std::size_t quote = section.find('"', at + open.size());
        const std::size_t end = section.find("</event-log>", quote);
        out.emplace_back(section.substr(at + open.size(), quote - at - open.size()),
                         section.substr(quote + 2, end - quote - 2));
    }
    return out;
}

// The number written after `key` in a log text ("Δf = 0.398 Hz" gives 0.398 for "Δf = ").
double numberAfter(const std::string& text, const std::string& key) {
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return std::nan("");
    return std::stod(text.substr(at + key.size()));
}

TEST(IslandEventsStudy, IslandCarriesItsLoadAndAPassiveSynchroniserTimesOut) {
    Microgrid m;
    const std::string section =
        dispatch_solve(*m.net,
                       dynamicRequest("8", {{{"type", "island"}, {"line", "PCC"}, {"t", "1"}},
                                            {{"type", "reconnect"}, {"line", "PCC"}, {"t", "4"}, {"active", "non"},
                                             {"timeout", "2"}}}),
                       "dynamics");
    const auto log = eventLog(section);
    ASSERT_EQ(log.size(), 3u) << section.substr(0, 400);
    EXPECT_EQ(log[0], (std::pair<std::string, std::string>{"1", "îlotage : ouverture du point de couplage PCC"}));
    EXPECT_EQ(log[1], (std::pair<std::string, std::string>{"4", "demande de reconnexion par PCC"}));
    EXPECT_TRUE(log[2].second.starts_with("PCC : synchronisation impossible en 2 s (Δf = ")) << log[2].second;
    EXPECT_NEAR(std::stod(log[2].first), 6.0, 0.1);   // the time-out runs from the request

    // Records every 0.08 s: index 0 is the initial state, 12 (0.96 s) still connected, 48 (3.84 s) in island.
    const std::vector<double> ps = m.tag(m.grid, "Pt"), pg = m.tag(m.gfm, "Pt"), qg = m.tag(m.gfm, "Qt");
    const std::vector<double> vb = m.tag(m.load, "Vt"), fg = m.tag(m.gfm, "ft");
    ASSERT_EQ(ps.size(), 101u);
    // Connected, the inverter holds its 1 MW and the grid gives the rest of the load and the line loss.
    EXPECT_NEAR(pg[12], 1.0, 1e-6);   // initial load-flow precision
    EXPECT_GT(ps[12], 2.0);
    // Islanded, the grid gives nothing, and the inverter alone feeds the load, whose admittance was fixed at
    // its initial voltage: P = 3 MW (V/V0)², Q = 1 Mvar (V/V0)². Tolerances: the network solution of a step.
    for (const std::size_t k : {std::size_t{48}, std::size_t{100}}) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(ps[k], 0.0, 1e-9);
        const double ratio = vb[k] / vb[0];
        EXPECT_NEAR(pg[k], 3.0 * ratio * ratio, 1e-6);
        EXPECT_NEAR(qg[k], 1.0 * ratio * ratio, 1e-6);
    }
    // The droop lowers the island frequency by mp = 2 % per unit of extra power on 5 MVA: about 2 MW more
    // gives about 0.4 Hz less; the exact figure follows the power actually carried.
    const double df = 50.0 * 0.02 * (pg[100] - 1.0) / 5.0;
    EXPECT_NEAR(fg[100], 50.0 - df, 1e-3);   // the filtered power settles with the voltage, well within 2 s
    EXPECT_NEAR(df, 0.4, 0.05);
    // The time-out names the frequency gap, island minus grid, that kept the passive synchroniser from closing
    // (written to 1 mHz).
    EXPECT_NEAR(numberAfter(log[2].second, "Δf = "), -df, 2e-3);
}

// A synchro-check limit of +inf checks nothing and a time-out of +inf never gives up: the passive synchroniser,
// which the island's 0.4 Hz drift keeps from closing within 0.1 Hz, closes once its 0.05 s have passed with every
// limit +inf, and waits to the end of the run without a time-out.
TEST(IslandEventsStudy, InfiniteLimitsAndTimeOutAreNone) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case { Fields reconnect; std::size_t lines; };
    const Fields passive{{"type", "reconnect"}, {"line", "PCC"}, {"t", "4"}, {"active", "non"}};
    Fields unlimited = passive, patient = passive;
    for (const std::string key : {"df", "dv", "dphi"}) unlimited.emplace_back(key, "inf");
    patient.emplace_back("timeout", "inf");
    for (const Case& c : {Case{unlimited, 3}, Case{patient, 2}}) {
        SCOPED_TRACE(c.lines);
        Microgrid m;
        const std::string section =
            dispatch_solve(*m.net,
                           dynamicRequest("8", {{{"type", "island"}, {"line", "PCC"}, {"t", "1"}}, c.reconnect}),
                           "dynamics");
        const auto log = eventLog(section);
        ASSERT_EQ(log.size(), c.lines) << section.substr(0, 600);
        EXPECT_EQ(log[1], (std::pair<std::string, std::string>{"4", "demande de reconnexion par PCC"}));
        if (c.lines == 3) {
            EXPECT_TRUE(log[2].second.starts_with("reconnexion par PCC (synchro-check : Δf = ")) << log[2].second;
            EXPECT_NEAR(std::stod(log[2].first), 4.05, 2e-3);  // the first step 0.05 s after the request, dt 1 ms
            EXPECT_GT(std::abs(numberAfter(log[2].second, "Δf = ")), 0.1);  // beyond a 5 MVA island's own limit
        }
    }
}

TEST(IslandEventsStudy, ActiveSynchroniserClosesInsideItsLimitsAndTheGridTakesOverAgain) {
    Microgrid m;
    const std::string section =
        dispatch_solve(*m.net,
                       dynamicRequest("20", {{{"type", "island"}, {"line", "PCC"}, {"t", "1"}},
                                             {{"type", "reconnect"}, {"line", "PCC"}, {"t", "3"}}}),
                       "dynamics");
    const auto log = eventLog(section);
    ASSERT_EQ(log.size(), 3u) << section.substr(0, 400);
    EXPECT_EQ(log[1].second, "demande de reconnexion par PCC");
    const std::string& closing = log[2].second;
    ASSERT_TRUE(closing.starts_with("reconnexion par PCC (synchro-check : Δf = ")) << closing;
    // A 5 MVA island closes within 0.1 Hz, 3 % and 10°.
    EXPECT_LE(std::abs(numberAfter(closing, "Δf = ")), 0.1);
    EXPECT_LE(std::abs(numberAfter(closing, "ΔV = ")), 3.0);
    EXPECT_LE(std::abs(numberAfter(closing, "Δφ = ")), 10.0);
    const double t_close = std::stod(log[2].first);
    EXPECT_GT(t_close, 3.0);

    const std::vector<double> ps = m.tag(m.grid, "Pt"), fg = m.tag(m.gfm, "ft");
    // Back on the grid, the inverter turns at the grid's frequency and the grid feeds the load again.
    EXPECT_NEAR(fg.back(), 50.0, 1e-3);
    EXPECT_GT(ps.back(), 0.5);
}

// The coupling point doubled into two circuits of twice the impedance (the same 0.8 + j2 Ω in parallel), both
// open by 2 s. A reconnection joins again what an island separated: after an island, it closes the whole coupling
// point the island opened, whichever circuit it names and wherever the island is written; with no island before
// it, it closes the circuits it names.
TEST(IslandEventsStudy, ReconnectionClosesWhatTheIslandOpened) {
    using Event = std::vector<std::pair<std::string, std::string>>;
    const auto event = [](const std::string& type, const std::string& line, const std::string& t) {
        return Event{{"type", type}, {"line", line}, {"t", t}};
    };
    struct Case { std::string label; std::vector<Event> events; std::string line; double r; };
    // Back on the grid, the line carries the grid's current I through the resistance of the circuits in: both
    // (0.8 Ω) or one (1.6 Ω).
    for (const Case& c : {
             Case{"after an island, the whole name",
                  {event("line_trip", "PCCa", "1"), event("island", "PCCb", "1.5"),
                   event("reconnect", "PCCb+PCCa", "3")},
                  "PCCb+PCCa", 0.8},
             Case{"after an island, the circuit tripped before it",
                  {event("line_trip", "PCCa", "1"), event("island", "PCCb", "1.5"), event("reconnect", "PCCa", "3")},
                  "PCCa", 0.8},
             Case{"after an island written later",
                  {event("reconnect", "PCCa", "3"), event("island", "PCCa", "1.5")}, "PCCa", 0.8},
             Case{"after two trips",
                  {event("line_trip", "PCCa", "1"), event("line_trip", "PCCb", "1.5"), event("reconnect", "PCCa", "3")},
                  "PCCa", 1.6},
         }) {
        SCOPED_TRACE(c.label);
        Microgrid m({{"PCCa", {1.6, 4.0}}, {"PCCb", {1.6, 4.0}}});
        const std::string section = dispatch_solve(*m.net, dynamicRequest("20", c.events), "dynamics");
        const auto log = eventLog(section);
        ASSERT_EQ(log.size(), c.events.size() + 1) << section.substr(0, 400);
        EXPECT_EQ(log[log.size() - 2].second, "demande de reconnexion par " + c.line);
        EXPECT_TRUE(log.back().second.starts_with("reconnexion par " + c.line + " (synchro-check : "))
            << log.back().second;
        const std::vector<double> ps = m.tag(m.grid, "Pt"), is = m.tag(m.grid, "It"), pg = m.tag(m.gfm, "Pt");
        const std::vector<double> vb = m.tag(m.load, "Vt");
        EXPECT_NEAR(ps[25], 0.0, 1e-9);  // 2 s: islanded
        // Power balance at the end: the grid gives the load, an admittance fixed at its initial voltage
        // (3 MW·(V/V0)²), less what G gives, plus the line's loss 3·R·I² (the grid's reactance takes none).
        const double ratio = vb.back() / vb.front();
        const double loss = 3.0 * c.r * is.back() * is.back() * 1e-6;  // MW
        EXPECT_NEAR(ps.back(), 3.0 * ratio * ratio - pg.back() + loss, 1e-8);  // the network solution's precision
    }
    // With PCCb still in, the coupling point separates no island: across the open PCCa that the synchroniser
    // watches, the island is joined to the grid already.
    Microgrid m({{"PCCa", {1.6, 4.0}}, {"PCCb", {1.6, 4.0}}});
    expectError<core::BridgeError>(
        [&] {
            (void)dispatch_solve(*m.net,
                                 dynamicRequest("5", {{{"type", "line_trip"}, {"line", "PCCa"}, {"t", "1"}},
                                                      {{"type", "reconnect"}, {"line", "PCCb+PCCa"}, {"t", "3"}}}),
                                 "dynamics");
        },
        "reconnexion par PCCb+PCCa : la ligne ne sépare pas un îlot du réseau");
}

TEST(IslandEventsStudy, ClosingWithoutCheckReconnectsAtOnce) {
    Microgrid m;
    const std::string section =
        dispatch_solve(*m.net,
                       dynamicRequest("10", {{{"type", "island"}, {"line", "PCC"}, {"t", "1"}},
                                             {{"type", "line_close"}, {"line", "PCC"}, {"t", "2"}}}),
                       "dynamics");
    const auto log = eventLog(section);
    ASSERT_EQ(log.size(), 2u) << section.substr(0, 400);
    EXPECT_EQ(log[1], (std::pair<std::string, std::string>{"2", "fermeture de PCC (sans synchro-check)"}));
    const std::vector<double> ps = m.tag(m.grid, "Pt"), pg = m.tag(m.gfm, "Pt"), fg = m.tag(m.gfm, "ft");
    EXPECT_NEAR(ps[15], 0.0, 1e-9);  // 1.5 s, islanded
    // Closed out of phase (the island had drifted by about 0.4 Hz), the line swings, then the grid again gives
    // the part of the load that the inverter's set-point leaves: the power-limit integrator that the closing
    // swing wound up is back at zero and stays there, instead of chattering around it 1.2 % off the set-point.
    EXPECT_GT(ps.back(), 1.5);
    ASSERT_EQ(pg.size(), 101u);
    for (std::size_t k = 90; k < pg.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(pg[k], 1.0, 1e-6);   // MW: what is left of the swing after 7 s
        EXPECT_NEAR(fg[k], 50.0, 1e-8);  // Hz
    }
}

}  // namespace
}  // namespace tarvolt::bridge
