// The economic studies end to end: request text in, answer text out.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/solve.hpp"
#include "support/answer_text.hpp"

namespace tarvolt::protocol {
namespace {

// Slack S on A at 10 kV, line Z of 0.3 + j0.6 Ω from A to B, load L on B, and a generator element G on B:
//
//   A ──[Z]── B ── G
//   │         │
//  [S]       [L]
//   │         │
//   N ────────┘
constexpr std::string_view network = R"(<grid-voltage>10000.0</grid-voltage>
<solve>{solve}</solve>
{settings}
<neutral-port-Id>1</neutral-port-Id>
<dipoles>
<dipole><type>SlackBus</type><Id>1</Id><name>S</name><V>10.0</V><phase>0.0</phase>{slack}<IdPorts>[1, 2]</IdPorts>
<port><Id>1</Id><ownerId>1</ownerId><sign>0</sign><IdConnectedPorts>[3, 7]</IdConnectedPorts></port>
<port><Id>2</Id><ownerId>1</ownerId><sign>0</sign><IdConnectedPorts>[5]</IdConnectedPorts></port></dipole>
<dipole><type>PQbus</type><Id>2</Id><name>L</name><Pload>{p}</Pload><Qload>{q}</Qload><IdPorts>[3, 4]</IdPorts>
<port><Id>3</Id><ownerId>2</ownerId><sign>0</sign><IdConnectedPorts>[1, 7]</IdConnectedPorts></port>
<port><Id>4</Id><ownerId>2</ownerId><sign>0</sign><IdConnectedPorts>[6, 8]</IdConnectedPorts></port></dipole>
<dipole><type>Impedance</type><Id>3</Id><name>Z</name><R_X>[0.3, 0.6]</R_X><IdPorts>[5, 6]</IdPorts>
<port><Id>5</Id><ownerId>3</ownerId><sign>0</sign><IdConnectedPorts>[2]</IdConnectedPorts></port>
<port><Id>6</Id><ownerId>3</ownerId><sign>0</sign><IdConnectedPorts>[4, 8]</IdConnectedPorts></port></dipole>
<dipole><type>PVbus</type><Id>4</Id><name>{gname}</name><Pgen>{pgen}</Pgen><Qgen>0.0</Qgen><V>10.0</V>{gen}<IdPorts>[7, 8]</IdPorts>
<port><Id>7</Id><ownerId>4</ownerId><sign>0</sign><IdConnectedPorts>[1, 3]</IdConnectedPorts></port>
<port><Id>8</Id><ownerId>4</ownerId><sign>0</sign><IdConnectedPorts>[4, 6]</IdConnectedPorts></port></dipole>
</dipoles>
)";

// The fields are views that own nothing, so they must point to literals or to text that outlives
// the call. Designated initializers have to follow the order of declaration, and fields left out
// keep the defaults: a 1 MW load beside a solar plant of 0.6 MW.
struct Request {
    std::string_view solve;
    std::string_view settings;
    std::string_view p = "1.0";
    std::string_view q = "0.0";
    std::string_view pgen = "0.6";
    // The profile multiplies Pgen at each step: 0.6 MW with [0, 1, 0.5] gives [0, 0.6, 0.3].
    // Replacing this text drops the profile along with the type.
    std::string_view gen = "<derType>pv</derType><profile>[0, 1, 0.5]</profile>";
    // Inserted into the XML unchanged, so a name with special characters must already be escaped
    // here.
    std::string_view gname = "PV";
    std::string_view slack = "";
};

std::string request(const Request& r) {
    return fmt::format(fmt::runtime(network), fmt::arg("solve", r.solve), fmt::arg("settings", r.settings),
                       fmt::arg("p", r.p), fmt::arg("q", r.q), fmt::arg("pgen", r.pgen), fmt::arg("gen", r.gen),
                       fmt::arg("gname", r.gname), fmt::arg("slack", r.slack));
}

using testing::block;
using testing::element;
using testing::betweenOrAbsent;

// The load stays at 1 MW for three steps, so the grid covers what the sun leaves: 1 − [0, 0.6,
// 0.3] = [1, 0.4, 0.7]. The sum, 2.1 MWh over one-hour steps, is 2100 kWh, and at 100 each it
// costs 210000. The renewable share is 0.9 of 3.0, or 30 %.
TEST(EconomicStudies, DispatchFromXml) {
    const SolveResult r = solve(request({.solve = "dispatch",
                                         .settings = "<load-profile>[1, 1, 1]</load-profile>"
                                                     "<price-import>100</price-import>"}));
    const std::string& a = r.answer;
    ASSERT_TRUE(a.starts_with("<status>ok</status>\n")) << a;
    EXPECT_NE(a.find("<dispatch>\n<cost>210000</cost>\n<solver-status>optimal</solver-status>\n"), std::string::npos);
    EXPECT_EQ(betweenOrAbsent(a, "<series name=\"grid_import\">", "</series>"), "[1, 0.4, 0.7]");
    EXPECT_EQ(betweenOrAbsent(a, "<kpi name=\"coût achats réseau\">", "</kpi>"), "210000");
    EXPECT_EQ(betweenOrAbsent(a, "<kpi name=\"part renouvelable (%)\">", "</kpi>"), "30");
    // The same schedule must also reach the element blocks, where the slack's series equals the
    // grid import above.
    EXPECT_EQ(element(block(a, "PVbus4"), "Pt"), "[0, 0.6, 0.3]");
    EXPECT_EQ(element(block(a, "SlackBus1"), "Pt"), "[1, 0.4, 0.7]");
    // The section comes before the element blocks.
    EXPECT_LT(a.find("</dispatch>"), a.find("<SlackBus1>"));
}

// Without any profile the study has a single step, hence the one-value series, which holds 1.5 for
// a Pload of 1.5. The element named PV is turned into a compensator here. The slack's reactive
// power shows that it injects nothing: 0.9 Mvar for the load plus 0.0187 for the line.
TEST(EconomicStudies, OpfFromXml) {
    const SolveResult r = solve(request({.solve = "opf",
                                         .settings = "<price-import>100</price-import>",
                                         .p = "1.5",
                                         .q = "0.9",
                                         .pgen = "0.0",
                                         .gen = "<derType>svc</derType>"}));
    const std::string& a = r.answer;
    ASSERT_TRUE(a.starts_with("<status>ok</status>\n")) << a;
    EXPECT_EQ(betweenOrAbsent(a, "<series name=\"load_kw\">", "</series>"), "[1.5]");
    const std::string load = block(a, "PQbus2");
    // A hand estimate confirms the size: the drop is about (1.5 · 0.3 + 0.9 · 0.6) / 10 = 0.099
    // kV, which leaves 9.901 kV, and the angle is near −(1.5 · 0.6 − 0.9 · 0.3) / 100 = −0.0063
    // rad.
    EXPECT_NEAR(std::stod(element(load, "V")), 9.899795444, 1e-6);  // sweep tolerance 1e-8 pu at 10 kV
    EXPECT_NEAR(std::stod(element(load, "phase")), -0.006363810807, 1e-8);
    const std::string slack = block(a, "SlackBus1");
    // Losses are R · (P² + Q²) / V² = 0.3 · 3.06 / 98.006 = 0.009367 MW, on top of the load's 1.5
    // MW.
    EXPECT_NEAR(std::stod(element(slack, "Pgen")), 1.509366778, 1e-6);
    EXPECT_NEAR(std::stod(element(slack, "Qgen")), 0.9187335565, 1e-6);
    EXPECT_EQ(element(block(a, "PVbus4"), "Pt"), "<absent>");  // a compensator takes no part
}

TEST(EconomicStudies, RefusalsAnsweredAsErrors) {
    // An empty message means the request must succeed. The views inside req point to literals, so
    // storing the cases in a list is fine.
    struct Case { const char* what; Request req; std::string message; };
    // The answer's message is escaped like every text of the answer.
    for (const Case& k : {
             // Dispatch and opf refuse a bad step with the same wording, and the value comes back
             // as a real: -2 is shown as -2.0 and 0 as 0.0. The later cases cover a battery
             // without its energy, a word in place of a number and a profile with no step. The
             // last one shows that an escaped name is no reason to refuse.
             Case{"pas", {.solve = "dispatch", .settings = "<time-step>-2</time-step>"},
                  "&lt;time-step&gt; de -2.0 h : un pas positif et fini est attendu"},
             Case{"pas OPF", {.solve = "opf", .settings = "<time-step>0</time-step>"},
                  "&lt;time-step&gt; de 0.0 h : un pas positif et fini est attendu"},
             Case{"Emax", {.solve = "dispatch", .settings = "", .gen = "<derType>bess</derType>"},
                  "PV : énergie Emax (MWh) de la batterie manquante"},
             Case{"texte",
                  {.solve = "dispatch", .settings = "<p-import-max>beaucoup</p-import-max>", .gen = "<derType>pv</derType>"},
                  "requête invalide : &lt;p-import-max&gt; : nombre attendu, 'beaucoup' reçu"},
             Case{"profil vide", {.solve = "opf", .settings = "<load-profile>[]</load-profile>"},
                  "requête invalide : &lt;load-profile&gt; vide : aucun pas à calculer"},
             Case{"nom", {.solve = "dispatch", .settings = "", .gen = "<derType>pv</derType>", .gname = "a&lt;b"},
                  ""},
         }) {
        SCOPED_TRACE(k.what);
        const std::string a = solve(request(k.req)).answer;
        // The successful case leaves the loop body here, because the checks below expect an error
        // status.
        if (k.message.empty()) {
            EXPECT_TRUE(a.starts_with("<status>ok</status>")) << a;
            continue;
        }
        EXPECT_TRUE(a.starts_with("<status>error</status>")) << a;
        EXPECT_EQ(element(a, "message"), k.message);
    }
}

}  // namespace
}  // namespace tarvolt::protocol
