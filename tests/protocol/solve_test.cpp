#include "protocol/solve.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"

#include "core/large_block.hpp"
#include "core/request_tree.hpp"
#include "loadflow/load_flow.hpp"
#include "network/bus_tables.hpp"
#include "network/network.hpp"
#include "protocol/answer.hpp"
#include "protocol/demo_request.hpp"
#include "protocol/regulated_load_flow.hpp"
#include "protocol/request.hpp"

namespace tarvolt::protocol {
namespace {

using tarvolt::testing::readFile;

// The text between <tag> and </tag> inside the block <block>...</block> of an answer, or "" when absent.
std::string field(const std::string& answer, std::string_view block, std::string_view tag) {
    const std::size_t start = answer.find(fmt::format("<{}>\n", block));
    if (start == std::string::npos) return {};
    const std::size_t end = answer.find(fmt::format("</{}>\n", block), start);
    const std::string open = fmt::format("<{}>", tag);
    const std::size_t at = answer.find(open, start);
    if (at == std::string::npos || at > end) return {};
    const std::size_t valueStart = at + open.size();
    return answer.substr(valueStart, answer.find('<', valueStart) - valueStart);
}

double number(const std::string& answer, std::string_view block, std::string_view tag) {
    const std::string text = field(answer, block, tag);
    EXPECT_FALSE(text.empty()) << block << " " << tag;
    return text.empty() ? std::nan("") : std::stod(text);
}

std::string messageOf(const std::string& answer) {
    const std::size_t start = answer.find("<message>") + 9;
    return answer.substr(start, answer.find("</message>") - start);
}

// A DC source E across two resistors in series, 3 ohm and R: with E = 10 V and R = 2 ohm, 2 A flows and R
// takes 4 V.
//
//   port 2 ──[E 10 V]── port 1 ─── port 3 ──[R 3]── port 4 ─── port 5 ──[R 2]── port 6 ─── port 2
constexpr std::string_view DIVIDER = R"(
<solve>linearSystem</solve>
<dipoles>
<dipole><type>DCvoltageSource</type><Id>1</Id><E>{}</E>
  <port><Id>1</Id><IdConnectedPorts>[3]</IdConnectedPorts></port>
  <port><Id>2</Id><IdConnectedPorts>[6]</IdConnectedPorts></port></dipole>
<dipole><type>Resistor</type><Id>2</Id><R>3</R>
  <port><Id>3</Id></port>
  <port><Id>4</Id><IdConnectedPorts>[5]</IdConnectedPorts></port></dipole>
<dipole><type>Resistor</type><Id>3</Id><R>{}</R>
  <port><Id>5</Id></port><port><Id>6</Id></port></dipole>
</dipoles>)";

TEST(Solve, LinearCircuitAnsweredFromTheNodePotentials) {
    const SolveResult result = solve(fmt::format(DIVIDER, "10", "2"));
    ASSERT_TRUE(result.network);
    EXPECT_EQ(result.answer.substr(0, 44), "<status>ok</status>\n<message></message>\n<DCv");
    EXPECT_TRUE(result.answer.ends_with("</Resistor3>\nend\n"));
    // Series loop: every element carries the same 2 A (KCL at each two-port node).
    for (const std::string_view block : {"DCvoltageSource1", "Resistor2", "Resistor3"}) {
        SCOPED_TRACE(block);
        EXPECT_NEAR(number(result.answer, block, "I"), 2.0, 1e-9);  // a direct solve: round-off only
    }
    EXPECT_NEAR(number(result.answer, "Resistor2", "U"), 6.0, 1e-9);
    EXPECT_NEAR(number(result.answer, "Resistor3", "U"), 4.0, 1e-9);
    EXPECT_EQ(field(result.answer, "Resistor3", "V"), "");  // no bus values outside a load flow
    EXPECT_EQ(result.problemType, "linearSystem");
    EXPECT_FALSE(result.converged.has_value());
}

TEST(Solve, AnInfiniteInductanceIsAShortInDirectCurrent) {
    // The divider with an inductor of no bound in place of R: at 0 Hz it is the short every inductance is, so
    // 10 V drive 10/3 A through the 3 ohm, which take all of it.
    std::string request = fmt::format(DIVIDER, "10", "2");
    const std::string_view resistor = "<type>Resistor</type><Id>3</Id><R>2</R>";
    request.replace(request.find(resistor), resistor.size(), "<type>Inductor</type><Id>3</Id><L>inf</L>");
    const std::string answer = solve(request).answer;
    ASSERT_TRUE(answer.starts_with("<status>ok</status>\n<message></message>")) << answer;
    EXPECT_NEAR(number(answer, "Inductor3", "I"), 10.0 / 3.0, 1e-12);  // a direct solve: round-off only
    EXPECT_EQ(number(answer, "Inductor3", "U"), 0.0);
    EXPECT_NEAR(number(answer, "Resistor2", "U"), 10.0, 1e-12);
}

TEST(Solve, NonFiniteValuesFailInsteadOfAnsweringZeros) {
    // An infinite resistance is an open element, not a fault: the loop then carries no current.
    EXPECT_TRUE(solve(fmt::format(DIVIDER, "10", "-inf")).answer.starts_with("<status>ok</status>"));
    // A NaN, or an infinity where none means an open or shorted element, is refused as it is read, naming the
    // element and the setting: neither a calculation that has no matrix to meet it (a single loop) nor a load
    // flow's mismatch test could say which value is at fault.
    struct Case {
        std::string_view E, R;
        std::string_view message;
    };
    for (const Case& c : {Case{"10", "nan", "réglage R du dipole None (Resistor3) : valeur non finie (nan)"},
                          Case{"nan", "2", "réglage E du dipole None (DCvoltageSource1) : valeur non finie (nan)"},
                          Case{"inf", "2", "réglage E du dipole None (DCvoltageSource1) : valeur non finie (inf)"},
                          Case{"inf", "inf", "réglage E du dipole None (DCvoltageSource1) : valeur non finie (inf)"}}) {
        SCOPED_TRACE(fmt::format("{} {}", c.E, c.R));
        const SolveResult result = solve(fmt::format(DIVIDER, c.E, c.R));
        EXPECT_EQ(messageOf(result.answer), fmt::format("requête invalide : {}", c.message));
    }
    struct LoadFlowCase {
        std::string_view from, to, message;
    };
    for (const LoadFlowCase& c : {
             LoadFlowCase{"<Pload>400.0</Pload>", "<Pload>nan</Pload>",
                          "requête invalide : réglage Pload du dipole Ch (PQbus3) : valeur non finie (nan)"},
             LoadFlowCase{"<L>7.96E-5</L>", "<L>nan</L>",
                          "requête invalide : réglage L du dipole L2 (Inductor5) : valeur non finie (nan)"},
             LoadFlowCase{"<grid-voltage>10000.0</grid-voltage>", "<grid-voltage>nan</grid-voltage>",
                          "requête invalide : &lt;grid-voltage&gt; : valeur non finie (nan)"},
             LoadFlowCase{"<grid-voltage>10000.0</grid-voltage>", "<grid-voltage>-10000.0</grid-voltage>",
                          "requête invalide : &lt;grid-voltage&gt; : valeur -10000.0 refusée : elle doit être "
                          "positive ou nulle"},
         }) {
        SCOPED_TRACE(c.to);
        std::string request(DEMO_XML);
        request.replace(request.find(c.from), c.from.size(), c.to);
        EXPECT_EQ(messageOf(solve(request).answer), c.message);
    }
}

TEST(Solve, TheGridFrequencyIsAFrequency) {
    // Every problem type reads it: a negative one turns capacitors into inductors, a text reached the
    // calculation as a server fault. Zero is direct current, where a reactance given as such still counts.
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    for (const Case& c : {
             Case{"nan", "requête invalide : &lt;grid-frequency&gt; : valeur non finie (nan)"},
             Case{"inf", "requête invalide : &lt;grid-frequency&gt; : valeur non finie (inf)"},
             Case{"-50", "requête invalide : &lt;grid-frequency&gt; : valeur -50.0 refusée : elle doit être positive "
                         "ou nulle"},
             Case{"soixante", "requête invalide : &lt;grid-frequency&gt; : nombre attendu, reçu 'soixante'"},
             Case{"[50]", "requête invalide : &lt;grid-frequency&gt; : nombre attendu, reçu [50.0]"},
             // The demonstration's lines are inductances: at 0 Hz the load flow meets them as shorts.
             Case{"0", "branche d'impédance nulle entre bus : non supportée en load flow"},
             Case{"60", ""},
         }) {
        SCOPED_TRACE(c.text);
        std::string request(DEMO_XML);
        const std::string_view from = "<grid-frequency>50.0</grid-frequency>";
        request.replace(request.find(from), from.size(), fmt::format("<grid-frequency>{}</grid-frequency>", c.text));
        EXPECT_EQ(messageOf(solve(request).answer), c.message);
    }
}

TEST(Solve, AResultThatOverflowsNamesItsElementAndNoDataAtFault) {
    // Finite data can still overflow: 1e308 V across 3 ohm and a negative resistance that all but cancels it.
    // The reader has refused every value that is not finite, so the refusal says what happened and names the
    // first element whose result is not finite.
    EXPECT_EQ(messageOf(solve(fmt::format(DIVIDER, "1e308", "-2.9999999999999996")).answer),
              "résultat non fini pour le dipole None (DCvoltageSource1) : dépassement de capacité du calcul avec ces "
              "données finies");
}

struct ErrorCase {
    std::string name;
    std::string request;
    std::string message;
    std::string printedPrefix;  // the start of the line on standard output, empty when nothing is printed
};

TEST(Solve, EveryFailureKindBecomesAnErrorAnswer) {
    const std::string oneResistor =
        "<dipoles><dipole><type>Resistor</type><Id>{}</Id><R_X>{}</R_X><port><Id>1</Id></port>"
        "<port><Id>2</Id></port></dipole></dipoles>";
    const std::string acAndDc =
        "<dipoles><dipole><type>ACvoltageSource</type><Id>1</Id><E>1</E><port><Id>1</Id><IdConnectedPorts>[4]"
        "</IdConnectedPorts></port><port><Id>2</Id><IdConnectedPorts>[3]</IdConnectedPorts></port></dipole>"
        "<dipole><type>DCvoltageSource</type><Id>2</Id><E>1</E><port><Id>3</Id></port><port><Id>4</Id></port></dipole>"
        "</dipoles>";
    for (const ErrorCase& c : {
             ErrorCase{
                 "malformed XML", "<solve>loadFlow</solve><dipoles>",
                 "requête invalide : XML mal formé : balises ouvrante et fermante différentes (ligne 1, colonne 32)",
                 "requête invalide : XML mal formé"},
             ErrorCase{"undefined entity", "<solve>&nbsp;</solve>",
                       "requête invalide : XML mal formé : entité non définie « &amp;nbsp; » (ligne 1, colonne 8)",
                       "requête invalide : "},
             ErrorCase{"no dipoles section", "<solve>linearSystem</solve>",
                       "requête invalide : section &lt;dipoles&gt; absente", "requête invalide : section"},
             ErrorCase{"identifier out of range", fmt::format(fmt::runtime(oneResistor), "1e300", "[1, 2]"),
                       "requête invalide : entier hors limites dans &lt;Id&gt; du dipole n° 1 : '1e300'", "requête invalide : entier"},
             ErrorCase{"infinite identifier", fmt::format(fmt::runtime(oneResistor), "inf", "[1, 2]"),
                       "erreur serveur : entier infini dans &lt;Id&gt; du dipole n° 1 : 'inf'", ""},
             ErrorCase{"R_X without brackets", fmt::format(fmt::runtime(oneResistor), "1", "5"),
                       "requête invalide : réglage R_X du dipole None (Resistor1) : paire [résistance, réactance] attendue, "
                       "reçu '5'",
                       "requête invalide : réglage R_X"},
             ErrorCase{"resistance with a decimal comma", fmt::format(DIVIDER, "10", "1,5"),
                       "requête invalide : réglage R du dipole None (Resistor3) : nombre attendu, reçu '1,5'",
                       "requête invalide : réglage R"},
             ErrorCase{"neutral port as text", "<neutral-port-Id>abc</neutral-port-Id><dipoles/>",
                       "requête invalide : identifiant de port neutre non numérique : 'abc'", "requête invalide : "},
             ErrorCase{"grid voltage as text", "<grid-voltage>dix</grid-voltage><dipoles/>",
                       "requête invalide : &lt;grid-voltage&gt; : nombre attendu, reçu 'dix'", "requête invalide : "},
             ErrorCase{"problem type in the wrong case", "<solve>loadflow</solve><dipoles/>",
                       "calcul \"loadflow\" non implémenté", ""},
             ErrorCase{"short circuit without fault point", "<solve>shortCircuit</solve><dipoles/>",
                       "court-circuit : point de court-circuit non défini (&lt;fault-port-Id&gt;)", ""},
             ErrorCase{"JSON study without its study", "<solve>study</solve>",
                       "&lt;study-json&gt; manquant (étude décrite en JSON, voir der/api)", "calcul impossible :"},
             ErrorCase{"JSON study the interface refuses",
                       "<solve>study</solve><study-json>{\"study\": \"xyz\"}</study-json>",
                       "ValueError: étude inconnue : 'xyz'", "calcul impossible :"},
             ErrorCase{"JSON study that is not an object", "<solve>study</solve><study-json>[1,2]</study-json>",
                       "requête invalide : &lt;study-json&gt; : un objet JSON est attendu", "requête invalide : "},
             ErrorCase{"AC and DC sources", acAndDc,
                       "sources continues et alternatives dans le même réseau : non supporté (superposition)", ""},
         }) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const SolveResult result = solve(c.request);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        const std::string traced = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(result.network);
        EXPECT_TRUE(result.answer.starts_with("<status>error</status>\n<message>")) << result.answer;
        EXPECT_TRUE(result.answer.ends_with("end\n"));
        if (c.message.empty()) {
            EXPECT_TRUE(messageOf(result.answer).starts_with("erreur serveur : ")) << result.answer;
        } else {
            EXPECT_EQ(messageOf(result.answer), c.message);
        }
        // An unexpected failure leaves its line on the error output; refusals returned as text print nothing.
        const bool serverError = messageOf(result.answer).starts_with("erreur serveur : ");
        EXPECT_EQ(traced.starts_with("erreur serveur : "), serverError) << traced;
        if (c.printedPrefix.empty()) {
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_TRUE(printed.starts_with(c.printedPrefix)) << printed;
            EXPECT_TRUE(printed.ends_with("\n"));
        }
    }
}

