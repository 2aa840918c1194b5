/*
 * Checks how the event elements of a dynamic study request become timed, labelled actions on an
 * RMS simulation, and which requests are refused. The helpers write a request tree in memory and
 * build a two-bus model from it. The model has to exist before the events are read, because buses,
 * lines and devices named in the request are looked up against it. The tests then compare times
 * and labels, or run an event's action directly on the simulator and look at the state it changed,
 * with no time stepping. A short last test covers the events of tap changers.
 */
#include "bridge/dynamics/events.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/dynamics/rms_model.hpp"
#include "core/errors.hpp"
#include "core/request_tree.hpp"
#include "core/value.hpp"
#include "der/dynamics/grid_following.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"
#include "support/rms_networks.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using testing::expectError;

// One <event> of the request: its attributes, then its child elements with their texts.
struct EventSpec {
    // A list of pairs keeps the written order, and the same field may also appear among the
    // children, which the precedence case below relies on.
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::pair<std::string, std::string>> children;
};

// Returns a request holding the settings, followed by one "event" element per spec in the order
// given. A caller that passes its own settings replaces the default list, so it must repeat
// "dyn-sbase" if it wants it.
core::XmlTree eventTree(const std::vector<EventSpec>& events,
                        const std::vector<std::pair<std::string, std::string>>& settings = {{"dyn-sbase", "100"}}) {
    using Builder = core::XmlTree::Builder;
    core::XmlTree tree = testing::settingsTree(settings);
    std::int32_t previous = core::XmlTree::noNode;
    // Walks to the last setting, so that the first event is linked after it. With no settings,
    // previous stays noNode and the event becomes the first child of the root.
    for (const auto child : tree.children(core::XmlTree::root())) previous = static_cast<std::int32_t>(child);
    for (const EventSpec& e : events) {
        const std::int32_t node = Builder::addNode(tree, "event");
        for (const auto& [name, value] : e.attributes) Builder::addAttribute(tree, node, name, value);
        Builder::link(tree, 0, previous, node);
        // Each event starts its own chain of children: the first has no earlier sibling, and the
        // next ones are linked after the child held here.
        std::int32_t inner = core::XmlTree::noNode;
        for (const auto& [tag, text] : e.children) {
            const std::int32_t c = Builder::addNode(tree, tag);
            Builder::link(tree, node, inner, c);
            // A child with an empty text is still added to the tree, just without any text.
            if (!text.empty()) Builder::appendText(tree, c, text);
            inner = c;
        }
        // The next event is linked after this one, which keeps the request order.
        previous = node;
    }
    return tree;
}

// The two-bus feeder of the RMS checks: slack "S" behind 0.4 Ω, line "Z", load "Load" (which names its node).
struct Study {
    // Must stay declared before the model: members are initialised in declaration order, and
    // building the model reads this network.
    testing::TwoBusFeeder c = testing::rmsTwoBus();
    RmsModel model;
    explicit Study(const core::XmlTree& root) : model(build_rms(*c.net, root)) {}
};

