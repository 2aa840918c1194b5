// The regulated load flow from request text to answer: tap changers, banks, STATCOMs and generator limits
// on two-bus networks solved by hand and on the IEEE 14-bus system, the faults of the outer loops, and
// malformed settings.
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"

#include "core/number_text.hpp"
#include "loadflow/load_flow.hpp"
#include "network/network.hpp"
#include "protocol/regulated_load_flow.hpp"
#include "protocol/solve.hpp"

namespace tarvolt::protocol {
namespace {

// One element of a request: its ports sit on two numbered points, point 0 the neutral.
struct Element {
    std::string type;
    int id = 0;
    std::string name;
    std::string fields;  // property and setting tags
    int in = 0;
    int out = 0;
};

// A request on a 10 kV base; port identifiers 2·Id and 2·Id + 1, each port joined to every other port on
// its point.
std::string request(const std::vector<Element>& elements, std::string_view problemType = "loadFlow") {
    std::map<int, std::vector<int>> points;
    for (const Element& e : elements) {
        points[e.in].push_back(2 * e.id);
        points[e.out].push_back(2 * e.id + 1);
    }
    std::string text = fmt::format(
        "<grid-voltage>10000.0</grid-voltage><grid-frequency>50.0</grid-frequency><solve>{}</solve>"
        "<method>newtonRaphson</method><neutral-port-Id>{}</neutral-port-Id><dipoles>\n",
        problemType, points[0].front());
    const auto port = [&](int p, int owner, int point) {
        std::string others;
        for (const int q : points[point]) {
            if (q != p) others += fmt::format("{}{}", others.empty() ? "" : ", ", q);
        }
        return fmt::format(
            "<port><Id>{}</Id><ownerId>{}</ownerId><sign>0</sign><IdConnectedPorts>[{}]</IdConnectedPorts></port>", p,
            owner, others);
    };
    for (const Element& e : elements) {
        text +=
            fmt::format("<dipole><type>{}</type><Id>{}</Id><name>{}</name>{}<IdPorts>[{}, {}]</IdPorts>{}{}</dipole>\n",
                        e.type, e.id, e.name, e.fields, 2 * e.id, 2 * e.id + 1, port(2 * e.id, e.id, e.in),
                        port(2 * e.id + 1, e.id, e.out));
    }
    return text + "</dipoles>\n";
}

// Slack on point 1, the element under test (or a plain line) from 1 to 2 with j·x Ω (pu on this base),
// a load at 2, and the extra elements given.
std::vector<Element> twoBus(double xOhm, std::string_view lineSettings, double pMw, double qMvar,
                            std::vector<Element> more = {}) {
    std::vector<Element> elements{
        {"SlackBus", 1, "S", "<V>10.0</V><phase>0.0</phase>", 1, 0},
        {"Impedance", 2, "TR", fmt::format("<R_X>[0.0, {}]</R_X>{}", xOhm, lineSettings), 1, 2},
        {"PQbus", 3, "LD", fmt::format("<Pload>{}</Pload><Qload>{}</Qload>", pMw, qMvar), 2, 0},
    };
    elements.insert(elements.end(), more.begin(), more.end());
    return elements;
}

std::optional<double> answerValue(std::string_view answer, std::string_view block, std::string_view tag) {
    const std::string head = fmt::format("<{}>\n", block);
    const std::size_t start = answer.find(head);
    if (start == std::string_view::npos) return std::nullopt;
    const std::string_view body = answer.substr(start, answer.find(fmt::format("</{}>", block), start) - start);
    const std::string open = fmt::format("<{}>", tag);
    const std::size_t at = body.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t from = at + open.size();
    return core::parseReal(body.substr(from, body.find('<', from) - from));
}

std::string_view between(std::string_view answer, std::string_view open, std::string_view close) {
    const std::size_t from = answer.find(open) + open.size();
    return answer.substr(from, answer.find(close) - from);
}
std::string_view statusOf(std::string_view answer) { return between(answer, "<status>", "</status>"); }
std::string_view messageOf(std::string_view answer) { return between(answer, "<message>", "</message>"); }

double value(std::string_view answer, std::string_view block, std::string_view tag) {
    const std::optional<double> v = answerValue(answer, block, tag);
    EXPECT_TRUE(v.has_value()) << block << " " << tag;
    return v.value_or(std::nan(""));
}

constexpr std::string_view PUMPING_TAPS =
    "prises de transformateur : pompage entre deux crans (bande morte plus étroite que l'effet d'un cran) : "
    "élargissez la bande morte";

TEST(RegulatedLoadFlow, TapOfANarrowBandStepsOnceAndPumps) {
    // 40 MW + 15 Mvar behind j0.1 pu: 0.9839283 pu at position 0, under the band [0.9875 ; 0.9925]; one
    // step down (ratio 0.9875) gives 0.9968149 pu, over it; the way back is refused.
    const SolveResult result = solve(
        request(twoBus(0.1, "<tapMode>auto</tapMode><tapVset>0.99</tapVset><tapBand>0.005</tapBand>", 40.0, 15.0)));
    ASSERT_EQ(statusOf(result.answer), "ok") << messageOf(result.answer);
    EXPECT_EQ(messageOf(result.answer), PUMPING_TAPS);
    EXPECT_EQ(value(result.answer, "Impedance2", "tap-pos"), -1.0);
    EXPECT_EQ(value(result.answer, "Impedance2", "tap-ratio"), 0.9875);
    EXPECT_NEAR(value(result.answer, "PQbus3", "V") / 10.0, 0.9968149, 1e-7);
    // Lossless line: the slack gives the load's active power.
    EXPECT_NEAR(value(result.answer, "SlackBus1", "Pgen"), 40.0, 1e-3);  // 1e-6 pu of 100 MVA per bus
}

TEST(RegulatedLoadFlow, CapacitorBankStepsToItsStop) {
    const SolveResult result =
        solve(request(twoBus(0.1, "", 50.0, 30.0,
                             {{"PQbus", 4, "",
                               "<derType>capbank</derType><capSteps>2</capSteps><capQstep>10</capQstep>"
                               "<capMode>auto</capMode>",
                               2, 0}})));
    ASSERT_EQ(statusOf(result.answer), "ok") << messageOf(result.answer);
    EXPECT_EQ(messageOf(result.answer),
              "CB4 : tension 0.988 pu hors de la bande [0.990 ; 1.010] pu, gradins en butée (2/2)");
    const double v = value(result.answer, "PQbus4", "V") / 10.0;
    EXPECT_NEAR(v, 0.9881207, 1e-6);
    EXPECT_EQ(value(result.answer, "PQbus4", "cap-step"), 2.0);
    EXPECT_NEAR(value(result.answer, "PQbus4", "q-comp"), 19.52765, 1e-4);
    // The bank's power is its two steps' susceptance at the solved voltage.
    EXPECT_NEAR(value(result.answer, "PQbus4", "q-comp"), 2.0 * 10.0 * v * v, 1e-4);
    EXPECT_NEAR(value(result.answer, "SlackBus1", "Pgen"), 50.0, 1e-3);
}

TEST(RegulatedLoadFlow, StatcomSettlesOnItsCharacteristic) {
    struct Case {
        const char* label;
        double x, p, q, qmax, slope, v, qComp;
    };
    const Case cases[] = {
        {"50 Mvar on j0.05", 0.05, 80.0, 40.0, 50.0, 0.02, 0.9907138, 23.21562},
        // slope · dQ/dV / qmax > 1: the unit overshoots to its limit first and must come back to the root,
        // not bounce between the limit and regulation for 40 runs.
        {"10 Mvar on a stiff bus", 0.2, 50.0, 20.0, 10.0, 0.03, 0.9724515, 9.182846},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const SolveResult result = solve(
            request(twoBus(c.x, "", c.p, c.q,
                           {{"PVbus", 4, "ST",
                             fmt::format("<derType>statcom</derType><statQmax>{}</statQmax><statSlope>{}</statSlope>"
                                         "<V>10.0</V>",
                                         c.qmax, c.slope),
                             2, 0}})));
        ASSERT_EQ(statusOf(result.answer), "ok") << messageOf(result.answer);
        EXPECT_EQ(messageOf(result.answer), "");
        const double v = value(result.answer, "PVbus4", "V") / 10.0;
        const double q = value(result.answer, "PVbus4", "q-comp");
        EXPECT_NEAR(v, c.v, 1e-6);      // the loop stops within 1e-7 pu of the characteristic
        EXPECT_NEAR(q, c.qComp, 1e-4);  // 1e-7 pu of voltage is 1e-7 · qmax / slope Mvar
        EXPECT_NEAR(v, 1.0 - c.slope * q / c.qmax, 2e-7);
        EXPECT_EQ(value(result.answer, "PVbus4", "var-limit"), 0.0);
    }
}

TEST(RegulatedLoadFlow, HeldGeneratorKeepsItsSetPointAcrossTapPasses) {
    // The generator at the load bus can give 5 Mvar of the 30: it is held at 5 Mvar and the changer
    // regulates the bus. Each tap pass regulates the generator to its request set point 1.0 pu, not to
    // the voltage where the previous pass left it (which would run the tap to its stop).
    const SolveResult result = solve(request(
        twoBus(0.1, "<tapMode>auto</tapMode>", 50.0, 30.0,
               {{"PVbus", 4, "G", "<Pgen>0.0</Pgen><V>10.0</V><qlimMode>fixed</qlimMode><Qmax>5</Qmax>", 2, 0}})));
    ASSERT_EQ(statusOf(result.answer), "ok") << messageOf(result.answer);
    EXPECT_EQ(value(result.answer, "Impedance2", "tap-pos"), -2.0);
    EXPECT_NEAR(value(result.answer, "PQbus3", "V") / 10.0, 0.999405, 1e-6);
    EXPECT_NEAR(value(result.answer, "PVbus4", "Qgen"), 5.0, 1e-12);
    EXPECT_EQ(value(result.answer, "PVbus4", "gen-limit"), 1.0);
    // One warning per tap pass, each against the same set point.
    EXPECT_EQ(messageOf(result.answer),
              "G : réactif en butée haute (5.000 Mvar) : tension 0.973 pu au lieu de 1.000 pu ; "
              "G : réactif en butée haute (5.000 Mvar) : tension 0.986 pu au lieu de 1.000 pu ; "
              "G : réactif en butée haute (5.000 Mvar) : tension 0.999 pu au lieu de 1.000 pu");
}

TEST(RegulatedLoadFlow, InnerWarningsRepeatOncePerTapPass) {
    // The bank's band lies far above what it can reach: it ends each of the three tap passes (positions 0,
    // -1, -2) at its stop, and says so each time.
    const SolveResult result =
        solve(request(twoBus(0.1, "<tapMode>auto</tapMode>", 50.0, 50.0,
                             {{"PQbus", 4, "CB",
                               "<derType>capbank</derType><capSteps>2</capSteps><capQstep>10</capQstep>"
                               "<capMode>auto</capMode><capVset>1.05</capVset>",
                               2, 0}})));
    ASSERT_EQ(statusOf(result.answer), "ok") << messageOf(result.answer);
    EXPECT_EQ(messageOf(result.answer),
              "CB : tension 0.966 pu hors de la bande [1.040 ; 1.060] pu, gradins en butée (2/2) ; "
              "CB : tension 0.980 pu hors de la bande [1.040 ; 1.060] pu, gradins en butée (2/2) ; "
              "CB : tension 0.994 pu hors de la bande [1.040 ; 1.060] pu, gradins en butée (2/2)");
    EXPECT_EQ(value(result.answer, "Impedance2", "tap-pos"), -2.0);
    const double v = value(result.answer, "PQbus4", "V") / 10.0;
    EXPECT_NEAR(value(result.answer, "PQbus4", "q-comp"), 20.0 * v * v, 1e-4);  // answer digits
}

// Slack 1.0 pu, Z = 0.02 + j0.1 pu to B, 30 + j15 MW at B, a 10 MW generator G holding 1.0 pu there with
// at most 5 Mvar, and an automatic bank of 3 × 16 Mvar.
std::vector<Element> generatorBesideABank(std::string_view band) {
    return {
        {"SlackBus", 1, "S", "<V>10.0</V><phase>0.0</phase>", 1, 0},
        {"Impedance", 2, "Z", "<R_X>[0.02, 0.1]</R_X>", 1, 2},
        {"PQbus", 3, "LD", "<Pload>30</Pload><Qload>15</Qload>", 2, 0},
        {"PVbus", 4, "G", "<Pgen>10</Pgen><V>10.0</V><qlimMode>fixed</qlimMode><Qmax>5</Qmax>", 2, 0},
        {"PQbus", 5, "CB",
         fmt::format("<derType>capbank</derType><capSteps>3</capSteps><capQstep>16</capQstep><capMode>auto</capMode>{}",
                     band),
         2, 0},
    };
}

// With B at 1.0 pu the line delivers S = V_B·conj((1 − V_B)/Z) = 0.2 − j0.0421725 pu at δ = −0.0208450 rad
// (P = 0.2 pu solved for δ), so the bus needs 15 + 4.21725 = 19.21725 Mvar of its own: beyond G, which is
// held at 5 Mvar; the bus then sags, the bank (band [0.99 ; 1.005] pu) adds a step, and at 1.0 pu the
// step gives 16 Mvar and G the remaining 3.217248 Mvar, inside its range: every control is satisfied with
// the bank at one step and G regulating.
TEST(RegulatedLoadFlow, GeneratorAtItsLimitBesideAnAutomaticBankSettlesWithTheBank) {
    const SolveResult result =
        solve(request(generatorBesideABank("<capVset>0.9975</capVset><capBand>0.015</capBand>")));
    ASSERT_EQ(statusOf(result.answer), "ok") << messageOf(result.answer);
    EXPECT_EQ(messageOf(result.answer), "");
    EXPECT_EQ(value(result.answer, "PQbus5", "cap-step"), 1.0);
    EXPECT_EQ(value(result.answer, "PVbus4", "gen-limit"), 0.0);
    EXPECT_EQ(value(result.answer, "PVbus4", "V"), 10.0);
    EXPECT_EQ(value(result.answer, "PQbus5", "q-comp"), 16.0);  // one step at exactly 1 pu
    // The solver stops within 1e-6 pu of 100 MVA at each bus.
    EXPECT_NEAR(value(result.answer, "PVbus4", "Qgen"), 3.217248, 1e-4);
    EXPECT_NEAR(value(result.answer, "SlackBus1", "Pgen"), 20.083557, 1e-4);
    EXPECT_NEAR(value(result.answer, "SlackBus1", "Qgen"), -3.799463, 1e-4);
}

// The same network with the band [0.99 ; 0.995] pu has no state that satisfies every control: G
// regulating holds B at 1.0 pu, above the band, where the bank must stand at 0 steps and G give 19.217
// Mvar; G held at 5 Mvar leaves B at 0.986 pu with no step (below the band) and above 1.0 pu with one or
// more (above it, and past G's set point). The answer says so rather than showing G beyond its limit.
TEST(RegulatedLoadFlow, GeneratorAndBankWithoutAConsistentStateIsNoResult) {
    const SolveResult result =
        solve(request(generatorBesideABank("<capVset>0.9925</capVset><capBand>0.005</capBand>")));
    EXPECT_EQ(statusOf(result.answer), "error");
    const std::string stop = "CB : tension 1.000 pu hors de la bande [0.990 ; 0.995] pu, gradins en butée (0/3)";
    const std::string pumping =
        "compensateurs à gradins : pompage entre deux états (bande morte plus étroite que l'effet d'un gradin) : "
        "élargissez la bande morte";
    // The bank's own warnings of the passes that ran, as every inner layer leaves them.
    EXPECT_EQ(messageOf(result.answer),
              "G : les régulations ne se stabilisent pas : réactif 19.217 Mvar au-delà de sa limite haute (5.000 Mvar)"
              " ; " + stop + " ; " + pumping + " ; " + stop + " ; " + pumping + " ; " + stop + " ; " + pumping);
}

// A band or a rating of infinite width is no limit: the voltage never leaves the band, so a changer or a
// bank stays where it starts, and a STATCOM without rating holds its reference exactly (its slope is
// referred to the rating: droop 0). On j0.05 with 80 + j40 MW at B held at 1.0 pu the line's angle is
// asin(0.8·0.05) and it delivers (cos θ − 1)/0.05 = −0.0160064 pu of reactive power, so the unit gives
// 40 + 1.60064 = 41.600641 Mvar.
TEST(RegulatedLoadFlow, InfiniteBandsAndRatingsAreNoLimit) {
    struct Check {
        std::string_view block, tag;
        double expected, tolerance;
    };
    struct Case {
        const char* label;
        std::vector<Element> elements;
        std::vector<Check> checks;
    };
    const Case cases[] = {
        {"tap band", twoBus(0.1, "<tapMode>auto</tapMode><tapPos>2</tapPos><tapBand>inf</tapBand>", 40.0, 15.0),
         {{"Impedance2", "tap-pos", 2.0, 0.0}}},
        {"bank band",
         twoBus(0.1, "", 50.0, 30.0,
                {{"PQbus", 4, "CB",
                  "<derType>capbank</derType><capSteps>2</capSteps><capStep0>1</capStep0><capQstep>10</capQstep>"
                  "<capMode>auto</capMode><capBand>-inf</capBand>",
                  2, 0}}),
         {{"PQbus4", "cap-step", 1.0, 0.0}}},
        // The solver stops within 1e-6 pu of 100 MVA at each bus; the reference is held exactly.
        {"STATCOM rating",
         twoBus(0.05, "", 80.0, 40.0,
                {{"PVbus", 4, "ST", "<derType>statcom</derType><statQmax>inf</statQmax><V>10.0</V>", 2, 0}}),
         {{"PVbus4", "q-comp", 41.600641, 1e-4}, {"PVbus4", "V", 10.0, 0.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const SolveResult result = solve(request(c.elements));
        ASSERT_EQ(statusOf(result.answer), "ok") << messageOf(result.answer);
        EXPECT_EQ(messageOf(result.answer), "");
        for (const Check& check : c.checks) {
            EXPECT_NEAR(value(result.answer, check.block, check.tag), check.expected, check.tolerance) << check.tag;
        }
    }
}

int solverRuns = 0;
loadflow::LoadFlowResult countedNewton(network::Network& net, double precision) {
    ++solverRuns;
    return loadflow::newtonRaphson(net, precision);
}

TEST(RegulatedLoadFlow, WithoutDevicesTheChainIsOneSolverRun) {
    SolveResult result = solve(testing::readFile(TARVOLT_TEST_DATA "/ieee14-loadflow.xml"));
    ASSERT_NE(result.network, nullptr);
    network::Network& net = *result.network;
    solverRuns = 0;
    EXPECT_EQ(regulatedLoadFlow(net, &countedNewton, 1e-6), 0);
    EXPECT_EQ(solverRuns, 1);
    EXPECT_TRUE(net.warnings().empty());
    for (const network::Dipole& d : net.networkComponents()) EXPECT_FALSE(d.out_tags().has_value());
}

// The entry hands a network that nothing regulates straight to the solver: every layer's device must be
// heard, and settings that make none must not be.
TEST(RegulatedLoadFlow, RegulatesAnythingHearsEveryLayer) {
    struct Case {
        const char* name;
        std::string_view lineSettings;
        std::vector<Element> more;
        bool regulates;
    };
    const Case cases[] = {
        {"plain", "", {}, false},
        {"ratio without changer", "<tapRatio>1.05</tapRatio><phaseShift>2</phaseShift>", {}, false},
        {"tap changer", "<tapPos>1</tapPos>", {}, true},
        {"fixed tap mode", "<tapMode>fixed</tapMode>", {}, true},
        {"limited generator", "", {{"PVbus", 4, "G", "<V>10.0</V><qlimMode>fixed</qlimMode>", 2, 0}}, true},
        {"generator without limits", "", {{"PVbus", 4, "G", "<V>10.0</V><qlimMode>none</qlimMode>", 2, 0}}, false},
        {"capacitor bank", "", {{"PQbus", 4, "B", "<derType>capbank</derType><capQstep>1</capQstep>", 2, 0}}, true},
        {"bank type on a generator", "", {{"PVbus", 4, "B", "<V>10.0</V><derType>capbank</derType>", 2, 0}}, false},
        {"STATCOM", "", {{"PVbus", 4, "ST", "<V>10.0</V><derType>statcom</derType>", 2, 0}}, true},
        {"SVC as the slack", "", {{"SlackBus", 4, "SV", "<V>10.0</V><derType>svc</derType>", 2, 0}}, true},
        {"induction motor", "", {{"PQbus", 4, "M", "<derType>motor</derType><imSn>1</imSn>", 2, 0}}, true},
        {"motor type on a generator", "", {{"PVbus", 4, "M", "<V>10.0</V><derType>motor</derType>", 2, 0}}, false},
        {"other settings", "<foo>1</foo>", {{"PQbus", 4, "L", "<derType>none</derType>", 2, 0}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SolveResult result = solve(request(twoBus(0.1, c.lineSettings, 10.0, 0.0, c.more), "linearSystem"));
        ASSERT_NE(result.network, nullptr);
        EXPECT_EQ(regulatesAnything(*result.network), c.regulates);
    }
}

// ---- IEEE 14 with the case's generator limits ------------------------------------------------------

struct Limit {
    int id;
    double qmax, qmin;
};

std::string ieee14WithLimits(const std::vector<Limit>& limits) {
    std::string text = testing::readFile(TARVOLT_TEST_DATA "/ieee14-loadflow.xml");
    for (const Limit& l : limits) {
        const std::string tag = fmt::format("<Id>{}</Id>", l.id);
        const std::size_t at = text.find(tag);
        if (at == std::string::npos) continue;
        text.insert(at + tag.size(),
                    fmt::format("<qlimMode>fixed</qlimMode><Qmax>{}</Qmax><Qmin>{}</Qmin>", l.qmax, l.qmin));
    }
    return text;
}

// MATPOWER's solution of the case without limits, rounded to 1e-6 pu.
constexpr double IEEE14_V[] = {1.060000, 1.045000, 1.010000, 1.017671, 1.019514, 1.070000, 1.061520,
                               1.090000, 1.055932, 1.050985, 1.056907, 1.055189, 1.050382, 1.035530};

constexpr std::string_view SLACK_OUTSIDE =
    "G1@1 (balancier) : réactif -16.549 Mvar hors de sa courbe de capacité [0.000 ; 10.000] Mvar";

TEST(RegulatedLoadFlow, Ieee14WithItsGeneratorLimits) {
    const std::vector<Limit> caseLimits{{101, 10, 0}, {102, 50, -40}, {103, 40, 0}, {104, 24, -6}, {105, 24, -6}};
    const SolveResult result = solve(ieee14WithLimits(caseLimits));
    ASSERT_EQ(statusOf(result.answer), "ok") << messageOf(result.answer);
    // Every PV generator is inside its range: nothing switches and the published voltages stand.
    for (int bus = 1; bus <= 14; ++bus) {
        SCOPED_TRACE(bus);
        EXPECT_NEAR(value(result.answer, fmt::format("PQbus{}", bus), "V") / 100.0, IEEE14_V[bus - 1], 1e-6);
    }
    EXPECT_EQ(messageOf(result.answer), SLACK_OUTSIDE);
    for (const Limit& l : caseLimits) {
        const std::string block = fmt::format("{}{}", l.id == 101 ? "SlackBus" : "PVbus", l.id);
        EXPECT_EQ(value(result.answer, block, "gen-limit"), 0.0);
        EXPECT_EQ(value(result.answer, block, "gen-qmax"), l.qmax);
    }
}

TEST(RegulatedLoadFlow, Ieee14GeneratorAtBus6HeldAtTenMvar) {
    const SolveResult result =
        solve(ieee14WithLimits({{101, 10, 0}, {102, 50, -40}, {103, 40, 0}, {104, 10, -6}, {105, 24, -6}}));
    ASSERT_EQ(statusOf(result.answer), "ok") << messageOf(result.answer);
    EXPECT_NEAR(value(result.answer, "PVbus104", "Qgen"), 10.0, 1e-12);
    EXPECT_EQ(value(result.answer, "PVbus104", "gen-limit"), 1.0);
    EXPECT_NEAR(value(result.answer, "PQbus6", "V") / 100.0, 1.064731, 1e-6);
    EXPECT_NEAR(value(result.answer, "PQbus14", "V") / 100.0, 1.032073, 1e-6);
    EXPECT_NEAR(value(result.answer, "SlackBus101", "Qgen"), -16.045, 1e-3);
    EXPECT_EQ(messageOf(result.answer),
              "G1@1 (balancier) : réactif -16.045 Mvar hors de sa courbe de capacité [0.000 ; 10.000] Mvar ; "
              "G4@6 : réactif en butée haute (10.000 Mvar) : tension 1.065 pu au lieu de 1.070 pu");
    // Generation = load + series losses 3·R·I² over the lines (the transformers have no resistance).
    const std::string text = testing::readFile(TARVOLT_TEST_DATA "/ieee14-loadflow.xml");
    double generation = 0.0, load = 0.0, losses = 0.0;
    for (int id = 101; id <= 105; ++id) {
        generation += value(result.answer, fmt::format("{}{}", id == 101 ? "SlackBus" : "PVbus", id), "Pgen");
    }
    for (int bus = 1; bus <= 14; ++bus) load += value(result.answer, fmt::format("PQbus{}", bus), "Pload");
    for (int id = 201; id <= 220; ++id) {
        const std::size_t at = text.find(fmt::format("<type>Impedance</type><Id>{}</Id>", id));
        if (at == std::string::npos) continue;
        const std::size_t rx = text.find("<R_X>[", at) + 6;
        const double r = *core::parseReal(std::string_view(text).substr(rx, text.find(',', rx) - rx));
        const double current = value(result.answer, fmt::format("Impedance{}", id), "I");
        losses += 3.0 * r * current * current / 1e6;
    }
    EXPECT_NEAR(generation, load + losses, 1e-3);  // 1e-6 pu of 100 MVA at each of 14 buses
}

TEST(RegulatedLoadFlow, Ieee14StatcomNextToAGeneratorSettles) {
    // Bus 13 hangs on the 1.07 pu generator bus 6: about 1,100 Mvar per pu, so a 5 Mvar unit of slope 0.03
    // overshoots to either limit before it finds the characteristic.
    std::string text = testing::readFile(TARVOLT_TEST_DATA "/ieee14-loadflow.xml");
    text.insert(text.find("</dipoles>"),
                "<dipole><type>PVbus</type><Id>603</Id><name>ST</name><derType>statcom</derType>"
                "<statQmax>5</statQmax><statVref>1.055</statVref><V>105.5</V><IdPorts>[1206, 1207]</IdPorts>"
                "<port><Id>1206</Id><ownerId>603</ownerId><sign>0</sign><IdConnectedPorts>[202]</IdConnectedPorts>"
                "</port><port><Id>1207</Id><ownerId>603</ownerId><sign>0</sign><IdConnectedPorts>[27]"
                "</IdConnectedPorts></port></dipole>\n");
    const SolveResult result = solve(text);
    ASSERT_EQ(statusOf(result.answer), "ok") << messageOf(result.answer);
    EXPECT_EQ(messageOf(result.answer), "");
    const double v = value(result.answer, "PQbus13", "V") / 100.0;
    const double q = value(result.answer, "PVbus603", "q-comp");
    EXPECT_EQ(value(result.answer, "PVbus603", "var-limit"), 0.0);
    EXPECT_LT(std::abs(q), 5.0);
    EXPECT_NEAR(v, 1.055 - 0.03 * q / 5.0, 2e-7);  // on the characteristic within its 1e-7 pu test
}

// ---- malformed settings ----------------------------------------------------------------------------

TEST(RegulatedLoadFlow, SettingsThatCannotBeUsed) {
    struct Case {
        const char* label;
        std::vector<Element> elements;
        std::string_view status, message;
    };
    const Case cases[] = {
        {"curve without rating",
         twoBus(0.1, "", 10.0, 0.0, {{"PVbus", 4, "G3", "<V>10.0</V><qlimMode>curve</qlimMode>", 2, 0}}), "error",
         "requête invalide : générateur G3 : courbe de capacité sans puissance nominale Sn"},
        {"infinite position", twoBus(0.1, "<tapPos>inf</tapPos>", 10.0, 0.0), "error",
         "requête invalide : TR : réglage tapPos : valeur non finie (inf)"},
        {"step count beyond 64 bits",
         twoBus(0.1, "", 10.0, 0.0, {{"PQbus", 4, "B", "<derType>capbank</derType><capSteps>1e30</capSteps>", 2, 0}}),
         "error", "requête invalide : B : réglage capSteps : entier hors limites : 1e+30"},
        {"doubly-fed limits of a machine without rating",
         twoBus(0.1, "", 10.0, 0.0, {{"PVbus", 4, "DF", "<V>10.0</V><qlimMode>dfig</qlimMode>", 2, 0}}), "error",
         "requête invalide : DFIG DF : puissance nominale dfSn manquante"},
        {"STATCOM on the slack",
         {{"SlackBus", 1, "S", "<V>10.0</V><derType>statcom</derType>", 1, 0},
          {"Impedance", 2, "L", "<R_X>[0.0, 0.1]</R_X>", 1, 2},
          {"PQbus", 3, "LD", "<Pload>10.0</Pload><Qload>0.0</Qload>", 2, 0}},
         "ok",
         "S : un STATCOM ou un SVC ne peut pas être le bus balancier (ignoré)"},
        // A word, a list or a NaN in a number setting was read as its default without a word.
        {"a word for a number", twoBus(0.1, "<tapPos>deux</tapPos><tapMode>fixed</tapMode>", 10.0, 0.0), "error",
         "requête invalide : TR : réglage tapPos : nombre attendu, reçu 'deux'"},
        {"a list for a number", twoBus(0.1, "<tapStepPct>[1, 2]</tapStepPct>", 10.0, 0.0), "error",
         "requête invalide : TR : réglage tapStepPct : nombre attendu, reçu [1.0, 2.0]"},
        {"a decimal comma",
         twoBus(0.1, "", 10.0, 0.0, {{"PQbus", 4, "B", "<derType>capbank</derType><capQstep>1,5</capQstep>", 2, 0}}),
         "error", "requête invalide : B : réglage capQstep : nombre attendu, reçu '1,5'"},
        {"a NaN set point", twoBus(0.1, "<tapMode>auto</tapMode><tapVset>nan</tapVset>", 10.0, 0.0), "error",
         "requête invalide : TR : réglage tapVset : valeur non finie (nan)"},
        // +inf is no limit on the rating, the rated power and the excitation ceiling.
        {"rating, rated power and ceiling without limit",
         twoBus(0.1, "", 10.0, 0.0,
                {{"PVbus", 4, "G3",
                  "<V>10.0</V><qlimMode>curve</qlimMode><Sn>inf</Sn><Pmax>inf</Pmax><Efdmax>inf</Efdmax>", 2, 0}}),
         "ok", ""},
        {"a curve on a rating without limit, above its ceiling",
         twoBus(0.1, "", 10.0, 0.0,
                {{"PVbus", 4, "G3", "<V>10.0</V><qlimMode>curve</qlimMode><Sn>inf</Sn><Efdmax>0.9</Efdmax>", 2, 0}}),
         "error",
         "requête invalide : générateur G3 : réglage Sn sans limite : la courbe de capacité donne une limite haute "
         "de réactif infinie en absorption à 1.000 pu, tension au-dessus d'Efdmax (0.9)"},
        {"words and empty numbers kept",
         twoBus(0.1, "<tapPos></tapPos><tapMode>Fixe</tapMode><tapNode>côté BT</tapNode>", 10.0, 0.0), "ok", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const SolveResult result = solve(request(c.elements));
        EXPECT_EQ(statusOf(result.answer), c.status);
        EXPECT_EQ(messageOf(result.answer), c.message);
    }
}

TEST(RegulatedLoadFlow, ZeroRatioIsWrittenAndTheBranchTakesOne) {
    const SolveResult result =
        solve(request(twoBus(0.1, "<tapStepPct>12.5</tapStepPct><tapPos>-8</tapPos>", 40.0, 15.0)));
    ASSERT_EQ(statusOf(result.answer), "ok") << messageOf(result.answer);
    EXPECT_EQ(value(result.answer, "Impedance2", "tap-ratio"), 0.0);
    EXPECT_NEAR(value(result.answer, "PQbus3", "V") / 10.0, 0.9839283, 1e-7);  // as at ratio 1
}

TEST(RegulatedLoadFlow, OtherProblemTypesPrepareTheDevicesWithoutRegulating) {
    // A linear system: the changer's initial ratio is in force and automatic regulation is refused with a
    // warning; the bank's initial step is its load.
    const SolveResult result = solve(request(
        twoBus(0.1, "<tapMode>auto</tapMode><tapPos>2</tapPos>", 0.0, 0.0,
               {{"PQbus", 4, "", "<derType>capbank</derType><capStep0>1</capStep0><capQstep>3</capQstep>", 2, 0}}),
        "linearSystem"));
    EXPECT_EQ(messageOf(result.answer),
              "TR : régulation automatique de la prise disponible en load flow et IVVC seulement (cran initial 2 "
              "utilisé)");
    ASSERT_NE(result.network, nullptr);
    EXPECT_EQ(result.network->networkComponents()[1].extra().get("tapRatio").asReal(), 1.025);
    EXPECT_EQ(result.network->networkComponents()[3].Qload(), -3.0);
    EXPECT_FALSE(answerValue(result.answer, "Impedance2", "tap-pos").has_value());
}

}  // namespace
}  // namespace tarvolt::protocol