TEST(Solve, ErrorAnswerKeepsTheElementsBuiltSoFar) {
    // The wrong-case problem type is answered after the network was built: its blocks show zeros.
    const SolveResult result = solve(
        "<solve>loadflow</solve><dipoles><dipole><type>PQbus</type><Id>7</Id><Pload>5</Pload>"
        "<port><Id>1</Id></port><port><Id>2</Id></port></dipole></dipoles>");
    EXPECT_EQ(result.answer,
              "<status>error</status>\n<message>calcul \"loadflow\" non implémenté</message>\n"
              "<PQbus7>\n<I>0.0</I>\n<phaseI>0.0</phaseI>\n<U>0.0</U>\n<phaseU>0.0</phaseU>\n</PQbus7>\nend\n");
    // A failure while the elements are read keeps the ones made before it.
    const SolveResult partial = solve(
        "<dipoles><dipole><type>Resistor</type><Id>1</Id><port/><port/></dipole>"
        "<dipole><type>Resistor</type><name>R2</name><port/></dipole></dipoles>");
    EXPECT_EQ(
        partial.answer,
        "<status>error</status>\n<message>requête invalide : le dipole R2 doit avoir 2 ports (1 trouvés)</message>\n"
        "<Resistor1>\n<I>0.0</I>\n<phaseI>0.0</phaseI>\n<U>0.0</U>\n<phaseU>0.0</phaseU>\n</Resistor1>\n"
        "<Resistor0>\n<I>0.0</I>\n<phaseI>0.0</phaseI>\n<U>0.0</U>\n<phaseU>0.0</phaseU>\n</Resistor0>\nend\n");
}

