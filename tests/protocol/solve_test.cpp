#include "protocol/solve.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "network/network.hpp"
#include "protocol/demo_request.hpp"

namespace tarvolt::protocol {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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
  <port><Id>1</Id><IdConnectedPorts>[3]</IdConnectedPorts></port><port><Id>2</Id><IdConnectedPorts>[6]</IdConnectedPorts></port></dipole>
<dipole><type>Resistor</type><Id>2</Id><R>3</R>
  <port><Id>3</Id></port><port><Id>4</Id><IdConnectedPorts>[5]</IdConnectedPorts></port></dipole>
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

TEST(Solve, NonFiniteValuesFailInsteadOfAnsweringZeros) {
    // A single loop has no matrix that would refuse the value: the results themselves are checked.
    // An infinite resistance is an open element, not a fault: the loop then carries no current.
    EXPECT_TRUE(solve(fmt::format(DIVIDER, "10", "-inf")).answer.starts_with("<status>ok</status>"));
    for (const auto& [E, R] : {std::pair{"10", "nan"}, std::pair{"inf", "2"}, std::pair{"nan", "2"}}) {
        SCOPED_TRACE(std::string(E) + " " + R);
        const SolveResult result = solve(fmt::format(DIVIDER, E, R));
        EXPECT_EQ(messageOf(result.answer), "résultat non fini pour le dipole None (DCvoltageSource1) : valeur NaN "
                                            "ou infinie dans les données");
        EXPECT_TRUE(result.answer.starts_with("<status>error</status>\n")) << result.answer;
    }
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
        "<dipoles><dipole><type>ACvoltageSource</type><E>1</E><port><Id>1</Id><IdConnectedPorts>[4]"
        "</IdConnectedPorts></port><port><Id>2</Id><IdConnectedPorts>[3]</IdConnectedPorts></port></dipole>"
        "<dipole><type>DCvoltageSource</type><E>1</E><port><Id>3</Id></port><port><Id>4</Id></port></dipole>"
        "</dipoles>";
    for (const ErrorCase& c : {
             ErrorCase{"malformed XML", "<solve>loadFlow</solve><dipoles>",
                       "requête invalide : XML mal formé : balises ouvrante et fermante différentes (ligne 1, colonne 32)",
                       "requête invalide : XML mal formé"},
             ErrorCase{"undefined entity", "<solve>&nbsp;</solve>",
                       "requête invalide : XML mal formé : entité non définie « &amp;nbsp; » (ligne 1, colonne 8)",
                       "requête invalide : "},
             ErrorCase{"no dipoles section", "<solve>linearSystem</solve>",
                       "requête invalide : section &lt;dipoles&gt; absente", "requête invalide : section"},
             ErrorCase{"identifier out of range", fmt::format(fmt::runtime(oneResistor), "1e300", "[1, 2]"),
                       "requête invalide : entier hors limites : 1e+300", "requête invalide : entier"},
             ErrorCase{"infinite identifier", fmt::format(fmt::runtime(oneResistor), "inf", "[1, 2]"),
                       "erreur serveur : entier infini dans &lt;Id&gt; : 'inf'", ""},
             ErrorCase{"R_X without brackets", fmt::format(fmt::runtime(oneResistor), "1", "5"), "", ""},
             ErrorCase{"neutral port as text", "<neutral-port-Id>abc</neutral-port-Id><dipoles/>",
                       "requête invalide : identifiant de port neutre non numérique : 'abc'", "requête invalide : "},
             ErrorCase{"grid voltage as text", "<grid-voltage>dix</grid-voltage><dipoles/>",
                       "erreur serveur : tension du réseau illisible (&lt;grid-voltage&gt;) : 'dix'", ""},
             ErrorCase{"problem type in the wrong case", "<solve>loadflow</solve><dipoles/>",
                       "calcul \"loadflow\" non implémenté", ""},
             ErrorCase{"short circuit", "<solve>shortCircuit</solve><dipoles/>", "calcul \"shortCircuit\" non implémenté", ""},
             ErrorCase{"JSON study without dipoles", "<solve>study</solve>", "calcul \"study\" non implémenté", ""},
             ErrorCase{"AC and DC sources", acAndDc,
                       "sources continues et alternatives dans le même réseau : non supporté (superposition)", ""},
         }) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        const SolveResult result = solve(c.request);
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result.network);
        EXPECT_TRUE(result.answer.starts_with("<status>error</status>\n<message>")) << result.answer;
        EXPECT_TRUE(result.answer.ends_with("end\n"));
        if (c.message.empty()) {
            EXPECT_TRUE(messageOf(result.answer).starts_with("erreur serveur : ")) << result.answer;
        } else {
            EXPECT_EQ(messageOf(result.answer), c.message);
        }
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
    EXPECT_EQ(partial.answer,
              "<status>error</status>\n<message>requête invalide : le dipole R2 doit avoir 2 ports (1 trouvés)</message>\n"
              "<Resistor1>\n<I>0.0</I>\n<phaseI>0.0</phaseI>\n<U>0.0</U>\n<phaseU>0.0</phaseU>\n</Resistor1>\n"
              "<Resistor0>\n<I>0.0</I>\n<phaseI>0.0</phaseI>\n<U>0.0</U>\n<phaseU>0.0</phaseU>\n</Resistor0>\nend\n");
}

TEST(Solve, HeaderSetsVoltageBaseAndProblemType) {
    struct Case {
        std::string header;
        double Ubase;
    };
    for (const Case& c : {Case{"<grid-voltage>20000</grid-voltage>", 20.0}, Case{"<grid-voltage>0</grid-voltage>", 10.0},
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
        testing::internal::CaptureStdout();
        const SolveResult result = solve(text);
        (void)testing::internal::GetCapturedStdout();
        EXPECT_TRUE(result.answer.starts_with("<status>error</status>\n<message>requête invalide : ")) << result.answer;
        EXPECT_TRUE(result.answer.ends_with("end\n"));
    }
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

}  // namespace
}  // namespace tarvolt::protocol