TEST(DynamicEvents, FieldsLabelsAndTimes) {
    const core::XmlTree root = eventTree({
        // The child wins over the attribute, and its blanks are trimmed; "-" reads as "_".
        {{{"type", "fault"}, {"bus", "Load"}, {"t-on", "0.1"}, {"z", "0.01 + 0.05j"}},
         {{"t_on", " 0.3 "}, {"t-off", "0.4"}}},
        {{{"type", "fault"}, {"bus", "Load"}, {"t_on", "1"}, {"t_off", "1.2"}}, {}},
        {{{"type", "load_step"}, {"bus", "Load"}, {"dp", "5"}, {"t", "2"}}, {}},
        {{{"type", "line_trip"}, {"line", "Z"}, {"t", "3"}}, {}},
        {{{"type", "set"}, {"device", "S"}, {"attr", "zth"}, {"value", "0.2"}, {"t", "4"}}, {}},
        {{{"type", "set"}, {"device", "S"}, {"attr", "v_set"}, {"value", "1.02"}, {"t", "5"}}, {}},
    });
    Study s(root);
    // Six elements give eight events, since a fault yields two: its start at t_on and its clearing
    // at t_off. The first one starts at 0.3 from the child, not at 0.1 from the attribute,
    // although the two names are spelt differently.
    const std::vector<der::dynamics::Event> events = dynamic_events(root, s.model);
    struct Expected { double t; std::string label; };
    const Expected expected[] = {
        {0.3, "défaut triphasé sur Load (Zf = 0.01 + 0.05j pu)"}, {0.4, "élimination du défaut sur Load"},
        {1.0, "défaut triphasé sur Load (Zf = 0 pu)"},           {1.2, "élimination du défaut sur Load"},
        {2.0, "échelon de charge sur Load : 5 MW, 0 Mvar"},      {3.0, ""},
        {4.0, "S.zth = 0.2"},
        // The grid's voltage set-point serves the initial load flow only: the log says the change does nothing.
        {5.0, "S.v_set = 1.02 (sans effet : v_set n'est lu qu'à l'initialisation)"},
    };
    ASSERT_EQ(events.size(), std::size(expected));
    for (std::size_t k = 0; k < events.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(events[k].t, expected[k].t);
        // An empty expected label means that the text is not compared, as for the line trip at 3
        // s, where only the time counts.
        if (!expected[k].label.empty()) {
            EXPECT_EQ(events[k].label, expected[k].label);
        }
    }
}

TEST(DynamicEvents, AvailablePowerOfAnInverter) {
    network::DipoleIndex gen{};
    const auto net = testing::oneElementAtB("PVbus", {{"derType", core::Value("pv")}}, gen);
    // The "attr" field is there to show that it has no influence: this type of event writes the
    // available power whatever attribute is named.
    const core::XmlTree root =
        eventTree({{{{"type", "p_avail"}, {"device", "Gen"}, {"attr", "ignored"}, {"value", "0.5"}, {"t", "4"}}, {}}});
    const RmsModel model = build_rms(*net, root);
    const std::vector<der::dynamics::Event> events = dynamic_events(root, model);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].t, 4.0);
    EXPECT_EQ(events[0].label, "puissance disponible de Gen : 0.5 pu");
    // Runs the action at once, whatever the event's time, so its effect can be read without a
    // simulation run.
    events[0].action(*model.sim);
    // The cast to a reference throws if device 1 is not a grid-following model, so a wrong model
    // type fails the test here.
    const auto& pv = dynamic_cast<const der::dynamics::GridFollowing&>(model.sim->device(1));
    // Compared as an optional: a value left unset is unequal to 0.5 and fails the check instead of
    // being read.
    EXPECT_EQ(pv.p_avail, std::optional<double>(0.5));
}

// The microgrid events open and close the line that carries the coupling point, with their own labels; the
// fields may be attributes or child elements.
TEST(DynamicEvents, CouplingPointEventsActOnTheirLine) {
    // The second event has no attributes at all, so even its type must be read from a child
    // element.
    const core::XmlTree root = eventTree({
        {{{"type", "island"}, {"line", "Z"}, {"t", "1"}}, {}},
        {{}, {{"type", "line_close"}, {"line", "Z"}, {"t", "2"}}},
        {{{"type", "reconnect"}, {"line", "Z"}, {"t", "3"}, {"active", "non"}}, {}},
    });
    Study s(root);
    std::vector<der::dynamics::Event> events = dynamic_events(root, s.model);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].t, 1.0);
    EXPECT_EQ(events[0].label, "îlotage : ouverture du point de couplage Z");
    EXPECT_EQ(events[1].t, 2.0);
    EXPECT_EQ(events[1].label, "fermeture de Z (sans synchro-check)");
    EXPECT_EQ(events[2].t, 3.0);
    EXPECT_EQ(events[2].label, "demande de reconnexion par Z");

    // The two-bus model has one line, the one of "Z".
    ASSERT_EQ(s.model.line_of.size(), 1u);
    // line_of gives the simulator's line index for a series element. The reference is taken before
    // the actions run, so the checks below see the state they change in place.
    const auto& line = s.model.rn().lines.at(static_cast<std::size_t>(s.model.line_of[0]));
    // Opening comes first: the closing that follows would prove nothing on a line still in
    // service. The reconnection's action is not run; only its time and label are checked.
    events[0].action(*s.model.sim);
    EXPECT_FALSE(line.in_service);
    events[1].action(*s.model.sim);
    EXPECT_TRUE(line.in_service);
}