TEST(Solve, HeaderSetsVoltageBaseAndProblemType) {
    struct Case {
        std::string header;
        double Ubase;
    };
    for (const Case& c :
         {Case{"<grid-voltage>20000</grid-voltage>", 20.0}, Case{"<grid-voltage>0</grid-voltage>", 10.0},
          Case{"", 10.0}, Case{"<grid-voltage> </grid-voltage>", 10.0}}) {
        SCOPED_TRACE(c.header);
        const SolveResult result = solve(c.header + "<solve> </solve><dipoles/>");
        EXPECT_EQ(result.network->Ubase(), c.Ubase);
        EXPECT_EQ(result.problemType, "linearSystem");
        EXPECT_EQ(result.answer, "<status>ok</status>\n<message></message>\nend\n");
    }
}

TEST(Solve, NeverThrowsOnHostileText) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    for (const std::string& text : {std::string(), std::string("\0\0", 2), std::string("<"), std::string("&"),
                                    std::string("<?xml"), deep, std::string(DEMO_XML.substr(0, 700))}) {
        SCOPED_TRACE(text.substr(0, 20));
        ::testing::internal::CaptureStdout();
        const SolveResult result = solve(text);
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(result.answer.starts_with("<status>error</status>\n<message>requête invalide : "))
            << result.answer;
        EXPECT_TRUE(result.answer.ends_with("end\n"));
    }
}

TEST(SolveLoadFlow, TwoBusFeederMatchesTheHandSolution) {
    // Through a pure reactance x = 0.1 pu a unity-power-factor load takes no reactive power, so
    // V2 = V1·cos δ, and P = V1·V2·sin δ / x = V1²·sin 2δ / (2x) gives sin 2δ = 2·x·P = 0.1 (P = 0.5 pu).
    // The slack supplies P and the line's reactive loss 3·I²·X. Tolerances: the solver stops at 1e-6 pu.
    const double delta = std::asin(0.1) / 2.0;
    const double V2 = 10.0 * std::cos(delta);                   // kV: 9.9874607311
    const double current = 50e6 / (std::sqrt(3.0) * V2 * 1e3);  // A: 2890.3757
    const double Qgen = 3.0 * current * current * 0.1 / 1e6;    // Mvar: 2.50628145
    const SolveResult result = solve(readFile(std::string(TARVOLT_TEST_DATA) + "/protocol/two_bus_loadflow.xml"));
    const std::string& a = result.answer;
    ASSERT_TRUE(a.starts_with("<status>ok</status>\n<message></message>\n")) << a;
    EXPECT_NEAR(number(a, "PQbus2", "V"), V2, 1e-6);
    EXPECT_NEAR(number(a, "PQbus2", "phase"), -delta, 1e-7);
    EXPECT_NEAR(number(a, "SlackBus1", "Qgen"), Qgen, 1e-4);
    EXPECT_NEAR(number(a, "SlackBus1", "Pgen"), 50.0, 1e-4);
    for (const std::string_view block : {"SlackBus1", "PQbus2", "Impedance3"}) {
        SCOPED_TRACE(block);
        EXPECT_NEAR(number(a, block, "I"), current, 1e-3);
    }
    EXPECT_EQ(result.converged, true);
}

