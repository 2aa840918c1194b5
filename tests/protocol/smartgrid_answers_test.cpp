// The smart-grid studies end to end: a refused request text gives an error answer that carries the study's own
// message, and leaves no result of the study on any element.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "network/dipole.hpp"
#include "network/network.hpp"
#include "protocol/solve.hpp"

namespace tarvolt::protocol {
namespace {

// One drawn element between two named points, with its own tags written as they stand in the request.
struct Element {
    std::string type;
    std::string name;
    std::string in, out;
    std::string tags;
};

// The request text of `elements`: element k gets Id k and the ports 2k − 1 (in) and 2k (out); the ports of one
// point list each other; the point "N" is the neutral. `tail` follows the element list (events).
std::string request(std::string_view solve, std::string_view settings, const std::vector<Element>& elements,
                    std::string_view tail = "") {
    std::map<std::string, std::vector<int>> at;
    for (std::size_t k = 0; k < elements.size(); ++k) {
        const int id = static_cast<int>(k) + 1;
        at[elements[k].in].push_back(2 * id - 1);
        at[elements[k].out].push_back(2 * id);
    }
    const auto others = [&](const std::string& point, int port) {
        std::string list;
        for (const int p : at[point]) {
            if (p == port) continue;
            list += (list.empty() ? "" : ", ") + std::to_string(p);
        }
        return "[" + list + "]";
    };
    std::string out = fmt::format("<grid-voltage>20000.0</grid-voltage>\n<solve>{}</solve>\n{}\n", solve, settings);
    out += fmt::format("<neutral-port-Id>{}</neutral-port-Id>\n<dipoles>\n", at.at("N").front());
    for (std::size_t k = 0; k < elements.size(); ++k) {
        const Element& e = elements[k];
        const int id = static_cast<int>(k) + 1;
        out += fmt::format("<dipole><type>{}</type><Id>{}</Id><name>{}</name>{}<IdPorts>[{}, {}]</IdPorts>\n", e.type,
                           id, e.name, e.tags, 2 * id - 1, 2 * id);
        out += fmt::format("<port><Id>{0}</Id><ownerId>{1}</ownerId><sign>0</sign><IdConnectedPorts>{2}"
                           "</IdConnectedPorts></port>\n",
                           2 * id - 1, id, others(e.in, 2 * id - 1));
        out += fmt::format("<port><Id>{0}</Id><ownerId>{1}</ownerId><sign>0</sign><IdConnectedPorts>{2}"
                           "</IdConnectedPorts></port></dipole>\n",
                           2 * id, id, others(e.out, 2 * id));
    }
    return out + "</dipoles>\n" + std::string(tail);
}

std::string message(std::string_view answer) {
    const auto a = answer.find("<message>");
    if (a == std::string_view::npos) return "<absent>";
    const auto start = a + 9;
    return std::string(answer.substr(start, answer.find("</message>", start) - start));
}

struct Case {
    std::string what;
    std::string request;
    std::string message;   // as the answer writes it, escaped
};

// Each case ends in an error answer with its message, and no element keeps a result tag of the study.
void expectErrorAnswers(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SolveResult r = solve(c.request);
        EXPECT_TRUE(r.answer.starts_with("<status>error</status>\n")) << r.answer.substr(0, 300);
        EXPECT_EQ(message(r.answer), c.message);
        ASSERT_NE(r.network, nullptr);
        for (const network::Dipole& d : r.network->networkComponents()) {
            EXPECT_FALSE(d.out_tags().has_value()) << d.text();
        }
    }
}

// 20 kV radial feeder with its switches:
//   A ─[CB breaker]─ a1 ─[L1 2 km]─ B ─[S2 remote]─ b1 ─[L2 3 km]─ C, loads at B and C;
// with `loop`, L3 from A to C closes a ring while every switch is closed.
std::string flisrRequest(std::string_view settings, bool loop = false) {
    std::vector<Element> e{
        {"SlackBus", "A", "A", "N", "<V>20.0</V><phase>0.0</phase>"},
        {"Switch", "CB", "A", "a1", "<swKind>breaker</swKind>"},
        {"Impedance", "L1", "a1", "B", "<R_X>[0.4, 0.8]</R_X><lengthKm>2</lengthKm>"},
        {"PQbus", "B", "B", "N", "<Pload>0.1</Pload><Qload>0.02</Qload><customers>10</customers>"},
        {"Switch", "S2", "B", "b1", "<remote>oui</remote><fpi>oui</fpi>"},
        {"Impedance", "L2", "b1", "C", "<R_X>[0.6, 1.2]</R_X><lengthKm>3</lengthKm>"},
        {"PQbus", "C", "C", "N", "<Pload>0.2</Pload><Qload>0.04</Qload><customers>20</customers>"},
    };
    if (loop) e.push_back({"Impedance", "L3", "A", "C", "<R_X>[1.0, 2.0]</R_X>"});
    return request("flisr", settings, e);
}

TEST(SmartGridAnswers, FlisrRefusals) {
    // The well-formed request runs: the refusals below come from what each one changes.
    const SolveResult ok = solve(flisrRequest("<flisr-fault>L2</flisr-fault>"));
    ASSERT_TRUE(ok.answer.starts_with("<status>ok</status>\n")) << ok.answer.substr(0, 300);
    expectErrorAnswers({
        {"no fault point", flisrRequest(""), "point de défaut non indiqué (&lt;flisr-fault&gt;)"},
        {"unknown section", flisrRequest("<flisr-fault>L9</flisr-fault>"),
         "point de défaut \"L9\" introuvable (élément série, ligne ou bus)"},
        {"a switch is no section", flisrRequest("<flisr-fault>S2</flisr-fault>"),
         "point de défaut \"S2\" introuvable (élément série, ligne ou bus)"},
        {"meshed normal state", flisrRequest("<flisr-fault>L2</flisr-fault>", true),
         "configuration normale : boucle fermée (réseau maillé) : configuration refusée (les organes normalement "
         "ouverts doivent rendre le réseau radial)"},
        {"non-finite setting", flisrRequest("<flisr-fault>L2</flisr-fault><flisr-t-crew>inf</flisr-t-crew>"),
         "&lt;flisr-t-crew&gt; : valeur non finie (inf)"},
        {"negative detection delay", flisrRequest("<flisr-fault>L2</flisr-fault><flisr-t-detect>-100</flisr-t-detect>"),
         "&lt;flisr-t-detect&gt; : valeur -100.0 refusée : elle doit être positive ou nulle"},
    });
}

TEST(SmartGridAnswers, FlisrSourceVoltage) {
    // The slack's voltage is the source level of the study: 0 is none given (the grid voltage), below zero the
    // source would be turned by half a turn.
    std::string request = flisrRequest("<flisr-fault>L2</flisr-fault>");
    const std::size_t v = request.find("<V>20.0</V>");
    ASSERT_NE(v, std::string::npos);
    const SolveResult zero = solve(std::string(request).replace(v, 11, "<V>0</V>"));
    EXPECT_TRUE(zero.answer.starts_with("<status>ok</status>\n")) << zero.answer.substr(0, 300);
    expectErrorAnswers({{"negative source voltage", request.replace(v, 11, "<V>-20.0</V>"),
                         "réglage V du dipole A : valeur -20.0 refusée : elle doit être positive ou nulle"}});
}

// The two-bus feeder: grid S at 20 kV, line Z of 2 + j4 Ω, load of 0.1 MW over three hourly steps.
std::string vppRequest(std::string_view events, std::string_view slackTags = "") {
    return request("vpp",
                   "<load-profile>[1, 1, 1]</load-profile><price-import>100</price-import>"
                   "<curtail-max>0.2</curtail-max>",
                   {{"SlackBus", "S", "A", "N", fmt::format("<V>20.0</V><phase>0.0</phase>{}", slackTags)},
                    {"Impedance", "Z", "A", "B", "<R_X>[2.0, 4.0]</R_X>"},
                    {"PQbus", "Load", "B", "N", "<Pload>0.1</Pload><Qload>0.02</Qload>"}},
                   events);
}

TEST(SmartGridAnswers, VppRefusals) {
    const SolveResult ok = solve(vppRequest("<dr-event start=\"1\" end=\"2\" value=\"0.01\"/>"));
    ASSERT_TRUE(ok.answer.starts_with("<status>ok</status>\n")) << ok.answer.substr(0, 300);
    expectErrorAnswers({
        {"diesel slack", vppRequest("", "<derType>diesel</derType>"),
         "centrale virtuelle : le bus balancier doit être le réseau amont (poste source)"},
        {"unknown signal", vppRequest("<dr-event signal=\"shed\" start=\"1\" end=\"2\"/>"),
         "signal OpenADR \"SHED\" inconnu (SIMPLE, LOAD_DISPATCH, ELECTRICITY_PRICE)"},
        {"no start", vppRequest("<dr-event end=\"2\"/>"), "évènement d'effacement : attribut 'start' manquant"},
        {"no end", vppRequest("<dr-event start=\"1\"/>"), "évènement d'effacement : attribut 'end' manquant"},
        {"end before start", vppRequest("<dr-event start=\"2\" end=\"1\"/>"),
         "évènement d'effacement : fin avant le début"},
        {"empty window", vppRequest("<dr-event start=\"1\" end=\"1\"/>"),
         "évènement d'effacement : fin avant le début"},
        {"beyond the horizon", vppRequest("<dr-event start=\"3\" end=\"4\"/>"),
         "évènement d'effacement hors de l'horizon (3 h)"},
        {"non-finite value", vppRequest("<dr-event start=\"1\" end=\"2\" value=\"nan\"/>"),
         "attribut value de l'évènement d'effacement DR1 : valeur non finie (nan)"},
        {"negative notice", vppRequest("<dr-event start=\"1\" end=\"2\" notice=\"-30\"/>"),
         "attribut notice de l'évènement d'effacement DR1 : valeur -30.0 refusée : elle doit être positive ou nulle"},
        {"start not a number", vppRequest("<dr-event start=\"tôt\" end=\"2\"/>"),
         "requête invalide : évènement d'effacement : attribut start non numérique ('tôt')"},
        // the second event is refused even though the first is sound
        {"second event", vppRequest("<dr-event start=\"0\" end=\"1\"/><dr-event start=\"1\"/>"),
         "évènement d'effacement : attribut 'end' manquant"},
    });
}

// The numbers of the elements read alike on the smart-grid studies as on every feeder study: a source voltage
// turned by half a turn and a load that is not a number are refused by their setting, neither answered nor blamed
// on a load flow, and a genset setting of the plant is named as the request gives it, not by a record path.
TEST(SmartGridAnswers, ElementNumbersAreRefusedByTheirSetting) {
    const auto twoBus = [](std::string_view solve, std::string_view v, std::string_view pload,
                           std::string_view fuelPrice = "800") {
        return request(solve, "<load-profile>[1, 1, 1]</load-profile><price-import>100</price-import>",
                       {{"SlackBus", "S", "A", "N", fmt::format("<V>{}</V><phase>0.0</phase>", v)},
                        {"Impedance", "Z", "A", "B", "<R_X>[2.0, 4.0]</R_X>"},
                        {"PQbus", "Load", "B", "N", fmt::format("<Pload>{}</Pload><Qload>0.02</Qload>", pload)},
                        {"PVbus", "G", "B", "N",
                         fmt::format("<Pgen>0.05</Pgen><Qgen>0.0</Qgen><V>20.0</V><derType>diesel</derType>"
                                     "<fuelPrice>{}</fuelPrice>",
                                     fuelPrice)}});
    };
    for (const std::string_view study : {"ivvc", "vpp"}) {
        const SolveResult ok = solve(twoBus(study, "20.0", "0.1"));
        ASSERT_TRUE(ok.answer.starts_with("<status>ok</status>\n")) << ok.answer.substr(0, 300);
    }
    const std::string negative = "valeur -20.0 refusée : elle doit être positive ou nulle";
    expectErrorAnswers({
        {"ivvc negative source voltage", twoBus("ivvc", "-20.0", "0.1"), "réglage V du dipole S : " + negative},
        {"ivvc load not a number", twoBus("ivvc", "20.0", "nan"),
         "requête invalide : réglage Pload du dipole Load (PQbus3) : valeur non finie (nan)"},
        {"vpp negative source voltage", twoBus("vpp", "-20.0", "0.1"), "réglage V du dipole S : " + negative},
        // The request reader meets a NaN before any study.
        {"vpp load not a number", twoBus("vpp", "20.0", "nan"),
         "requête invalide : réglage Pload du dipole Load (PQbus3) : valeur non finie (nan)"},
        {"vpp negative fuel price", twoBus("vpp", "20.0", "0.1", "-5"),
         "réglage fuelPrice du dipole G : valeur -5.0 refusée : elle doit être positive ou nulle"},
    });
}

// The two-bus feeder for a dynamic study: grid S behind 0.4 Ω, coupling line Z, load at B. With `ring`, the
// lines Y (B to C) and W (C to A) close a ring through a second load at C.
std::string dynamicRequest(std::string_view events, bool ring = false) {
    std::vector<Element> e{{"SlackBus", "S", "A", "N", "<V>20.0</V><phase>0.0</phase><Xd>0.4</Xd>"},
                           {"Impedance", "Z", "A", "B", "<R_X>[0.8, 2.0]</R_X>"},
                           {"PQbus", "Load", "B", "N", "<Pload>3.0</Pload><Qload>1.0</Qload>"}};
    if (ring) {
        e.push_back({"Impedance", "Y", "B", "C", "<R_X>[0.8, 2.0]</R_X>"});
        e.push_back({"Impedance", "W", "C", "A", "<R_X>[0.8, 2.0]</R_X>"});
        e.push_back({"PQbus", "LoadC", "C", "N", "<Pload>1.0</Pload><Qload>0.5</Qload>"});
    }
    return request("dynamics", "<dyn-sbase>100</dyn-sbase><t-end>2</t-end>", e, events);
}

TEST(SmartGridAnswers, IslandingRefusals) {
    const SolveResult ok = solve(dynamicRequest("<event type=\"island\" line=\"Z\" t=\"1\"/>"));
    ASSERT_TRUE(ok.answer.starts_with("<status>ok</status>\n")) << ok.answer.substr(0, 300);
    EXPECT_NE(ok.answer.find("<event-log t=\"1\">îlotage : ouverture du point de couplage Z</event-log>"),
              std::string::npos);
    expectErrorAnswers({
        {"unknown coupling line", dynamicRequest("<event type=\"island\" line=\"PCC\" t=\"1\"/>"),
         "élément série \"PCC\" introuvable (point de couplage)"},
        {"no line", dynamicRequest("<event type=\"line_close\" t=\"1\"/>"),
         "élément série \"\" introuvable (point de couplage)"},
        {"no time", dynamicRequest("<event type=\"island\" line=\"Z\"/>"),
         "évènement island : attribut 't' manquant"},
        {"no time, fields as children", dynamicRequest("<event><type>reconnect</type><line>Z</line></event>"),
         "évènement reconnect : attribut 't' manquant"},
        {"non-finite time", dynamicRequest("<event type=\"island\" line=\"Z\" t=\"inf\"/>"),
         "attribut 't' de l'évènement island : valeur non finie (inf)"},
        {"time not a number", dynamicRequest("<event type=\"island\" line=\"Z\" t=\"tôt\"/>"),
         "requête invalide : évènement island : nombre attendu pour 't', 'tôt' reçu"},
        {"non-finite limit",
         dynamicRequest("<event type=\"reconnect\" line=\"Z\" t=\"1\" df=\"0.1\" dv=\"-inf\" dphi=\"10\"/>"),
         "attribut 'dv' de l'évènement reconnect : valeur non finie (-inf)"},
        // Y lies in the ring: both its ends stay on the grid, there is no island behind it to resynchronise
        {"reconnect inside a ring", dynamicRequest("<event type=\"reconnect\" line=\"Y\" t=\"1\"/>", true),
         "reconnexion par Y : la ligne ne sépare pas un îlot du réseau"},
    });
}

}  // namespace
}  // namespace tarvolt::protocol
