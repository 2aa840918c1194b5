// Induction machines and doubly-fed generators in the regulated load flow, from request text to answer: the
// two-bus fixed point, conservation, the DFIG limits and tags, and the faults a request can carry.
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ordered_map.hpp"
#include "machines/dfig.hpp"
#include "network/network.hpp"
#include "protocol/solve.hpp"

namespace tarvolt::protocol {
namespace {

// Slack "S" (Id 1) at 1.0 pu on point A, a line (Id 2) of r + jx ohm from A to B (per unit on 10 kV and
// 100 MVA), and the machine element (Id 7, no name) at B, every other end on the neutral N:
//
//   A ──[line]── B
//   │            │
//  [S]         [machine]
//   │            │
//   N ───────────┘
// Ports: element k has 10k (in) and 10k + 1 (out); the neutral is port 11.
std::string feederRequest(std::string_view machineType, std::string_view machineTags, double rOhm = 0.0,
                          double xOhm = 0.1, std::string_view problemType = "loadFlow",
                          std::string_view moreDipoles = "") {
    const auto port = [](int id, int owner, std::string_view joined) {
        return fmt::format("<port><Id>{}</Id><ownerId>{}</ownerId><IdConnectedPorts>[{}]</IdConnectedPorts></port>", id,
                           owner, joined);
    };
    std::string text = fmt::format(
        "<grid-voltage>10000.0</grid-voltage><solve>{}</solve><neutral-port-Id>11</neutral-port-Id><dipoles>\n",
        problemType);
    text += fmt::format("<dipole><type>SlackBus</type><Id>1</Id><name>S</name><V>10.0</V><phase>0.0</phase>"
                        "<IdPorts>[10, 11]</IdPorts>{}{}</dipole>\n",
                        port(10, 1, "20"), port(11, 1, "71"));
    text += fmt::format("<dipole><type>Impedance</type><Id>2</Id><name>L</name><R_X>[{}, {}]</R_X>"
                        "<IdPorts>[20, 21]</IdPorts>{}{}</dipole>\n",
                        rOhm, xOhm, port(20, 2, "10"), port(21, 2, "70"));
    text += fmt::format("<dipole><type>{}</type><Id>7</Id>{}<IdPorts>[70, 71]</IdPorts>{}{}</dipole>\n", machineType,
                        machineTags, port(70, 7, "21"), port(71, 7, "11"));
    return text + std::string(moreDipoles) + "</dipoles>\n";
}

std::string_view between(std::string_view answer, std::string_view open, std::string_view close) {
    const std::size_t from = answer.find(open);
    if (from == std::string_view::npos) return {};
    return answer.substr(from + open.size(), answer.find(close, from) - from - open.size());
}

const network::Dipole& element(const SolveResult& r, int index) {
    return static_cast<const network::Network&>(*r.network).networkComponents()[index];
}

double tag(const SolveResult& r, std::string_view key) {
    const auto& tags = element(r, 2).out_tags();
    if (!tags || !tags->contains(key)) return std::nan("");
    return tags->get(key).asReal();
}

TEST(MachineChain, InductionMotorSettlesWithItsBus) {
    const SolveResult r = solve(feederRequest("PQbus", "<derType>motor</derType><imSn>10</imSn>"));
    ASSERT_EQ(between(r.answer, "<status>", "</status>"), "ok") << r.answer;
    // The coupled load-flow and slip equations solved together: V 0.9957798 pu, slip 0.02505761, 7.681163 MW,
    // 4.172798 Mvar. The layer stops under 1e-7 of 10 MVA, the solver at 1e-6 pu of 100 MVA.
    EXPECT_NEAR(element(r, 2).V() / 10.0, 0.9957798, 2e-7);
    EXPECT_NEAR(tag(r, "im-slip"), 0.02505761, 5e-8);
    EXPECT_NEAR(tag(r, "im-p"), 7.681163, 2e-6);
    EXPECT_NEAR(tag(r, "im-q"), 4.172798, 2e-6);
    EXPECT_EQ(tag(r, "im-stalled"), 0.0);
    EXPECT_NE(r.answer.find("<im-slip>"), std::string::npos);
    // Lossless line: the slack delivers what the machine absorbs (to the last evaluation's move).
    EXPECT_NEAR(element(r, 0).Pgen(), element(r, 2).Pload(), 1e-4);
}

TEST(MachineChain, SlackPowerIsMachinesPlusLoadsPlusLosses) {
    const std::string load =
        "<dipole><type>PQbus</type><Id>8</Id><name>D</name><Pload>3.0</Pload><Qload>1.0</Qload><IdPorts>[80, 81]"
        "</IdPorts><port><Id>80</Id><ownerId>8</ownerId><IdConnectedPorts>[21, 70]</IdConnectedPorts></port><port>"
        "<Id>81</Id><ownerId>8</ownerId><IdConnectedPorts>[11, 71]</IdConnectedPorts></port></dipole>\n";
    const SolveResult r =
        solve(feederRequest("PQbus", "<derType>IM</derType><imSn>10</imSn><imLoad>-0.6</imLoad>", 0.02, 0.1,
                            "loadFlow", load));
    ASSERT_EQ(between(r.answer, "<status>", "</status>"), "ok") << r.answer;
    const network::Dipole& slack = element(r, 0);
    const network::Dipole& bus = element(r, 2);
    const std::complex<double> current =
        (std::polar(slack.V() / 10.0, slack.phase()) - std::polar(bus.V() / 10.0, bus.phase())) /
        std::complex<double>(0.02, 0.1);
    const double losses = std::norm(current) * 0.02 * 100.0;
    EXPECT_LT(bus.Pload(), 0.0);  // the generator delivers
    // Solver precision 1e-6 pu of 100 MVA at each bus.
    EXPECT_NEAR(slack.Pgen(), bus.Pload() + 3.0 + losses, 2e-4);
}

TEST(MachineChain, BadMachineSettingsRefuseTheRequest) {
    struct Case { std::string name; std::string type; std::string tags; std::string problem; std::string message; };
    const std::string noImSn = "requête invalide : machine asynchrone M7 : puissance nominale imSn manquante";
    const std::string noDfSn = "requête invalide : DFIG DFIG7 : puissance nominale dfSn manquante";
    const std::vector<Case> cases{
        {"motor without rating", "PQbus", "<derType>motor</derType>", "loadFlow", noImSn},
        {"motor without rating, linear system", "PQbus", "<derType>motor</derType>", "linearSystem", noImSn},
        {"motor without rating, short circuit", "PQbus", "<derType>motor</derType>", "shortCircuit", noImSn},
        {"motor of NaN rating", "PQbus", "<derType>motor</derType><imSn>nan</imSn>", "loadFlow", noImSn},
        {"motor without magnetising reactance", "PQbus", "<derType>motor</derType><imSn>1</imSn><imXm>0</imXm>",
         "loadFlow", "requête invalide : machine asynchrone : Xm et Rr doivent être positifs"},
        {"DFIG on a PQ bus without rating", "PQbus", "<derType>dfig</derType>", "loadFlow", noDfSn},
        {"DFIG on a PV bus without rating", "PVbus", "<derType>dfig</derType><V>10.0</V>", "loadFlow", noDfSn},
        {"DFIG of NaN rating", "PQbus", "<derType>dfig</derType><dfSn>nan</dfSn>", "loadFlow", noDfSn},
        // A word where a number is read, and a value without physical meaning, on every road.
        {"motor resistance with a decimal comma, short circuit", "PQbus",
         "<derType>motor</derType><imSn>1</imSn><imRr>0,03</imRr>", "shortCircuit",
         "requête invalide : machine asynchrone M7 : réglage imRr : nombre attendu, reçu '0,03'"},
        {"motor of negative stator resistance", "PQbus", "<derType>motor</derType><imSn>1</imSn><imRs>-0.01</imRs>",
         "loadFlow",
         "requête invalide : machine asynchrone M7 : réglage imRs : valeur -0.01 refusée : elle doit être positive "
         "ou nulle"},
        {"DFIG of negative rotor current limit", "PVbus",
         "<derType>dfig</derType><V>10.0</V><dfSn>5</dfSn><dfIrmax>-1.1</dfIrmax>", "loadFlow",
         "requête invalide : DFIG DFIG7 : réglage dfIrmax : valeur -1.1 refusée : elle doit être positive ou nulle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SolveResult r = solve(feederRequest(c.type, c.tags, 0.0, 0.1, c.problem));
        EXPECT_EQ(between(r.answer, "<status>", "</status>"), "error");
        EXPECT_EQ(between(r.answer, "<message>", "</message>"), c.message);
    }
}

TEST(MachineChain, RefusedNetworkIsNotAnnotated) {
    // A second slack: the load flow is refused before it runs, so the unrated DFIG is never built.
    const std::string second =
        "<dipole><type>SlackBus</type><Id>9</Id><V>10.0</V><IdPorts>[90, 91]</IdPorts><port><Id>90</Id><ownerId>9"
        "</ownerId><IdConnectedPorts>[21, 70]</IdConnectedPorts></port><port><Id>91</Id><ownerId>9</ownerId>"
        "<IdConnectedPorts>[11, 71]</IdConnectedPorts></port></dipole>\n";
    const SolveResult r = solve(feederRequest("PQbus", "<derType>dfig</derType>", 0.0, 0.1, "loadFlow", second));
    EXPECT_EQ(between(r.answer, "<message>", "</message>").find("DFIG"), std::string_view::npos) << r.answer;
}

TEST(MachineChain, StallIsAWarningAndHugeLoadsStayFinite) {
    const SolveResult stalled =
        solve(feederRequest("PQbus", "<derType>motor</derType><imSn>10</imSn><imLoad>3</imLoad><imLoadExp>0"
                                     "</imLoadExp>"));
    EXPECT_NE(between(stalled.answer, "<message>", "</message>").find("moteur M7 : décroché sous 1.000 pu"),
              std::string_view::npos)
        << stalled.answer;
    EXPECT_EQ(between(stalled.answer, "<status>", "</status>"), "ok");
    const SolveResult runaway =
        solve(feederRequest("PQbus", "<derType>induction</derType><imSn>10</imSn><imLoad>-3.5</imLoad>"));
    EXPECT_NE(between(runaway.answer, "<message>", "</message>")
                  .find("génératrice asynchrone M7 : couple moteur supérieur au couple maximal sous 1.000 pu "
                        "(emballement)"),
              std::string_view::npos)
        << runaway.answer;
    EXPECT_EQ(between(runaway.answer, "<status>", "</status>"), "ok");
    for (const std::string settings : {"<imLoad>1e300</imLoad>", "<imLoad>-1e300</imLoad>",
                                       "<imLoadExp>1e300</imLoadExp>", "<imLoadExp>-1e300</imLoadExp>"}) {
        SCOPED_TRACE(settings);
        const SolveResult r = solve(feederRequest("PQbus", "<derType>motor</derType><imSn>10</imSn>" + settings));
        EXPECT_TRUE(std::isfinite(element(r, 2).Pload()) && std::isfinite(element(r, 2).Qload()));
        EXPECT_EQ(r.answer.find("nan"), std::string::npos);
        EXPECT_EQ(r.answer.find("inf"), std::string::npos);
    }
}

TEST(MachineChain, DfigHoldsItsBusWithinItsOwnLimits) {
    // 5 MW from a 5 MVA machine asked to hold 1.05 pu behind j0.1 pu: it needs far more than its range.
    const SolveResult r =
        solve(feederRequest("PVbus", "<derType>dfig</derType><dfSn>5</dfSn><Pgen>5</Pgen><V>10.5</V>"));
    ASSERT_EQ(between(r.answer, "<status>", "</status>"), "ok") << r.answer;
    const network::Dipole& d = element(r, 2);
    EXPECT_EQ(d.extra().get("qlimMode"), core::Value("dfig"));
    const auto [qmin, qmax] = machines::dfig::q_limits(d, d.V() / 10.0);
    EXPECT_LT(qmin, qmax);
    // Held at its upper limit at the voltage the capability layer saw last (1e-6 pu of 100 MVA).
    EXPECT_LE(d.Qgen(), qmax + 1e-3);
    EXPECT_LT(d.V(), 10.5);
    EXPECT_NEAR(tag(r, "df-slip"), -0.2, 1e-12);
    EXPECT_NEAR(tag(r, "df-qs") + tag(r, "df-qgsc"), d.Qgen(), 1e-9);
}

TEST(MachineChain, DfigSetAtZeroVoltageIsRefusedByItsSetting) {
    const SolveResult r = solve(feederRequest("PVbus", "<derType>dfig</derType><dfSn>5</dfSn><Pgen>5</Pgen><V>0</V>"));
    // The machine holds its bus at the level V gives: 0 is none, refused before any load flow, once the machines
    // are normalised.
    EXPECT_EQ(between(r.answer, "<message>", "</message>"),
              "requête invalide : réglage V du dipole None (PVbus7) : valeur 0.0 refusée : elle doit être strictement "
              "positive");
    EXPECT_EQ(element(r, 2).extra().get("qlimMode"), core::Value("dfig"));
}

}  // namespace
}  // namespace tarvolt::protocol