TEST(DynamicEvents, Refusals) {
    // One faulty event and the text expected in its refusal. The refusal comes while the events
    // are read, not when they fall due: the cases at 1e9 s are refused although no simulation
    // runs.
    struct Case { EventSpec event; std::string message; };
    const Case cases[] = {
        {{{{"type", "fault"}, {"bus", "Load"}, {"t_off", "1"}}, {}}, "évènement fault : attribut 't_on' manquant"},
        {{{{"type", "fault"}, {"t_on", "1"}, {"t_off", "2"}}, {}}, "noeud non indiqué"},
        {{{{"type", "fault"}, {"bus", "Q"}, {"t_on", "1"}, {"t_off", "2"}}, {}}, "noeud \"Q\" introuvable"},
        {{{{"type", "fault"}, {"bus", "Load"}, {"t_on", "nan"}, {"t_off", "2"}}, {}},
         "attribut 't_on' de l'évènement fault : valeur non finie (nan)"},
        {{{{"type", "fault"}, {"bus", "Load"}, {"z", "infj"}, {"t_on", "1"}, {"t_off", "2"}}, {}},
         "attribut 'z' de l'évènement fault (partie imaginaire) : valeur non finie (inf)"},
        {{{{"type", "load_step"}, {"bus", "Load"}, {"dp", "inf"}, {"t", "1"}}, {}},
         "attribut 'dp' de l'évènement load_step : valeur non finie (inf)"},
        {{{{"type", "line_trip"}, {"line", "X"}, {"t", "1"}}, {}}, "élément série \"X\" introuvable"},
        {{{{"type", "line_trip"}, {"t", "1"}}, {}}, "élément série \"\" introuvable"},
        {{{{"type", "set"}, {"device", "S"}, {"value", "1"}, {"t", "1"}}, {}},
         "évènement set : attribut 'attr' manquant"},
        {{{{"type", "set"}, {"attr", "H"}, {"value", "1"}, {"t", "1"}}, {}}, "dispositif \"None\" introuvable"},
        {{{{"type", "p_avail"}, {"device", "PV9"}, {"value", "1"}, {"t", "1"}}, {}}, "dispositif \"PV9\" introuvable"},
        // A grid equivalent has no available power, and a misspelt name is no field of it.
        {{{{"type", "p_avail"}, {"device", "S"}, {"value", "1"}, {"t", "1"}}, {}},
         "dispositif \"S\" : attribut \"p_avail\" inconnu"},
        {{{{"type", "set"}, {"device", "S"}, {"attr", "v_sett"}, {"value", "1"}, {"t", "1"}}, {}},
         "dispositif \"S\" : attribut \"v_sett\" inconnu"},
        {{{{"type", "set"}, {"device", "S"}, {"attr", "s_mva"}, {"value", "1"}, {"t", "1"}}, {}},
         "dispositif \"S\" : l'attribut \"s_mva\" ne peut pas changer pendant une simulation"},
        // The request gives a number: a field that takes a text or only None cannot be set from it.
        {{{{"type", "set"}, {"device", "S"}, {"attr", "pf_type"}, {"value", "1"}, {"t", "1e9"}}, {}},
         "dispositif \"S\" : l'attribut \"pf_type\" ne prend pas de valeur numérique"},
        {{{{"type", "set"}, {"device", "S"}, {"attr", "v_profile"}, {"value", "1.01"}, {"t", "1e9"}}, {}},
         "dispositif \"S\" : l'attribut \"v_profile\" ne prend pas de valeur numérique"},
        {{{}, {}}, "évènement \"\" inconnu (fault, load_step, line_trip, set, p_avail, island, reconnect, line_close)"},
        {{{{"type", "island"}, {"line", "Z"}}, {}}, "évènement island : attribut 't' manquant"},
        {{{{"type", "reconnect"}, {"line", "Z"}, {"t_x", "1"}}, {}},
         "évènement reconnect : attribut 't' manquant"},
        // the coupling point is looked for before the time: an unknown line is what is reported
        {{{{"type", "line_close"}, {"line", "X"}}, {}}, "élément série \"X\" introuvable (point de couplage)"},
        {{{{"type", "island"}, {"t", "1"}}, {}}, "élément série \"\" introuvable (point de couplage)"},
        {{{{"type", "island"}, {"line", "Z"}}, {{"t", "inf"}}},
         "attribut 't' de l'évènement island : valeur non finie (inf)"},
        {{{{"type", "reconnect"}, {"line", "Z"}, {"t", "1"}, {"df", "0.1"}, {"dv", "nan"}, {"dphi", "5"}}, {}},
         "attribut 'dv' de l'évènement reconnect : valeur non finie (nan)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The event stands alone in its request, so the error can only concern it.
        const core::XmlTree root = eventTree({c.event});
        // Built outside the checked call: an error raised while building the model fails the test
        // instead of passing for the expected refusal.
        Study s(root);
        expectError<core::BridgeError>([&] { (void)dynamic_events(root, s.model); }, c.message);
    }
    // A number that is not one is a malformed request, not a refusal of the study.
    const core::XmlTree bad = eventTree({{{{"type", "load_step"}, {"bus", "Load"}, {"t", "tôt"}}, {}}});
    Study s(bad);
    try {
        (void)dynamic_events(bad, s.model);
        ADD_FAILURE() << "accepted";
    } catch (const core::BridgeError&) {
        // Handlers are tried in order, so a BridgeError ends here and cannot be taken for the
        // ValueError expected below.
        ADD_FAILURE() << "a value error was expected";
    } catch (const core::ValueError& e) {
        // The whole message is compared, including the field name and the text received.
        EXPECT_STREQ(e.what(), "évènement load_step : nombre attendu pour 't', 'tôt' reçu");
    }
}

TEST(DynamicEvents, ComplexImpedanceTexts) {
    struct Case { std::string z; std::complex<double> value; };
    // Covers a real part alone, an imaginary part alone, parentheses, a capital J and exponents.
    // In "1e-2+5e-2j" the minus signs belong to the exponents and only the plus separates the
    // parts, giving 0.01 + 0.05j.
    for (const Case& c : {Case{"0", 0.0}, Case{"0.05j", {0.0, 0.05}}, Case{"(0.01-0.05J)", {0.01, -0.05}},
                          Case{"1e-2+5e-2j", {0.01, 0.05}}, Case{"0.1", 0.1}}) {
        SCOPED_TRACE(c.z);
        const core::XmlTree root = eventTree({{{{"type", "fault"}, {"bus", "Load"}, {"z", c.z}, {"t_on", "0.1"},
                                                {"t_off", "0.2"}}, {}}});
        Study s(root);
        std::vector<der::dynamics::Event> events = dynamic_events(root, s.model);
        ASSERT_EQ(events.size(), 2u);
        // The first event is the start of the fault. Its action adds one entry to the simulator's
        // faults, whose second member is the impedance read from the text.
        events[0].action(*s.model.sim);
        ASSERT_EQ(s.model.sim->faults.size(), 1u);
        // Exact equality is intended: the text and the literal denote the same decimal number, so
        // both should give the same double.
        EXPECT_EQ(s.model.sim->faults[0].second, c.value);
    }
    const core::XmlTree root = eventTree({{{{"type", "fault"}, {"bus", "Load"}, {"z", "j0.1"}, {"t_on", "0.1"},
                                            {"t_off", "0.2"}}, {}}});
    Study s(root);
    // The unit must follow its number: "j0.1" is rejected as a malformed value when the events are
    // read, before any action exists.
    EXPECT_THROW((void)dynamic_events(root, s.model), core::ValueError);
}

TEST(TapEvents, NoChangerNoEventAndDelaysAreNumbers) {
    const core::XmlTree root = eventTree({});
    Study s(root);
    // With no tap changer to act, the result is an empty list and not an error.
    EXPECT_TRUE(tap_events(*s.c.net, root, s.model).empty());
    const core::XmlTree bad = eventTree({}, {{"dyn-sbase", "100"}, {"tap-delay", "long"}});
    // Same network and model as above, only the settings differ. The delay is therefore read as a
    // number even when no tap event would come out of it.
    EXPECT_THROW((void)tap_events(*s.c.net, bad, s.model), core::ValueError);
}

}  // namespace
}  // namespace tarvolt::bridge