TEST(SolveLoadFlow, DemonstrationConvergesWithEveryMethod) {
    struct Case {
        std::string method;
        std::optional<int> iterations;  // Newton-Raphson's count is part of the reference answer
    };
    for (const Case& c : {Case{"newtonRaphson", 3}, Case{"", 3}, Case{"NewtonRaphson", 3}, Case{"gaussSeidel", {}},
                          Case{"fastDecoupled", {}}}) {
        SCOPED_TRACE(c.method);
        std::string request(DEMO_XML);
        request.replace(request.find("newtonRaphson"), 13, c.method);
        const SolveResult result = solve(request);
        const std::string& a = result.answer;
        ASSERT_TRUE(a.starts_with("<status>ok</status>\n<message></message>\n")) << a;
        EXPECT_EQ(result.converged, true);
        if (c.iterations) {
            EXPECT_EQ(result.iterations, c.iterations);
        } else {
            // Gauss-Seidel and fast decoupled need more passes than Newton-Raphson's 3: the method was heard.
            EXPECT_GT(result.iterations.value_or(0), 3);
        }
        // Reference values to the printed digits; every method meets the 1e-6 pu mismatch on 100 MVA.
        EXPECT_NEAR(number(a, "SlackBus1", "Pgen"), 100.021357, 1e-3);
        EXPECT_NEAR(number(a, "SlackBus1", "Qgen"), 99.929570, 1e-3);
        EXPECT_NEAR(number(a, "PVbus2", "phase"), 0.0477970, 1e-6);
        EXPECT_NEAR(number(a, "PVbus2", "Qgen"), 129.960948, 1e-3);
        EXPECT_NEAR(number(a, "PQbus3", "V"), 10.0100887, 1e-5);
        EXPECT_NEAR(number(a, "PQbus3", "phase"), -0.0247030, 1e-6);
        // Power balance: generation less load is the three-phase loss 3·R·I² of Z1, the only resistance.
        const double generated = number(a, "SlackBus1", "Pgen") + number(a, "PVbus2", "Pgen");
        const double losses = 3.0 * 1.2 * std::pow(number(a, "Impedance4", "I"), 2) / 1e6;
        EXPECT_NEAR(generated - 400.0, losses, 1e-3);
    }
}

TEST(SolveLoadFlow, NetworkRefusedBeforeAnySolverRuns) {
    std::string request(DEMO_XML);
    request.replace(request.find("<type>PVbus</type>"), 18, "<type>SlackBus</type>");
    const SolveResult result = solve(request);
    EXPECT_EQ(messageOf(result.answer), "le load flow nécessite exactement un SlackBus (2 trouvé(s))");
    EXPECT_FALSE(result.converged.has_value());
    // The bus values stand in an error answer too: what the elements hold, here the request's values.
    EXPECT_EQ(field(result.answer, "SlackBus2", "V"), "10.3");
    EXPECT_EQ(field(result.answer, "SlackBus2", "I"), "0.0");
}

TEST(SolveLoadFlow, AVoltageSetPointIsAMagnitudeAboveZero) {
    // The demonstration with one change. A bus magnitude of 0 or below has no meaning as the level a generator
    // or the slack holds (a negative one answered 392 kA); where the element's V is not the set point, it
    // stands.
    const auto demo = [](std::string_view from, std::string_view to, std::string_view problem = "loadFlow",
                         std::string_view method = "newtonRaphson") {
        std::string request(DEMO_XML);
        request.replace(request.find(from), from.size(), to);
        request.replace(request.find("loadFlow"), 8, problem);
        request.replace(request.find("newtonRaphson"), 13, method);
        return request;
    };
    // A second generator X on G1's node, with no voltage given: the slack holds the node.
    std::string beside(DEMO_XML);
    beside.insert(beside.find("</dipoles>"),
                  "<dipole><type>PVbus</type><Id>7</Id><name>X</name><Pgen>10.0</Pgen><V>0</V>"
                  "<port><Id>13</Id><IdConnectedPorts>[1]</IdConnectedPorts></port>"
                  "<port><Id>14</Id><IdConnectedPorts>[2]</IdConnectedPorts></port></dipole>");
    const std::string refused = "requête invalide : réglage V du dipole ";
    struct Case {
        std::string name;
        std::string request;
        std::string message;
    };
    for (const Case& c : {
             Case{"negative", demo("<V>10.300</V>", "<V>-10.3</V>"),
                  refused + "G2 (PVbus2) : valeur -10.3 refusée : elle doit être strictement positive"},
             Case{"zero", demo("<V>10.300</V>", "<V>0</V>"),
                  refused + "G2 (PVbus2) : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{"negative zero", demo("<V>10.300</V>", "<V>-0.0</V>"),
                  refused + "G2 (PVbus2) : valeur -0.0 refusée : elle doit être strictement positive"},
             Case{"zero on the slack", demo("<V>10.250</V>", "<V>0.0</V>"),
                  refused + "G1 (SlackBus1) : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{"zero with Gauss-Seidel", demo("<V>10.300</V>", "<V>0</V>", "loadFlow", "gaussSeidel"),
                  refused + "G2 (PVbus2) : valeur 0.0 refusée : elle doit être strictement positive"},
             // A compensator holds its statVref, which its normalisation writes into V before the load flow.
             Case{"zero on a STATCOM", demo("<V>10.300</V>", "<V>0</V><derType>statcom</derType>"),
                  "G2 : STATCOM en butée capacitive (0.969 Mvar, V = 0.969 pu)"},
             Case{"zero beside the slack", beside, ""},
             // A linear system reads no bus voltage.
             Case{"negative in a linear system", demo("<V>10.300</V>", "<V>-10.3</V>", "linearSystem"), ""},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf(solve(c.request).answer), c.message);
    }
}

