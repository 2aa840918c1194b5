/*
 * Turns the drawn network into the nodes, edges, loads, generators and shunt powers of a switching
 * graph, all tied together by node name. build_grid walks the elements of each branch in order,
 * gathering series elements into one Section that is closed into an edge at a switch or at the end
 * of the branch. A second pass merges parallel sections, which needs the complete list of walked
 * edges. The bus elements follow: loads and generators in one loop, capacitor banks in another,
 * after the topology's own shunts. Nodes, edges and the rest are moved into the grid last, once no
 * virtual node can still be added.
 */
#include "bridge/smartgrid/graph.hpp"

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "bridge/der_mapping.hpp"
#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "core/text_case.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::bridge {
namespace {

using core::Domain;
using core::Infinity;
using der::flisr::GEdge;
using der::flisr::GLoad;

constexpr double INF = std::numeric_limits<double>::infinity();

// Running total of the series elements met since the last switch. The flag known tells a rate
// given as 0 from no rate at all: with failRate 0 the section keeps 0, with nothing given it takes
// the default rate.
struct Section {
    std::complex<double> z{};  // ohm
    std::vector<std::string> names;
    double rate = 0.0;   // failures per year
    // Infinity is neutral under std::min, so a section whose elements give no limit stays
    // unlimited.
    double imax = INF;   // A
    bool known = false;  // some element gave failRate or lengthKm
};


// Used in refusals and in section names, so a nameless element still gets a text that identifies
// it, its type followed by its Id.
std::string element_name(const network::Dipole& d) {
    const std::string name = d.name().isNone() ? std::string() : name_text(d.name());
    if (!name.empty()) return name;
    return fmt::format("{}{}", d.type().value_or("None"), d.Id());
}

// A numeric element setting, none when the entry is absent; refused by element and key outside `domain`. A
// failure rate, a length, a current limit and a customer count are never negative; an infinite current limit
// is no limit at all, as the absent one.
std::optional<double> element_setting(const network::Dipole& d, std::string_view key, Domain domain,
                                      Infinity kept = Infinity::None) {
    const core::Value* v = d.extra().find(key);
    if (v == nullptr) return std::nullopt;
    return setting_in(*v, key, element_name(d), domain, kept);
}

// A name before " - " is the element's own; what follows it only places the element.
std::string_view base_name(std::string_view name) {
    // "L1 - A" and "L1 - B" both give "L1"; a name without the separator is returned whole. The
    // view points into the caller's string, which must outlive it.
    const std::size_t dash = name.find(" - ");
    return dash == std::string_view::npos ? name : name.substr(0, dash);
}

// Closes a section into an edge. Base names are joined once each in the order first met, so "L1 -
// A", "L1 - B", "T2" become "L1+T2". The default rate applies to the whole section, and only when
// no element gave a rate or a length.
GEdge section_edge(std::string a, std::string b, Section& acc, double rateDefault) {
    if (!acc.known) acc.rate = rateDefault;
    std::vector<std::string_view> bases;
    for (const std::string& n : acc.names) {
        const std::string_view base = base_name(n);
        bool seen = false;
        for (const std::string_view s : bases) seen = seen || s == base;
        if (!seen) bases.push_back(base);
    }
    return GEdge{.a = std::move(a),
                 .b = std::move(b),
                 .z = acc.z,
                 .ampacity = acc.imax,
                 .switch_ = std::nullopt,
                 .name = fmt::format("{}", fmt::join(bases, "+")),
                 .rate = acc.rate};
}

// Text is compared in lower case, other values by their text form. A word outside the list, the
// empty one included, means closed.
bool is_open_state(const core::Value& state) {
    const std::string text = core::lowerAscii(state.isText() ? state.asText() : core::valueText(state));
    for (const std::string_view word : {"open", "ouvert", "false", "0", "0.0"}) {
        if (text == word) return true;
    }
    return false;
}

// Virtual node names never meet a network node's name: a taken "~k" is skipped.
class VirtualNodes {
public:
    // Both arguments are kept by reference: they must outlive this object, and next() appends to
    // the node list itself.
    VirtualNodes(std::vector<std::string>& nodes, const std::unordered_set<std::string>& taken)
        : nodes_(nodes), taken_(taken) {}
    // The counter rises before each try, so no name is handed out twice: with "~1" taken, the
    // first call gives "~2". The name enters the node list before it is returned, so an edge never
    // refers to an unlisted node.
    std::string next() {
        std::string name;
        do {
            name = fmt::format("~{}", ++counter_);
        } while (taken_.count(name) != 0);
        nodes_.push_back(name);
        return name;
    }

private:
    std::vector<std::string>& nodes_;
    const std::unordered_set<std::string>& taken_;
    int counter_ = 0;
};

}  // namespace

