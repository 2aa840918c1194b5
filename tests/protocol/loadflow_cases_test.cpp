// Load flows from request text to answer text on published and built-in cases: the IEEE 14-bus system
// against its published solution, and the demonstration network with all three methods.

#include <cmath>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"

#include "core/number_text.hpp"
#include "protocol/demo_request.hpp"
#include "protocol/solve.hpp"

namespace tarvolt::protocol {
namespace {

using tarvolt::testing::readFile;

// The request with its method tag replaced.
std::string withMethod(std::string text, std::string_view method) {
    const std::string open = "<method>";
    const std::size_t from = text.find(open);
    const std::size_t to = text.find("</method>", from);
    if (from == std::string::npos || to == std::string::npos) return text;
    text.replace(from + open.size(), to - from - open.size(), method);
    return text;
}

// The value of <tag> inside the answer block of the element `block` (type and Id), none when absent.
std::optional<double> answerValue(std::string_view answer, std::string_view block, std::string_view tag) {
    // Built with fmt: g++ 12 warns falsely (-Wrestrict) on "literal" + std::string temporaries.
    const std::string head = fmt::format("<{}>\n", block);
    const std::size_t start = answer.find(head);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t end = answer.find(fmt::format("</{}>", block), start);
    const std::string_view body = answer.substr(start, end - start);
    const std::string openTag = fmt::format("<{}>", tag);
    const std::size_t at = body.find(openTag);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t valueStart = at + openTag.size();
    return core::parseReal(body.substr(valueStart, body.find('<', valueStart) - valueStart));
}

std::string_view statusOf(std::string_view answer) {
    const std::size_t from = answer.find("<status>") + 8;
    return answer.substr(from, answer.find("</status>") - from);
}

std::string_view messageOf(std::string_view answer) {
    const std::size_t from = answer.find("<message>") + 9;
    return answer.substr(from, answer.find("</message>") - from);
}

// MATPOWER's solution of the case (runpf, Newton-Raphson, mismatch 1e-10), as published with it: magnitudes
// rounded to 1e-6 pu, angles to 1e-4°.
struct PublishedBus {
    int bus;
    double vPu;
    double angleDeg;
};
constexpr PublishedBus IEEE14_SOLUTION[] = {
    {1, 1.060000, 0.0000},     {2, 1.045000, -4.9826},    {3, 1.010000, -12.7251},
    {4, 1.017671, -10.3129},   {5, 1.019514, -8.7739},    {6, 1.070000, -14.2209},
    {7, 1.061520, -13.3596},   {8, 1.090000, -13.3596},   {9, 1.055932, -14.9385},
    {10, 1.050985, -15.0973},  {11, 1.056907, -14.7906},  {12, 1.055189, -15.0756},
    {13, 1.050382, -15.1563},  {14, 1.035530, -16.0336},
};

TEST(LoadFlowCases, Ieee14MatchesThePublishedSolutionWithEveryMethod) {
    const std::string request = readFile(TARVOLT_TEST_DATA "/ieee14-loadflow.xml");
    ASSERT_FALSE(request.empty());
    struct Case {
        std::string_view method;
        double stateErrorDeg;  // what the 1e-6 pu mismatch test leaves in the angles
    };
    // Newton-Raphson ends far inside the test, fast decoupled within about 1e-6°. Gauss-Seidel creeps: at
    // its last sweep the angles still move by a few 1e-5° per sweep, and that is what they lack.
    const Case cases[] = {{"newtonRaphson", 1e-5}, {"fastDecoupled", 1e-5}, {"gaussSeidel", 5e-5}};
    std::vector<double> newtonDegrees;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const SolveResult result = solve(withMethod(request, c.method));
        ASSERT_EQ(statusOf(result.answer), "ok") << messageOf(result.answer);
        EXPECT_EQ(result.converged, std::optional<bool>(true));
        for (const PublishedBus& b : IEEE14_SOLUTION) {
            SCOPED_TRACE(b.bus);
            const std::string block = "PQbus" + std::to_string(b.bus);
            const std::optional<double> v = answerValue(result.answer, block, "V");
            const std::optional<double> phase = answerValue(result.answer, block, "phase");
            ASSERT_TRUE(v && phase);
            // The voltage base is 100 kV; the table's own rounding is half its last digit.
            EXPECT_NEAR(*v / 100.0, b.vPu, 1e-6);
            const double degrees = *phase * 180.0 / std::numbers::pi;
            EXPECT_NEAR(degrees, b.angleDeg, 5e-5 + c.stateErrorDeg);
            if (c.method == "newtonRaphson") {
                newtonDegrees.push_back(degrees);
            } else {
                // Beyond the table's digits, against the quadratically converged Newton-Raphson state.
                EXPECT_NEAR(degrees, newtonDegrees[static_cast<std::size_t>(b.bus - 1)], c.stateErrorDeg);
            }
        }
    }
}

TEST(LoadFlowCases, DemonstrationNetworkWithEveryMethod) {
    struct Case {
        std::string_view method;
        int minIterations;
        int maxIterations;
    };
    // Newton-Raphson converges in 3 passes, fast decoupled in 6, Gauss-Seidel in about 20.
    const Case cases[] = {{"newtonRaphson", 3, 3}, {"fastDecoupled", 6, 6}, {"gaussSeidel", 15, 25}};
    std::optional<double> reference[3];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const SolveResult result = solve(withMethod(std::string(DEMO_XML), c.method));
        ASSERT_EQ(statusOf(result.answer), "ok") << messageOf(result.answer);
        ASSERT_EQ(result.converged, std::optional<bool>(true));
        ASSERT_TRUE(result.iterations.has_value());
        EXPECT_GE(*result.iterations, c.minIterations);
        EXPECT_LE(*result.iterations, c.maxIterations);
        const std::optional<double> vLoad = answerValue(result.answer, "PQbus3", "V");
        const std::optional<double> phaseLoad = answerValue(result.answer, "PQbus3", "phase");
        const std::optional<double> phasePv = answerValue(result.answer, "PVbus2", "phase");
        ASSERT_TRUE(vLoad && phaseLoad && phasePv);
        if (!reference[0]) {
            reference[0] = vLoad;
            reference[1] = phaseLoad;
            reference[2] = phasePv;
            continue;
        }
        // The buses are tied by 40 pu admittances: a 1e-6 pu mismatch leaves less than 1e-8 pu in the
        // magnitudes and a few 1e-8 rad in the angles.
        EXPECT_NEAR(*vLoad / 10.0, *reference[0] / 10.0, 1e-8);
        EXPECT_NEAR(*phaseLoad, *reference[1], 1e-7);
        EXPECT_NEAR(*phasePv, *reference[2], 1e-7);
    }
}

