// The DER studies end to end: request text in, answer text out.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bridge/values.hpp"
#include "core/request_tree.hpp"
#include "protocol/request.hpp"
#include "protocol/solve.hpp"
#include "support/answer_text.hpp"

namespace tarvolt::protocol {
namespace {

// The two-bus feeder: slack S at 20 kV, line Z of 2 + j4 Ω (Imax 150 A), load of 4 MW + j2 Mvar.
constexpr std::string_view twoBus = R"(<grid-voltage>{kv}</grid-voltage>
<solve>{solve}</solve>
{settings}
<neutral-port-Id>1</neutral-port-Id>
<dipoles>
<dipole><type>SlackBus</type><Id>1</Id><name>S</name><V>{vs}</V><phase>0.0</phase><IdPorts>[1, 2]</IdPorts>
<port><Id>1</Id><ownerId>1</ownerId><sign>0</sign><IdConnectedPorts>[3]</IdConnectedPorts></port>
<port><Id>2</Id><ownerId>1</ownerId><sign>0</sign><IdConnectedPorts>[5]</IdConnectedPorts></port></dipole>
<dipole><type>PQbus</type><Id>2</Id><name>{load}</name><Pload>{p}</Pload><Qload>{q}</Qload><IdPorts>[3, 4]</IdPorts>
<port><Id>3</Id><ownerId>2</ownerId><sign>0</sign><IdConnectedPorts>[1]</IdConnectedPorts></port>
<port><Id>4</Id><ownerId>2</ownerId><sign>0</sign><IdConnectedPorts>[6]</IdConnectedPorts></port></dipole>
<dipole><type>Impedance</type><Id>3</Id><name>{line}</name><R_X>{rx}</R_X>{imax}<IdPorts>[5, 6]</IdPorts>
<port><Id>5</Id><ownerId>3</ownerId><sign>0</sign><IdConnectedPorts>[2]</IdConnectedPorts></port>
<port><Id>6</Id><ownerId>3</ownerId><sign>0</sign><IdConnectedPorts>[4]</IdConnectedPorts></port></dipole>
</dipoles>
)";

// Fills the two-bus template with its standard values, so a caller gives only the study's name and
// its settings tags. The grid voltage is in volts (20000.0) while the slack's V is in kV (20.0),
// and the two must agree. The settings text goes in as it is and its braces are not read in this
// pass, so a {} inside it survives as a placeholder for a later format call.
std::string feeder(std::string_view solve, std::string_view settings) {
    return fmt::format(fmt::runtime(twoBus), fmt::arg("kv", "20000.0"), fmt::arg("solve", solve),
                       fmt::arg("settings", settings), fmt::arg("vs", "20.0"), fmt::arg("load", "Load"),
                       fmt::arg("p", "4.0"), fmt::arg("q", "2.0"), fmt::arg("line", "Z"), fmt::arg("rx", "[2.0, 4.0]"),
                       fmt::arg("imax", "<Imax>150</Imax>"));
}

using testing::block;
using testing::element;

// The expected figures hang together. A loading of 89.86352 % of 150 A is 134.795 A, so the losses
// are 3 · 2 Ω · I² = 0.1090186 MW, and twice that in Mvar because X is twice R. Added to the load
// of 4 MW and 2 Mvar they give the source figures, 4.109019 and 2.218037. Changing R_X, Imax or
// the load in the feeder moves them all.
TEST(DerStudies, DistributionLoadFlowFromXml) {
    const SolveResult r = solve(feeder("distributionLoadFlow", ""));
    const std::string& a = r.answer;
    ASSERT_TRUE(a.starts_with("<status>ok</status>\n<message></message>\n<distribution>\n")) << a;
    EXPECT_EQ(element(a, "losses-P"), "0.1090186");
    EXPECT_EQ(element(a, "losses-Q"), "0.2180372");
    EXPECT_EQ(element(a, "P-source"), "4.109019");
    EXPECT_EQ(element(a, "Q-source"), "2.218037");
    // The searched text runs across the section's end, so it also fixes the order: the loadings
    // close the distribution section and the slack's block follows at once.
    EXPECT_NE(a.find("<loading name=\"Z\">89.86352</loading>\n</distribution>\n<SlackBus1>"), std::string::npos);
    const std::string load = block(a, "PQbus2");
    // The element blocks must carry more digits than the seven of the distribution section: V
    // printed as 19.15489 would miss this tolerance.
    EXPECT_NEAR(std::stod(element(load, "V")), 19.15489008, 1e-8);       // kV
    EXPECT_NEAR(std::stod(element(load, "phase")), -0.0313287186, 1e-10);  // rad
    // The slack delivers the load and the losses.
    EXPECT_NEAR(std::stod(element(block(a, "SlackBus1"), "Pgen")), 4.109019, 1e-6);
    EXPECT_TRUE(a.ends_with("end\n"));
}

// The profile scales the load to half, then full, so the second step repeats the plain load flow:
// 19.15489 kV is 0.9577445 pu of 20 kV, and the source again gives 4.109019 MW. Energies are the
// powers summed times the 0.5 h step: (2.026059 + 4.109019) · 0.5 = 3.067539 MWh, of which 3 MWh
// go to the load and the rest is losses.
TEST(DerStudies, TimeSeriesFromXml) {
    const SolveResult r = solve(feeder("timeSeries", "<load-profile>[0.5, 1.0]</load-profile><time-step>0.5</time-step>"));
    const std::string& a = r.answer;
    ASSERT_TRUE(a.starts_with("<status>ok</status>")) << a;
    EXPECT_EQ(element(a, "V-min"), "[0.9794634, 0.9577445]");
    EXPECT_EQ(element(a, "P-source"), "[2.026059, 4.109019]");
    EXPECT_EQ(element(a, "energy-source"), "3.067539");
    EXPECT_EQ(element(a, "energy-losses"), "0.06753898");
    EXPECT_EQ(element(block(a, "PQbus2"), "Vt"), "[19.58927, 19.15489]");
    EXPECT_EQ(element(block(a, "SlackBus1"), "Vt"), "[20, 20]");
    // Voltage series belong to the buses. A line's block has none, which the helper reports as
    // this marker, not as an empty text.
    EXPECT_EQ(element(block(a, "Impedance3"), "Vt"), "<absent>");
}

// Names arrive with entities and must be escaped again on the way out. The double quotes stand raw
// in the request's element text but come back as &quot;, which matters most where a name sits
// inside a quoted attribute, as the line's does in the loading entry.
TEST(DerStudies, HostingCapacityFromXmlWithEscapedNames) {
    const std::string request =
        fmt::format(fmt::runtime(twoBus), fmt::arg("kv", "400.0"), fmt::arg("solve", "hostingCapacity"),
                    fmt::arg("settings", "<hc-bus>2</hc-bus>"), fmt::arg("vs", "0.4"),
                    fmt::arg("load", "PV &lt;&amp;&gt; \"far\""), fmt::arg("p", "0.0"), fmt::arg("q", "0.0"),
                    fmt::arg("line", "L&amp;\"1\""), fmt::arg("rx", "[0.1, 0.05]"), fmt::arg("imax", ""));
    const std::string a = solve(request).answer;
    ASSERT_TRUE(a.starts_with("<status>ok</status>")) << a;
    EXPECT_EQ(element(a, "hc-bus"), "PV &lt;&amp;&gt; &quot;far&quot;");
    EXPECT_EQ(element(a, "hc-P"), "0.084375");
    // The same 400 V feeder goes through another study, since that is where the line's name is
    // written as an attribute. With no load there is no current, and the line, though it has no
    // Imax, is still listed with a loading of 0.
    const std::string d = solve(fmt::format(fmt::runtime(twoBus), fmt::arg("kv", "400.0"),
                                            fmt::arg("solve", "distributionLoadFlow"), fmt::arg("settings", ""),
                                            fmt::arg("vs", "0.4"), fmt::arg("load", "B"), fmt::arg("p", "0.0"),
                                            fmt::arg("q", "0.0"), fmt::arg("line", "L&amp;\"1\""),
                                            fmt::arg("rx", "[0.1, 0.05]"), fmt::arg("imax", "")))
                              .answer;
    EXPECT_NE(d.find("<loading name=\"L&amp;&quot;1&quot;\">0</loading>"), std::string::npos) << d;
}

TEST(DerStudies, ABusReferenceByAnIdentifierTwoBusesShare) {
    // The load takes the slack's Id 1, a block of its own kind: the study runs, but "1" names two nodes.
    std::string request = feeder("hostingCapacity", "<hc-bus>{}</hc-bus>");
    // The literal must match the template's text for the load exactly, or the assertion below
    // stops the test. The digit to change lies four characters in, just after the opening Id tag.
    const std::size_t load = request.find("<Id>2</Id><name>Load</name>");
    ASSERT_NE(load, std::string::npos);
    request[load + 4] = '1';
    struct Case {
        std::string_view reference;
        std::string_view message;
    };
    // A reference shared by two nodes is refused with a message naming both, whereas the load's
    // own name still picks out one node. The empty message marks the case that must succeed.
    for (const Case& c : {Case{"1", "noeud \"1\" ambigu : S (SlackBus1) et Load (PQbus1) portent cet identifiant"},
                          Case{"Load", ""}}) {
        SCOPED_TRACE(c.reference);
        // This second format pass fills the placeholder left in hc-bus. It works because that is
        // the only brace pair remaining in the request.
        const std::string a = solve(fmt::format(fmt::runtime(request), c.reference)).answer;
        EXPECT_EQ(element(a, "message"), c.message);
        if (c.message.empty()) {
            EXPECT_EQ(element(a, "hc-bus"), "Load");
        }
    }
}

// Whatever stage turns a request down, the caller gets an ordinary answer with an error status and
// a message, never an exception.
TEST(DerStudies, RefusalsBecomeErrorAnswers) {
    struct Case {
        std::string name;
        std::string request;
        std::string message;
    };
    // Messages are compared as they stand in the answer, so tag names appear with their angle
    // brackets escaped. A zero step is worded differently by the time series and by the economic
    // study, and both print it as 0.0. The JSON case carries no network at all: it fails on the
    // key its own text lacks.
    for (const Case& c : {
             Case{"time series without profile", feeder("timeSeries", ""),
                  "&lt;load-profile&gt; (coefficients des charges, un par pas) manquant"},
             Case{"zero step", feeder("timeSeries", "<load-profile>1</load-profile><time-step>0</time-step>"),
                  "&lt;time-step&gt; : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{"bad load scale", feeder("distributionLoadFlow", "<load-scale>x</load-scale>"),
                  "requête invalide : &lt;load-scale&gt; : nombre attendu, 'x' reçu"},
             Case{"hosting without node", feeder("hostingCapacity", ""), "noeud non indiqué"},
             Case{"economic study with a zero step", feeder("opf", "<time-step>0</time-step>"),
                  "&lt;time-step&gt; de 0.0 h : un pas positif et fini est attendu"},
             Case{"JSON study", "<solve>sizing</solve><study-json>{\"x\": [1, 2]}</study-json>",
                  "KeyError: 'load'"},
             Case{"unknown name", feeder("dynamic", ""), "calcul \"dynamic\" non implémenté"},
         }) {
        SCOPED_TRACE(c.name);
        const std::string a = solve(c.request).answer;
        EXPECT_TRUE(a.starts_with("<status>error</status>\n")) << a;
        EXPECT_EQ(element(a, "message"), c.message);
    }
}

TEST(DerStudies, ElementAttributesAreKeptInDocumentOrder) {
    // The attributes force the full reading; entities in values come out resolved.
    const XmlTree tree = parse("<dynamics><event t=\"0.5\" kind='fault' bus=\"B&amp;1\"/></dynamics><x>1</x>");
    const auto dyn = tree.child(XmlTree::root(), "dynamics");
    ASSERT_TRUE(dyn.has_value());
    const auto event = tree.child(*dyn, "event");
    ASSERT_TRUE(event.has_value());
    // The count is asserted, not just expected, because the lookups by position below need three
    // attributes to exist.
    ASSERT_EQ(tree.attributeCount(*event), 3U);
    EXPECT_EQ(tree.attribute(*event, 0).name, "t");
    EXPECT_EQ(tree.attribute(*event, 1).value, "fault");
    EXPECT_EQ(tree.attribute(*event, 2).value, "B&1");
    // Lookup by name gives the same resolved value as lookup by position, and a missing name gives
    // an empty optional instead of an empty text.
    EXPECT_EQ(tree.attribute(*event, "bus"), "B&1");
    EXPECT_FALSE(tree.attribute(*event, "missing").has_value());
    EXPECT_EQ(tree.attributeCount(*dyn), 0U);
    EXPECT_EQ(tree.text(*tree.child(XmlTree::root(), "x")), "1");
}

// Two readers of the same header tag must agree on each text, whether list, boolean, number or
// plain word, including malformed lists, a decimal comma and padded digits. The test compares them
// with each other and fixes no expected value.
TEST(DerStudies, StudySettingsReadAsHeaderValues) {
    for (const std::string text : {"[1, 2 3]", "[]", "TRUE", "false", "12", "1e-3", "nan", "-inf", "1,5", "abc",
                                   " 7 ", "[0.5,1.0]"}) {
        SCOPED_TRACE(text);
        const XmlTree tree = parse(fmt::format("<load-profile>{}</load-profile>", text));
        const core::Value a = headerValue(tree, "load-profile");
        const core::Value b = bridge::hv(tree, "load-profile");
        // NaN differs from itself, so the equality check below would fail even when both readers
        // return it. The type is tested first because asReal is meant for a real value.
        if (a.isReal() && std::isnan(a.asReal())) {
            EXPECT_TRUE(b.isReal() && std::isnan(b.asReal()));
        } else {
            EXPECT_EQ(a, b);
        }
    }
}

}  // namespace
}  // namespace tarvolt::protocol