// A slack S at 10 kV feeds a load L through a line Z of j·x ohm; port 1 is the neutral unless told otherwise.
//
//   port 1 ─[S]─ port 2 ── port 5 ─[Z]─ port 6 ── port 4 ─[L]─ port 3 ── port 1
constexpr std::string_view TWO_BUS = R"(<grid-voltage>10000.0</grid-voltage><grid-frequency>50.0</grid-frequency>
<solve>loadFlow</solve><method>{method}</method><neutral-port-Id>{neutral}</neutral-port-Id>
<dipoles>
<dipole><type>SlackBus</type><Id>1</Id><name>S</name><V>10.0</V><phase>0.0</phase><IdPorts>[1, 2]</IdPorts>
  <port><Id>1</Id><IdConnectedPorts>[3]</IdConnectedPorts></port>
  <port><Id>2</Id><IdConnectedPorts>[5]</IdConnectedPorts></port></dipole>
<dipole><type>{load}</type><Id>2</Id><name>L</name><Pload>{p}</Pload><Qload>0.0</Qload><IdPorts>[3, 4]</IdPorts>
  <port><Id>3</Id><IdConnectedPorts>[1]</IdConnectedPorts></port>
  <port><Id>4</Id><IdConnectedPorts>[6]</IdConnectedPorts></port></dipole>
<dipole><type>Impedance</type><Id>3</Id><name>Z</name><R_X>[0.0, {x}]</R_X>{settings}<IdPorts>[5, 6]</IdPorts>
  <port><Id>5</Id><IdConnectedPorts>[2]</IdConnectedPorts></port>
  <port><Id>6</Id><IdConnectedPorts>[4]</IdConnectedPorts></port></dipole>
</dipoles>)";

struct TwoBus {
    std::string_view method = "newtonRaphson";
    int neutral = 1;
    std::string_view load = "PQbus";
    double p = 50.0;  // MW
    double x = 0.1;   // ohm
    std::string_view settings = {};  // tags added to the line
};

std::string twoBusRequest(const TwoBus& b) {
    return fmt::format(fmt::runtime(TWO_BUS), fmt::arg("method", b.method), fmt::arg("neutral", b.neutral),
                       fmt::arg("load", b.load), fmt::arg("p", b.p), fmt::arg("x", b.x),
                       fmt::arg("settings", b.settings));
}

// The general road of a load-flow request: a full build before the admission check, then the whole
// regulated chain, whose solver rebuilds everything at its flat start.
std::string generalRoad(std::string_view text, std::string_view method) {
    network::Network net;
    net.setProblemType("loadFlow");
    const core::XmlTree tree = parse(text);
    const std::string frequencyRefusal = buildNetwork(net, tree);
    if (!frequencyRefusal.empty()) return build_response(net, frequencyRefusal);
    net.buildAdmittanceMatrices();
    const std::string refusal = network::checkLoadFlowNetwork(net);
    if (!refusal.empty()) return build_response(net, refusal);
    (void)regulatedLoadFlow(net, loadflow::loadFlowSolver(method), DEFAULT_PRECISION);
    annotateDfig(net);
    return build_response(net);
}

// The entry numbers only where the assembly is silent, and a network that nothing regulates keeps at its
// flat start what the entry built: the answers, warnings and refusals are those of the general road.
TEST(SolveLoadFlow, ShortRoadsAnswerAsTheGeneralRoad) {
    struct Case {
        const char* name;
        TwoBus bus;
        int neutralWarnings = 0;  // one per numbering: the reader's, the entry's, each flat start's
    };
    constexpr std::string_view shift = "<phaseShift>5</phaseShift>";
    const Case cases[] = {
        {"plain", {}},
        {"Gauss-Seidel", {.method = "gaussSeidel"}},
        {"fast decoupled", {.method = "fastDecoupled"}},
        {"phase shift and ratio, assembled before the check",
         {.settings = "<phaseShift>5</phaseShift><tapRatio>1.02</tapRatio>"}},
        {"neutral naming no port", {.neutral = 99}, 3},
        {"neutral naming no port, phase shift", {.method = "fastDecoupled", .neutral = 99, .settings = shift}, 3},
        {"no convergence", {.p = 5000.0}},
        {"no convergence, phase shift", {.method = "gaussSeidel", .p = 5000.0, .settings = shift}},
        {"two slacks", {.load = "SlackBus"}},
        {"two slacks, phase shift", {.load = "SlackBus", .settings = shift}},
        {"zero impedance", {.x = 0.0}},
        {"zero impedance, neutral naming no port", {.neutral = 99, .x = 0.0, .settings = shift}, 2},
        {"tap changer", {.settings = "<tapMode>auto</tapMode><tapVset>1.0</tapVset><tapBand>0.005</tapBand>"}},
        {"tap changer, phase shift, neutral naming no port",
         {.neutral = 99, .settings = "<tapMode>auto</tapMode><phaseShift>3</phaseShift>"},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request = twoBusRequest(c.bus);
        const std::string answer = solve(request).answer;
        EXPECT_EQ(answer, generalRoad(request, c.bus.method));
        std::size_t warnings = 0;
        for (std::size_t at = answer.find("port neutre 99 introuvable"); at != std::string::npos;
             at = answer.find("port neutre 99 introuvable", at + 1)) {
            ++warnings;
        }
        EXPECT_EQ(warnings, static_cast<std::size_t>(c.neutralWarnings));
    }
}

// A slack S feeds a load through two parallel lines L1 and L2, whose Ids the test gives.
//
//   port 1 ─[S]─ port 2 ──┬── port 5 ─[L1]─ port 6 ──┬── port 4 ─[Load]─ port 3 ── port 1
//                         └── port 7 ─[L2]─ port 8 ──┘
constexpr std::string_view PARALLEL_LINES = R"(<grid-voltage>20000.0</grid-voltage><solve>{problem}</solve>
<method>newtonRaphson</method><neutral-port-Id>1</neutral-port-Id><fault-port-Id>4</fault-port-Id>
<dipoles>
<dipole><type>SlackBus</type><Id>{s}</Id><name>S</name><V>20.0</V><phase>0.0</phase>
  <port><Id>1</Id><IdConnectedPorts>[3]</IdConnectedPorts></port>
  <port><Id>2</Id><IdConnectedPorts>[5, 7]</IdConnectedPorts></port></dipole>
<dipole><type>Impedance</type><Id>{l1}</Id><name>L1</name><R_X>[1.0, 4.0]</R_X>
  <port><Id>5</Id><IdConnectedPorts>[2, 7]</IdConnectedPorts></port>
  <port><Id>6</Id><IdConnectedPorts>[4, 8]</IdConnectedPorts></port></dipole>
<dipole><type>Impedance</type><Id>{l2}</Id><name>L2</name><R_X>[2.0, 3.0]</R_X>
  <port><Id>7</Id><IdConnectedPorts>[2, 5]</IdConnectedPorts></port>
  <port><Id>8</Id><IdConnectedPorts>[4, 6]</IdConnectedPorts></port></dipole>
<dipole><type>PQbus</type><Id>{load}</Id><name>Load</name><Pload>5.0</Pload><Qload>1.0</Qload>
  <port><Id>3</Id><IdConnectedPorts>[1]</IdConnectedPorts></port>
  <port><Id>4</Id><IdConnectedPorts>[6, 8]</IdConnectedPorts></port></dipole>
</dipoles>)";

