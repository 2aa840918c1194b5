#pragma once
// Request texts of small microgrids for the end-to-end runs of the microgrid study: every element joins two
// named nodes, the node "N" is the neutral, and the ports are numbered and wired here.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tarvolt::testing {

struct RequestElement {
    std::string type;    // SlackBus, PQbus, PVbus, Impedance …
    std::string name;
    std::string fields;  // the element's own tags, as XML
    std::string a;       // node of its first port
    std::string b;       // node of its second port
};

// `settings` are header tags as XML; `kv` the grid voltage in kV.
inline std::string request_text(std::string_view solve, std::string_view settings,
                                const std::vector<RequestElement>& elements, double kv) {
    std::map<std::string, std::vector<int>> ports_at;  // node → port ids
    for (std::size_t k = 0; k < elements.size(); ++k) {
        const int id = static_cast<int>(k) + 1;
        ports_at[elements[k].a].push_back(2 * id - 1);
        ports_at[elements[k].b].push_back(2 * id);
    }
    const auto others = [&](const std::string& node, int port) {
        std::string out;
        for (const int p : ports_at.at(node)) {
            if (p == port) continue;
            out += (out.empty() ? "" : ", ") + std::to_string(p);
        }
        return "[" + out + "]";
    };
    std::string text = fmt::format("<grid-voltage>{}</grid-voltage>\n<solve>{}</solve>\n{}\n", kv * 1000.0, solve,
                                   settings);
    text += fmt::format("<neutral-port-Id>{}</neutral-port-Id>\n<dipoles>\n", ports_at.at("N").front());
    for (std::size_t k = 0; k < elements.size(); ++k) {
        const RequestElement& e = elements[k];
        const int id = static_cast<int>(k) + 1;
        text += fmt::format(
            "<dipole><type>{}</type><Id>{}</Id><name>{}</name>{}<IdPorts>[{}, {}]</IdPorts>\n"
            "<port><Id>{}</Id><ownerId>{}</ownerId><sign>0</sign><IdConnectedPorts>{}</IdConnectedPorts></port>\n"
            "<port><Id>{}</Id><ownerId>{}</ownerId><sign>0</sign><IdConnectedPorts>{}</IdConnectedPorts></port>"
            "</dipole>\n",
            e.type, id, e.name, e.fields, 2 * id - 1, 2 * id, 2 * id - 1, id, others(e.a, 2 * id - 1), 2 * id, id,
            others(e.b, 2 * id));
    }
    text += "</dipoles>\n";
    return text;
}

// The 10 kV microgrid of twelve buses: the grid G behind the coupling impedance "PCC", then a radial
// feeder B1 … B11 carrying a 2 MVA grid-forming battery, a 1.5 MVA diesel set, two 0.5 MVA PV inverters and
// six loads of 2.4 MW in all, so that the island imports about 0.5 MW before the tests.
inline std::vector<RequestElement> twelve_bus_microgrid() {
    const auto line = [](const std::string& name, const std::string& a, const std::string& b) {
        return RequestElement{"Impedance", name, "<R_X>[0.2, 0.3]</R_X>", a, b};
    };
    const auto load = [](const std::string& name, double p, const std::string& at) {
        return RequestElement{"PQbus", name, fmt::format("<Pload>{}</Pload><Qload>{}</Qload>", p, p / 4.0), at, "N"};
    };
    const auto unit = [](const std::string& name, double p, const std::string& der, double sn, const std::string& at) {
        return RequestElement{"PVbus", name,
                              fmt::format("<Pgen>{}</Pgen><Qgen>0.0</Qgen><V>10.0</V><derType>{}</derType><Sn>{}</Sn>",
                                          p, der, sn),
                              at, "N"};
    };
    std::vector<RequestElement> e{
        {"SlackBus", "Grid", "<V>10.0</V><phase>0.0</phase>", "G", "N"},
        {"Impedance", "PCC", "<R_X>[0.05, 0.4]</R_X>", "G", "B1"},
    };
    for (int k = 1; k < 11; ++k) {
        e.push_back(line(fmt::format("L{}", k), fmt::format("B{}", k), fmt::format("B{}", k + 1)));
    }
    e.push_back(unit("BESS", 0.5, "bess", 2.0, "B1"));
    e.push_back(unit("Diesel", 0.6, "diesel", 1.5, "B4"));
    e.push_back(unit("PV1", 0.4, "pv", 0.5, "B6"));
    e.push_back(unit("PV2", 0.4, "pv", 0.5, "B9"));
    e.push_back(load("Ld2", 0.4, "B2"));
    e.push_back(load("Ld3", 0.3, "B3"));
    e.push_back(load("Ld5", 0.5, "B5"));
    e.push_back(load("Ld7", 0.4, "B7"));
    e.push_back(load("Ld8", 0.4, "B8"));
    e.push_back(load("Ld10", 0.4, "B10"));
    return e;
}

}  // namespace tarvolt::testing