std::string graph_switch_name(const network::Dipole& d) {
    const std::string name = d.name().isNone() ? std::string() : name_text(d.name());
    return name.empty() ? fmt::format("S{}", d.Id()) : name;
}

SmartGrid build_grid(network::Network& net, const core::XmlTree& root) {
    Topology topo(net);
    const std::vector<std::string>& names = topo.names();
    std::vector<std::string> nodes;
    nodes.reserve(static_cast<std::size_t>(topo.n()));
    std::unordered_set<std::string> taken;
    // Index 0 is left out of the graph, and the branch loop below skips the branches that touch
    // it.
    for (int k = 1; k < topo.n(); ++k) {
        const std::string& name = names[static_cast<std::size_t>(k)];
        if (name == der::flisr::SRC) {
            throw core::BridgeError(
                fmt::format("noeud \"{}\" : nom réservé au poste source virtuel, renommer l'élément", name));
        }
        nodes.push_back(name);
        taken.insert(name);
    }
    const double rateKm = request_in(root, "rel-rate-km", 0.1, Domain::NonNegative);
    const double rateDefault = request_in(root, "rel-rate-default", 0.05, Domain::NonNegative);

    VirtualNodes virtualNodes(nodes, taken);
    std::vector<GEdge> walked;
    for (const network::Branch& br : net.branches()) {
        // A branch is walked only when both ends are known, distinct and not node 0.
        if (br.isSelfLoop() || !br.nodeOut() || !br.nodeIn() || *br.nodeIn() == 0 || *br.nodeOut() == 0) continue;
        bool skip = br.hasCurrentSource();
        for (const network::DipoleIndex di : br.dipoles()) {
            const network::Dipole& d = net.dipole(di);
            // A switch is passed over here, so its own impedance never removes the branch from the
            // graph; its state is read during the walk instead.
            if (d.type() == "Switch") continue;
            skip = skip || d.isVoltageSource() || network::is_inf(d.Z());
        }
        if (skip) continue;

        const std::string end = names[static_cast<std::size_t>(*br.nodeOut())];
        std::string current = names[static_cast<std::size_t>(*br.nodeIn())];
        Section acc;
        const std::span<const network::DipoleIndex> dipoles = br.dipoles();
        // A line, a switch and a line between A and B give the edges A to ~1, ~1 to ~2 (the
        // switch) and ~2 to B.
        for (std::size_t pos = 0; pos < dipoles.size(); ++pos) {
            const network::Dipole& d = net.dipole(dipoles[pos]);
            if (d.type() != "Switch") {
                acc.z += d.Z();
                acc.names.push_back(element_name(d));
                // failRate wins over lengthKm within one element. At 0.1 per km, an element with
                // failRate 0.02 followed by one of 3 km gives 0.02 + 0.3 = 0.32 failures per year.
                // A length of 0 counts as not given.
                if (const std::optional<double> rate = element_setting(d, "failRate", Domain::NonNegative)) {
                    acc.rate += *rate;
                    acc.known = true;
                } else if (const std::optional<double> km = element_setting(d, "lengthKm", Domain::NonNegative);
                           km && *km != 0.0) {
                    acc.rate += *km * rateKm;
                    acc.known = true;
                }
                // A limit of 0 also counts as not given; otherwise it would forbid all current in
                // the section.
                if (const std::optional<double> imax = element_setting(d, "Imax", Domain::NonNegative, Infinity::Plus);
                    imax && *imax != 0.0) {
                    acc.imax = std::min(acc.imax, *imax);
                }
                continue;
            }
            // Two switches in a row, or a switch at the start, have no section between them to
            // close, so no empty edge is made.
            if (!acc.names.empty()) {
                std::string v = virtualNodes.next();
                walked.push_back(section_edge(current, v, acc, rateDefault));
                current = std::move(v);
                // The next section must start from zero, or it would count the impedance and rate
                // of this one again.
                acc = Section{};
            }
            // A switch in last position lands on the branch's end node; any other one needs a
            // virtual node for what follows.
            std::string after = pos + 1 == dipoles.size() ? end : virtualNodes.next();
            const std::string kind = core::lowerAscii(name_text(d.extra().get("swKind", core::Value("switch"))));
            // Breakers and reclosers are remotely operated and carry a fault indicator by default;
            // other kinds do not.
            const bool protective = kind == "breaker" || kind == "recloser";
            const std::string name = graph_switch_name(d);
            der::flisr::Switch sw{.name = name,
                                  .kind = kind,
                                  .closed = !is_open_state(d.extra().get("state", core::Value("closed"))),
                                  .remote = truthy(d.extra().get("remote"), protective),
                                  .fpi = truthy(d.extra().get("fpi"), protective)};
            // The edge takes the fixed Z_SWITCH, not the element's impedance, and has neither a
            // current limit nor a failure rate.
            walked.push_back(GEdge{.a = current,
                                   .b = after,
                                   .z = der::flisr::Z_SWITCH,
                                   .ampacity = INF,
                                   .switch_ = std::move(sw),
                                   .name = name,
                                   .rate = 0.0});
            current = std::move(after);
        }
        // After a final switch current already equals end, so only trailing series elements are
        // left to close.
        if (!acc.names.empty()) {
            walked.push_back(section_edge(current, end, acc, rateDefault));
        } else if (current != end) {
            std::vector<std::string> all;
            for (const network::DipoleIndex di : dipoles) all.push_back(name_text(net.dipole(di).name()));
            throw core::BridgeError(fmt::format("branche incohérente ({})", fmt::join(all, "+")));
        }
    }

    // Parallel sections between the same two nodes, whatever their orientation, become the first one.
    std::vector<GEdge> edges;
    edges.reserve(walked.size());
    std::unordered_map<std::string, std::size_t> sectionOf;
    for (GEdge& e : walked) {
        // Switches are never merged, even between the same two nodes, so each keeps its own state.
        if (e.switch_) {
            edges.push_back(std::move(e));
            continue;
        }
        // Ordering the two names makes A to B and B to A the same key, and the line break keeps
        // the names apart.
        const std::string key = e.a < e.b ? e.a + '\n' + e.b : e.b + '\n' + e.a;
        // The stored index is the place the edge takes if it is pushed, so it must be read before
        // the push.
        const auto [it, fresh] = sectionOf.try_emplace(key, edges.size());
        if (fresh) {
            edges.push_back(std::move(e));
            continue;
        }
        GEdge& kept = edges[it->second];
        // The kept edge holds the running equivalent, so three or more sections fold in one at a
        // time: 2 and 2 ohm give 1 ohm. A zero impedance on either side shorts the pair and avoids
        // dividing by zero. Impedances of j and -j ohm have admittances that cancel, which is
        // refused.
        if (std::abs(kept.z) > 0.0 && std::abs(e.z) > 0.0) {
            const std::complex<double> y = 1.0 / kept.z + 1.0 / e.z;
            if (y == std::complex<double>{}) {
                throw core::BridgeError(fmt::format(
                    "tronçons en parallèle de somme d'admittances nulle ({} // {}) : non supporté par ce calcul",
                    kept.name, e.name));
            }
            kept.z = 1.0 / y;
        } else {
            kept.z = 0.0;
        }
        kept.name += " // " + e.name;
        // Each section can fail on its own, so rates add; currents share the paths, so 200 A and
        // 150 A give 350 A, and one unlimited section makes the sum unlimited.
        kept.rate += e.rate;
        kept.ampacity += e.ampacity;
    }

    std::vector<GLoad> loads;
    std::vector<der::DER> ders;
    der::flisr::ShuntList shunts;
    std::unordered_map<std::string, std::size_t> shuntOf;
    // Keeps one entry per node, in the order first met, and sums whatever else arrives at that
    // node.
    const auto addShunt = [&](const std::string& node, std::complex<double> s) {
        const auto [it, fresh] = shuntOf.try_emplace(node, shunts.size());
        if (fresh) {
            shunts.emplace_back(node, s);
        } else {
            shunts[it->second].second += s;
        }
    };
    bool estimated = false;
    const std::vector<network::DipoleIndex> buses = topo.bus_dipoles();
    for (const network::DipoleIndex di : buses) {
        const network::Dipole& d = net.dipole(di);
        const std::optional<int> node = topo.node_of(d);
        const std::string& nodeName = names[static_cast<std::size_t>(node.value_or(0))];
        const std::optional<std::string> kind = special(d);
        // No continue here: a generator bus that also has a load goes on to be listed as a load.
        if (d.type() == "PVbus") {
            der::DER der = der_of(d);
            der.bus = nodeName;
            ders.push_back(std::move(der));
        }
        // Banks become shunts further down; listing them here too would count their power twice.
        if (kind == "capbank" || (d.Pload() == 0.0 && d.Qload() == 0.0)) continue;
        double customers = 1.0;
        // A given count of 0 is kept and is not an estimate. Without a count, a load of kind "ev"
        // stays at one customer and raises no warning.
        if (const std::optional<double> given = element_setting(d, "customers", Domain::NonNegative)) {
            customers = *given;
        } else if (kind != "ev") {
            // one customer per 2 kW, halves to the even count, at least one
            customers = std::max(1.0, std::nearbyint(std::fabs(d.Pload()) * 1000.0 / 2.0));
            estimated = true;
        }
        loads.push_back(GLoad{.node = nodeName,
                              .p_kw = d.Pload() * 1000.0,
                              .q_kvar = d.Qload() * 1000.0,
                              .customers = customers,
                              .name = d.name().isNone() ? std::string() : name_text(d.name())});
    }
    const double vBase = 1000.0 * topo.kv();
    for (const auto& [node, y] : topo.shunt()) {
        // The power drawn at nominal voltage, in kVA. At 20 kV an admittance of j1e-6 S gives
        // -j1e-6 × 4e8 / 1000 = -j0.4, so a capacitive shunt has negative reactive power, in the
        // same sense as a load.
        addShunt(names[static_cast<std::size_t>(node)], std::conj(y) * vBase * vBase / 1000.0);
    }
    for (const network::DipoleIndex di : buses) {
        const network::Dipole& d = net.dipole(di);
        if (special(d) != "capbank" || (d.Qload() == 0.0 && d.Pload() == 0.0)) continue;
        addShunt(names[static_cast<std::size_t>(topo.node_of(d).value_or(0))],
                 std::complex<double>(d.Pload(), d.Qload()) * 1000.0);
    }

    // A slack voltage of 0 is none given; below zero the source would be turned by half a turn.
    const network::Dipole& slack = net.dipole(topo.slack_dipole());
    const double vSlack = element_real(slack, "V", slack.V(), Domain::NonNegative);
    const double vSourcePu = vSlack == 0.0 ? 1.0 : vSlack / topo.kv();
    const double f = net.f().real().value_or(0.0);
    if (estimated) net.addWarning("nombre de clients non renseigné pour certaines charges : 1 client pour 2 kW");
    // names refers to storage inside topo, so the source name is copied out before topo is moved
    // in the return.
    std::string source = names[static_cast<std::size_t>(topo.slack())];
    // A frequency that is 0 or has no real value becomes 50.
    der::flisr::DistGrid g(std::move(source), topo.kv(), std::move(nodes), std::move(edges), std::move(loads),
                           std::move(ders), std::move(shunts), vSourcePu, f == 0.0 ? 50.0 : f);
    return SmartGrid{.topo = std::move(topo), .g = std::move(g)};
}

}  // namespace tarvolt::bridge