TEST(Solve, AnIdentifierOfTwoElementsIsRefusedWhateverTheProblem) {
    // The answer names an element's block by its type and Id: the client could not tell two such lines apart,
    // and one line's results would stand for both.
    const auto request = [](std::string_view problem, int s, int l1, int l2, int load) {
        return fmt::format(PARALLEL_LINES, fmt::arg("problem", problem), fmt::arg("s", s), fmt::arg("l1", l1),
                           fmt::arg("l2", l2), fmt::arg("load", load));
    };
    for (const std::string_view problem : {"linearSystem", "loadFlow", "shortCircuit", "hostingCapacity", "xyz"}) {
        SCOPED_TRACE(problem);
        EXPECT_EQ(messageOf(solve(request(problem, 1, 2, 2, 4)).answer),
                  "requête invalide : identifiant 2 donné à deux dipoles : L1 (Impedance2) et L2 (Impedance2)");
        // Out of order, the pair is found all the same.
        EXPECT_EQ(messageOf(solve(request(problem, 5, 2, 2, 1)).answer),
                  "requête invalide : identifiant 2 donné à deux dipoles : L1 (Impedance2) et L2 (Impedance2)");
        // The slack and the load share 5, in blocks of their own kinds: only the two lines clash.
        EXPECT_EQ(messageOf(solve(request(problem, 5, 3, 3, 5)).answer),
                  "requête invalide : identifiant 3 donné à deux dipoles : L1 (Impedance3) et L2 (Impedance3)");
    }
    // Distinct identifiers in any order are a sound network.
    const std::string answer = solve(request("loadFlow", 4, 3, 1, 2)).answer;
    EXPECT_TRUE(answer.starts_with("<status>ok</status>")) << answer;
    EXPECT_NE(answer.find("<Impedance3>"), std::string::npos);
    EXPECT_NE(answer.find("<Impedance1>"), std::string::npos);
}

// Elements of the given kinds and Ids, each between two ports of its own: a linear system of dangling
// elements, which solves to nothing flowing.
std::string elementsRequest(std::initializer_list<std::pair<std::string_view, int>> elements) {
    std::string dipoles;
    int port = 1;
    for (const auto& [kind, id] : elements) {
        const std::string type = kind.empty() ? std::string() : fmt::format("<type>{}</type>", kind);
        dipoles += fmt::format("<dipole>{}<Id>{}</Id><name>{}{}</name><port><Id>{}</Id></port><port><Id>{}</Id></port>"
                               "</dipole>\n",
                               type, id, kind.empty() ? "x" : kind, port, port, port + 1);
        port += 2;
    }
    return fmt::format("<solve>linearSystem</solve><dipoles>\n{}</dipoles>", dipoles);
}

TEST(Solve, ElementsOfDifferentKindsMayShareAnIdentifier) {
    struct Case {
        std::string name;
        std::string request;
        std::string message;              // the refusal, or empty
        std::vector<std::string> blocks;  // of an answer
    };
    for (const Case& c : {
             Case{"a resistor and an inductor", elementsRequest({{"Resistor", 2}, {"Inductor", 2}}), "",
                  {"<Resistor2>", "<Inductor2>"}},
             Case{"a resistor and an ammeter, both resistors", elementsRequest({{"Resistor", 2}, {"Amperemeter", 2}}),
                  "", {"<Resistor2>", "<Amperemeter2>"}},
             Case{"two resistors", elementsRequest({{"Resistor", 2}, {"Resistor", 2}}),
                  "requête invalide : identifiant 2 donné à deux dipoles : Resistor1 (Resistor2) et Resistor3 "
                  "(Resistor2)",
                  {}},
             // Of two clashes, the one a reading in order meets first: the second inductor 2 comes before the
             // second resistor 3.
             Case{"two clashes",
                  elementsRequest({{"Resistor", 3}, {"Inductor", 3}, {"Inductor", 2}, {"Resistor", 2}, {"Inductor", 2},
                                   {"Resistor", 3}}),
                  "requête invalide : identifiant 2 donné à deux dipoles : Inductor5 (Inductor2) et Inductor9 "
                  "(Inductor2)",
                  {}},
             // Type texts that are no XML names both give their blocks the name None.
             Case{"two types that are no names", elementsRequest({{"a b", 7}, {"c&amp;d", 7}}),
                  "requête invalide : identifiant 7 donné à deux dipoles : a b1 (a b7) et c&amp;d3 (c&amp;d7) : leurs "
                  "blocs de réponse seraient tous deux None7",
                  {}},
             // "None" is a name, and an element without type has none to judge: the text says the clash only.
             Case{"no type beside the type None", elementsRequest({{"", 7}, {"None", 7}}),
                  "requête invalide : identifiant 7 donné à deux dipoles : x1 (7) et None3 (None7) : leurs blocs de "
                  "réponse seraient tous deux None7",
                  {}},
         }) {
        SCOPED_TRACE(c.name);
        const std::string answer = solve(c.request).answer;
        if (!c.message.empty()) {
            // An unknown kind adds its warning after the refusal.
            EXPECT_TRUE(messageOf(answer).starts_with(c.message)) << answer;
            continue;
        }
        EXPECT_TRUE(answer.starts_with("<status>ok</status>\n<message></message>")) << answer;
        for (const std::string& block : c.blocks) EXPECT_NE(answer.find(block), std::string::npos) << block;
    }
}