TEST(LoadFlowCases, DemonstrationPowerBalance) {
    // Generation equals the 400 MW load plus the loss in the one resistive element, Z1 = 1.2 + j3.5 Ω,
    // whose current the answer reports: P_G1 + 300 = 400 + 3·R·I².
    const SolveResult result = solve(DEMO_XML);
    ASSERT_EQ(statusOf(result.answer), "ok") << messageOf(result.answer);
    const std::optional<double> pSlack = answerValue(result.answer, "SlackBus1", "Pgen");
    const std::optional<double> current = answerValue(result.answer, "Impedance4", "I");
    ASSERT_TRUE(pSlack && current);
    const double lossMw = 3.0 * 1.2 * *current * *current / 1e6;
    EXPECT_NEAR(*pSlack + 300.0, 400.0 + lossMw, 1e-3);  // 1e-6 pu of 100 MVA is 1e-4 MW per bus
}

TEST(LoadFlowCases, StructuralSingularitiesGiveTheSolversTexts) {
    // The demonstration network with a loaded PQ bus on a node of its own: no branch, no shunt.
    std::string isolated(DEMO_XML);
    isolated.replace(isolated.find("</dipoles>"), 10,
                     "<dipole><type>PQbus</type><Id>7</Id><name>X</name><Pload>10.0</Pload><Qload>0.0</Qload>"
                     "<IdPorts>[13, 14]</IdPorts>"
                     "<port><Id>13</Id><ownerId>7</ownerId><sign>0</sign><IdConnectedPorts>[1]</IdConnectedPorts></port>"
                     "<port><Id>14</Id><ownerId>7</ownerId><sign>0</sign><IdConnectedPorts>[]</IdConnectedPorts></port>"
                     "</dipole></dipoles>");
    // A slack bus feeding a load through a resistor alone: no susceptance anywhere.
    const std::string resistive =
        "<grid-voltage>10000.0</grid-voltage><solve>loadFlow</solve><method>newtonRaphson</method>"
        "<neutral-port-Id>1</neutral-port-Id><dipoles>"
        "<dipole><type>SlackBus</type><Id>1</Id><V>10.0</V><IdPorts>[1, 2]</IdPorts>"
        "<port><Id>1</Id><ownerId>1</ownerId><sign>0</sign><IdConnectedPorts>[5]</IdConnectedPorts></port>"
        "<port><Id>2</Id><ownerId>1</ownerId><sign>0</sign><IdConnectedPorts>[3]</IdConnectedPorts></port></dipole>"
        "<dipole><type>Resistor</type><Id>2</Id><R>0.5</R><IdPorts>[3, 4]</IdPorts>"
        "<port><Id>3</Id><ownerId>2</ownerId><sign>0</sign><IdConnectedPorts>[2]</IdConnectedPorts></port>"
        "<port><Id>4</Id><ownerId>2</ownerId><sign>0</sign><IdConnectedPorts>[6]</IdConnectedPorts></port></dipole>"
        "<dipole><type>PQbus</type><Id>3</Id><Pload>10.0</Pload><Qload>0.0</Qload><IdPorts>[5, 6]</IdPorts>"
        "<port><Id>5</Id><ownerId>3</ownerId><sign>0</sign><IdConnectedPorts>[1]</IdConnectedPorts></port>"
        "<port><Id>6</Id><ownerId>3</ownerId><sign>0</sign><IdConnectedPorts>[4]</IdConnectedPorts></port></dipole>"
        "</dipoles>";
    struct Case {
        const char* name;
        const std::string* request;
        std::string_view method;
        std::string_view status;
        std::string_view message;
        int iterations;
    };
    const Case cases[] = {
        {"isolated bus", &isolated, "newtonRaphson", "error", "jacobien singulier : réseau mal conditionné", 1},
        {"isolated bus", &isolated, "fastDecoupled", "error", "matrice B' ou B'' singulière", 1},
        {"isolated bus", &isolated, "gaussSeidel", "error", "Gauss-Seidel : pas de convergence en 500 itérations",
         500},
        {"resistive", &resistive, "fastDecoupled", "error", "matrice B' ou B'' singulière", 1},
        {"resistive", &resistive, "newtonRaphson", "ok", "", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << ", " << c.method);
        const SolveResult result = solve(withMethod(*c.request, c.method));
        EXPECT_EQ(statusOf(result.answer), c.status);
        EXPECT_EQ(messageOf(result.answer), c.message);
        EXPECT_EQ(result.iterations, std::optional<int>(c.iterations));
    }
}

}  // namespace
}  // namespace tarvolt::protocol