TEST(Solve, TheDemonstrationWithTwoElementsOfOneIdentifier) {
    // L3 takes Z1's Id 4: the answer is the demonstration's, L3's block named by its new Id.
    std::string expected = solve(DEMO_XML).answer;
    for (const std::string_view tag : {"<Inductor6>", "</Inductor6>"}) {
        const std::size_t at = expected.find(tag);
        ASSERT_NE(at, std::string::npos);
        expected[at + tag.size() - 2] = '4';
    }
    std::string request(DEMO_XML);
    const std::size_t l3 = request.find("<Id>6</Id><name>L3</name>");
    ASSERT_NE(l3, std::string::npos);
    request[l3 + 4] = '4';
    EXPECT_EQ(solve(request).answer, expected);
}

TEST(Solve, AnIdentifierOfEveryInteger) {
    // Identifiers are written as digits: each reads exactly, the largest 64-bit integer included, and names its
    // element's block as written.
    const std::string request = fmt::format(PARALLEL_LINES, fmt::arg("problem", "loadFlow"), fmt::arg("s", 1),
                                            fmt::arg("l1", "9223372036854775807"), fmt::arg("l2", "9223372036854775806"),
                                            fmt::arg("load", "-9223372036854775808"));
    const std::string answer = solve(request).answer;
    EXPECT_TRUE(answer.starts_with("<status>ok</status>")) << answer;
    for (const std::string_view block : {"<Impedance9223372036854775807>", "<Impedance9223372036854775806>",
                                         "<PQbus-9223372036854775808>"}) {
        EXPECT_NE(answer.find(block), std::string::npos) << block;
    }
    EXPECT_EQ(messageOf(solve(fmt::format(PARALLEL_LINES, fmt::arg("problem", "loadFlow"), fmt::arg("s", 1),
                                          fmt::arg("l1", "1e30"), fmt::arg("l2", 3), fmt::arg("load", 4)))
                            .answer),
              "requête invalide : entier hors limites dans &lt;Id&gt; du dipole n° 2 : '1e30'");
}

TEST(Solve, ARatioSettingIsANumberThatMeansARatio) {
    // An ideal-transformer ratio that is no number, not positive or not finite would be read as no ratio at all.
    struct Case {
        std::string_view settings;
        std::string_view message;
    };
    for (const Case& c : {
             Case{"<tapRatio>2,0</tapRatio>", "requête invalide : réglage tapRatio du dipole Z (Impedance3) : nombre attendu, reçu '2,0'"},
             Case{"<tapRatio>2:1</tapRatio>", "requête invalide : réglage tapRatio du dipole Z (Impedance3) : nombre attendu, reçu '2:1'"},
             Case{"<tapRatio>two</tapRatio>", "requête invalide : réglage tapRatio du dipole Z (Impedance3) : nombre attendu, reçu 'two'"},
             Case{"<tapRatio>[1.05]</tapRatio>", "requête invalide : réglage tapRatio du dipole Z (Impedance3) : nombre attendu, reçu [1.05]"},
             Case{"<tapRatio>-1.05</tapRatio>",
                  "requête invalide : réglage tapRatio du dipole Z (Impedance3) : valeur -1.05 refusée : elle doit être "
                  "positive ou nulle"},
             Case{"<tapRatio>inf</tapRatio>",
                  "requête invalide : réglage tapRatio du dipole Z (Impedance3) : valeur non finie (inf)"},
             Case{"<phaseShift>trente</phaseShift>",
                  "requête invalide : réglage phaseShift du dipole Z (Impedance3) : nombre attendu, reçu 'trente'"},
             Case{"<phaseShift>nan</phaseShift>",
                  "requête invalide : réglage phaseShift du dipole Z (Impedance3) : valeur non finie (nan)"},
             Case{"<tapRatio>1.05</tapRatio><phaseShift>-30</phaseShift>", ""},
             Case{"<tapRatio> 1.05 </tapRatio>", ""},
             Case{"<tapRatio>true</tapRatio>", ""},
             Case{"<tapRatio></tapRatio>", ""},
             Case{"<tapRatio>0</tapRatio>", ""},
             Case{"<tapRatio>-0.0</tapRatio>", ""},
         }) {
        SCOPED_TRACE(c.settings);
        EXPECT_EQ(messageOf(solve(twoBusRequest({.settings = c.settings})).answer), c.message);
    }
}

TEST(Solve, ARatioOfZeroIsNoRatio) {
    // A design application writes a ratio of 0 on an element that is no transformer: the element is plain, its
    // ratio exactly 1 whatever the angle beside it, so the demonstration answers its own values to the bit.
    const std::string plain = solve(DEMO_XML).answer;
    ASSERT_TRUE(plain.starts_with("<status>ok</status>")) << plain;
    for (const std::string_view settings :
         {"<tapRatio>0</tapRatio>", "<tapRatio>0.0</tapRatio><phaseShift>30</phaseShift>"}) {
        SCOPED_TRACE(settings);
        std::string request(DEMO_XML);
        const std::string_view pair = "<R_X>[1.2, 3.5]</R_X>";
        request.insert(request.find(pair) + pair.size(), settings);
        EXPECT_EQ(solve(request).answer, plain);
    }
}

TEST(Solve, AnElementOfUnknownKindCarriesNoCurrent) {
    // A 10 V source feeds 1.5 ohm beside an element of a kind the server does not know, with a resistance of
    // its own: the element is an open circuit, so the source gives 10 / 1.5 A.
    const std::string request = R"(<solve>linearSystem</solve><neutral-port-Id>1</neutral-port-Id><dipoles>
<dipole><type>DCvoltageSource</type><Id>1</Id><E>10</E>
  <port><Id>1</Id><IdConnectedPorts>[4, 6]</IdConnectedPorts></port>
  <port><Id>2</Id><IdConnectedPorts>[3, 5]</IdConnectedPorts></port></dipole>
<dipole><type>Résistance</type><Id>2</Id><R>5</R>
  <port><Id>3</Id><IdConnectedPorts>[2, 5]</IdConnectedPorts></port>
  <port><Id>4</Id><IdConnectedPorts>[1, 6]</IdConnectedPorts></port></dipole>
<dipole><type>Resistor</type><Id>3</Id><R>1.5</R>
  <port><Id>5</Id><IdConnectedPorts>[2, 3]</IdConnectedPorts></port>
  <port><Id>6</Id><IdConnectedPorts>[1, 4]</IdConnectedPorts></port></dipole>
</dipoles>)";
    const std::string answer = solve(request).answer;
    EXPECT_EQ(messageOf(answer), "type de dipole inconnu \"Résistance\" : considéré comme un circuit ouvert");
    EXPECT_NE(answer.find("<Résistance2>\n<I>0.0</I>"), std::string::npos) << answer;
    EXPECT_NE(answer.find("<DCvoltageSource1>\n<I>6.666666666666666</I>"), std::string::npos) << answer;
}

// A fault of the assembly still comes before the refusal of the network, whatever road the load flow takes.
TEST(SolveLoadFlow, AssemblyFaultComesBeforeTheRefusal) {
    const SolveResult result = solve(twoBusRequest({.load = "SlackBus", .settings = "<phaseShift>inf</phaseShift>"}));
    EXPECT_EQ(messageOf(result.answer), "requête invalide : réglage phaseShift du dipole Z (Impedance3) : valeur non finie (inf)");
}

TEST(Solve, ReentrantAcrossThreads) {
    // Without worker processes the server calls solve from several connection threads at once.
    const std::string expected = solve(DEMO_XML).answer;
    constexpr int threads = 8;
    std::vector<std::string> answers(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&answers, t] {
            for (int round = 0; round < 20; ++round) answers[static_cast<std::size_t>(t)] = solve(DEMO_XML).answer;
        });
    }
    for (std::thread& thread : pool) thread.join();
    for (const std::string& answer : answers) EXPECT_EQ(answer, expected);
}

core::LargeText handedOver(std::string_view text) {
    core::LargeText block;
    block.size = text.size();
    block.data.reset(static_cast<char*>(core::allocateLarge(text.size())));
    std::copy(text.begin(), text.end(), block.data.get());
    return block;
}

// A text handed over is let go once read, and a load flow or a linear system lets its tree go once the
// network is built: every kind of calculation answers as on a text read in place, the short circuit (which
// reads its fault point from the tree after the build) and the failures included.
TEST(Solve, HandedOverTextIsAnsweredAsTheSameTextInPlace) {
    const std::string shortCircuit =
        "<solve>shortCircuit</solve><grid-voltage>20000</grid-voltage><neutral-port-Id>1</neutral-port-Id>"
        "<fault-port-Id>4</fault-port-Id><cc-type>3ph</cc-type><dipoles>"
        "<dipole><type>SlackBus</type><Id>1</Id><V>20</V><Rd>0.1</Rd><Xd>1.0</Xd>"
        "<port><Id>1</Id></port><port><Id>2</Id></port></dipole>"
        "<dipole><type>Impedance</type><Id>2</Id><R_X>[1.2, 2.4]</R_X>"
        "<port><Id>3</Id><IdConnectedPorts>[2]</IdConnectedPorts></port><port><Id>4</Id></port></dipole>"
        "<dipole><type>PQbus</type><Id>3</Id><Pload>1</Pload><port><Id>5</Id><IdConnectedPorts>[4]"
        "</IdConnectedPorts></port><port><Id>6</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>"
        "</dipoles>";
    for (const std::string& text : {std::string(DEMO_XML), twoBusRequest({.p = 5000.0}),
                                    fmt::format(fmt::runtime(DIVIDER), 10, 2), shortCircuit,
                                    std::string("<solve>loadflow</solve><dipoles/>"),
                                    std::string("<solve>study</solve><study-json>{\"study\": \"xyz\"}</study-json>"),
                                    std::string("<solve>loadFlow</solve><dipoles>")}) {
        SCOPED_TRACE(text.substr(0, 40));
        ::testing::internal::CaptureStdout();
        const SolveResult inPlace = solve(text);
        const SolveResult handed = solve(handedOver(text));
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_EQ(handed.answer, inPlace.answer);
        EXPECT_EQ(handed.problemType, inPlace.problemType);
        EXPECT_EQ(handed.converged, inPlace.converged);
    }
    // The short circuit found its fault point: the tree was still there.
    EXPECT_NE(solve(handedOver(shortCircuit)).answer.find("<sc-fault-port-Id>4</sc-fault-port-Id>"),
              std::string::npos);
}

TEST(ExtractNetworkBusData, OneRowPerBusElementInOrder) {
    const SolveResult result = solve(readFile(std::string(TARVOLT_TEST_DATA) + "/protocol/two_bus_loadflow.xml"));
    ASSERT_TRUE(result.network);
    const std::vector<BusRow> rows = extractNetworkBusData(*result.network);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, 1);
    EXPECT_EQ(rows[0].type, "SlackBus");
    EXPECT_EQ(rows[1].id, 2);
    EXPECT_EQ(rows[1].Pload, 50.0);
}

TEST(Solve, BlockOfATypeThatIsNoXmlNameKeepsTheAnswerWellFormed) {
    // The line's type is replaced by texts a tag cannot hold: the request is still answered, the warning
    // quotes the text, and the line's block is named as one without type. An XML name, in any script,
    // stays the tag.
    struct Case {
        const char* written;  // as in the request
        const char* read;     // as quoted by the warning (escaped again in the message)
        const char* block;
    };
    const Case cases[] = {
        {"", "", "None3"},
        {"2147483648", "2147483648", "None3"},
        {"-inf", "-inf", "None3"},
        {"1e-320", "1e-320", "None3"},
        {"a&lt;b&gt;&amp;\"", "a&lt;b&gt;&amp;\"", "None3"},
        {"R&#233;sistance", "Résistance", "Résistance3"},
        {"two words", "two words", "None3"},
        {"Wire_2.a-b", "Wire_2.a-b", "Wire_2.a-b3"},
    };
    const std::string base = readFile(std::string(TARVOLT_TEST_DATA) + "/protocol/two_bus_loadflow.xml");
    const std::string impedance = "<type>Impedance</type>";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        std::string text = base;
        text.replace(text.find(impedance), impedance.size(), fmt::format("<type>{}</type>", c.written));
        const std::string answer = solve(text).answer;
        const std::string warning =
            fmt::format("type de dipole inconnu \"{}\" : considéré comme un circuit ouvert", c.read);
        EXPECT_NE(answer.find(warning), std::string::npos) << answer.substr(0, 400);
        EXPECT_NE(answer.find(fmt::format("\n<{0}>\n<I>", c.block)), std::string::npos) << answer;
        EXPECT_NE(answer.find(fmt::format("</{0}>\nend\n", c.block)), std::string::npos) << answer;
    }
}

}  // namespace
}  // namespace tarvolt::protocol
