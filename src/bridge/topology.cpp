#include "bridge/topology.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "regulation/tap_changer.hpp"

namespace tarvolt::bridge {
namespace {

std::uint64_t pairKey(int a, int b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}

std::string elementNames(const network::Network& net, const network::Branch& br) {
    std::string out;
    bool first = true;
    for (const network::DipoleIndex d : br.dipoles()) {
        if (!first) out += '+';
        first = false;
        out += name_text(net.dipole(d).name());
    }
    return out;
}

// The text a node reference is looked up by: an integral real as its exact integer, so 7.0 reads 7.
std::string referenceText(const core::Value& ref) {
    if (ref.isReal()) {
        const double x = ref.asReal();
        if (std::isfinite(x) && x == std::trunc(x)) {
            if (x == 0.0) return "0";
            // The exact decimal expansion, also beyond 64 bits, with no integer cast.
            return fmt::format("{:.0f}", x);
        }
        return core::numberText(x);
    }
    return name_text(ref);
}

std::optional<std::int64_t> canonicalInteger(std::string_view text) {
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    if (fmt::format("{}", value) != text) return std::nullopt;
    return value;
}

}  // namespace

std::string unique_name(std::string name, std::unordered_map<std::string, int>& taken, int value) {
    if (taken.emplace(name, value).second) return name;
    for (int k = 2;; ++k) {
        std::string candidate = fmt::format("{}#{}", name, k);
        if (taken.emplace(candidate, value).second) return candidate;
    }
}

Topology::Topology(network::Network& net, std::optional<double> kv) : net_(&net) {
    // The topology reads the numbering and the branches only. The matrices, which only the load-flow
    // result writer reads, are left to it when their assembly could neither throw nor warn here: then
    // building them now or later (from the same numbering, on an unchanged network) cannot differ.
    matricesPending_ = network::assemblyIsSilent(net);
    if (matricesPending_) {
        net.numberNetwork();
    } else {
        net.buildAdmittanceMatrices();
    }
    n_ = net.numNodes();
    table_ = network::busTable(net);
    // The lowest node whose main bus element is a slack, from the table already built.
    std::optional<int> slack;
    for (std::size_t e = 0; e < table_.nodes.size(); ++e) {
        if (table_.types[e] == "SlackBus" && (!slack || table_.nodes[e] < *slack)) slack = table_.nodes[e];
    }
    if (!slack) throw core::BridgeError("un SlackBus (poste source ou générateur de référence) est nécessaire");
    slack_ = *slack;
    const auto slackElements = table_.elements(static_cast<std::size_t>(table_.entryOf[slack_]));
    bool found = false;
    for (const network::DipoleIndex d : slackElements) {
        if (net.dipole(d).type() == "SlackBus") {
            slackDipole_ = d;
            found = true;
            break;
        }
    }
    if (!found) throw core::BridgeError("un SlackBus (poste source ou générateur de référence) est nécessaire");
    kv_ = kv && *kv != 0.0 ? *kv : net.Ubase();
    // A negative, NaN or infinite voltage is as unknown as a zero one: every per-unit value would be wrong.
    if (!(kv_ > 0.0) || !std::isfinite(kv_)) throw core::BridgeError("tension nominale inconnue : renseigner <grid-voltage>");

    names_.assign(static_cast<std::size_t>(std::max(n_, 1)), std::string{});
    nodeByName_.reserve(static_cast<std::size_t>(n_));
    for (int k = 1; k < n_; ++k) {
        std::optional<std::string> candidate;
        const int entry = k < static_cast<int>(table_.entryOf.size()) ? table_.entryOf[static_cast<std::size_t>(k)] : -1;
        if (entry >= 0) {
            const auto elements = table_.elements(static_cast<std::size_t>(entry));
            network::DipoleIndex chosen = elements.front();
            for (const network::DipoleIndex d : elements) {
                const auto& type = net.dipole(d).type();
                if (type == "SlackBus" || type == "PVbus") {
                    chosen = d;
                    break;
                }
            }
            const core::Value& name = net.dipole(chosen).name();
            if (!name.isNone() && !(name.isText() && name.asText().empty())) candidate = name_text(name);
        }
        // A taken name falls back to N<k>, and a taken N<k> is suffixed: two nodes of one name would merge
        // in the feeder.
        std::string name = candidate && !nodeByName_.contains(*candidate) ? *candidate : fmt::format("N{}", k);
        names_[static_cast<std::size_t>(k)] = unique_name(std::move(name), nodeByName_, k);
    }

    std::unordered_map<int, std::size_t> shuntOf;
    const auto& branches = net.branches();
    for (std::size_t i = 0; i < branches.size(); ++i) {
        const network::Branch& br = branches[i];
        if (br.isSelfLoop()) continue;
        // A NaN e.m.f. is a source too: "not zero" rather than "greater than zero".
        if (br.hasCurrentSource() || !(std::abs(br.Eeq()) == 0.0)) {
            throw core::BridgeError(
                fmt::format("source dans la branche {} : non supportée par ce calcul", elementNames(net, br)));
        }
        if (br.isOpen()) continue;
        if (br.isIdeal()) {
            throw core::BridgeError(fmt::format("branche d'impédance nulle ({}) : non supportée", elementNames(net, br)));
        }
        const int a = br.nodeIn().value_or(0);
        const int b = br.nodeOut().value_or(0);
        if (a == 0 || b == 0) {
            const int k = a == 0 ? b : a;
            const auto [it, inserted] = shuntOf.emplace(k, shunt_.size());
            if (inserted) shunt_.emplace_back(k, std::complex<double>{});
            shunt_[it->second].second += br.Yeq();
            continue;
        }
        const int lo = std::min(a, b);
        const int hi = std::max(a, b);
        const auto [it, inserted] = groupOf_.emplace(pairKey(lo, hi), series_.size());
        if (inserted) series_.push_back(SeriesGroup{.a = lo, .b = hi, .branches = {}});
        series_[it->second].branches.push_back(i);
    }

    // Breadth first from the slack over the groups in key order: adjacency as offsets into one array.
    std::vector<int> degree(static_cast<std::size_t>(n_) + 1, 0);
    for (const SeriesGroup& g : series_) {
        ++degree[static_cast<std::size_t>(g.a) + 1];
        ++degree[static_cast<std::size_t>(g.b) + 1];
    }
    for (std::size_t k = 1; k < degree.size(); ++k) degree[k] += degree[k - 1];
    std::vector<int> neighbours(static_cast<std::size_t>(degree.back()));
    std::vector<int> fill(degree.begin(), degree.end() - 1);
    for (const SeriesGroup& g : series_) {
        neighbours[static_cast<std::size_t>(fill[static_cast<std::size_t>(g.a)]++)] = g.b;
        neighbours[static_cast<std::size_t>(fill[static_cast<std::size_t>(g.b)]++)] = g.a;
    }
    parents_.assign(static_cast<std::size_t>(n_), std::nullopt);
    std::vector<bool> seen(static_cast<std::size_t>(n_), false);
    std::deque<int> queue{slack_};
    seen[static_cast<std::size_t>(slack_)] = true;
    while (!queue.empty()) {
        const int i = queue.front();
        queue.pop_front();
        for (int p = degree[static_cast<std::size_t>(i)]; p < degree[static_cast<std::size_t>(i) + 1]; ++p) {
            const int j = neighbours[static_cast<std::size_t>(p)];
            if (seen[static_cast<std::size_t>(j)]) continue;
            seen[static_cast<std::size_t>(j)] = true;
            parents_[static_cast<std::size_t>(j)] = i;
            queue.push_back(j);
        }
    }
}

std::optional<int> Topology::node_of(const network::Dipole& d) const { return d.getBusIndex(); }

std::vector<network::DipoleIndex> Topology::bus_dipoles() const {
    return table_.elementList;
}

std::complex<double> Topology::series_impedance(std::size_t group) const {
    std::complex<double> y{};
    for (const std::size_t i : series_.at(group).branches) y += net_->branches()[i].Yeq();
    // Parallel branches in exact resonance: no finite impedance, which no feeder line can hold.
    if (y == std::complex<double>{}) {
        throw core::BridgeError(fmt::format(
            "branches en parallèle de somme d'admittances nulle ({}) : non supporté par ce calcul", series_name(group)));
    }
    return 1.0 / y;
}

std::optional<network::DipoleIndex> Topology::changer(const network::Branch& br) {
    if (br.owner() == nullptr) return std::nullopt;
    for (const network::DipoleIndex d : br.dipoles()) {
        if (regulation::tapchanger::is_changer(br.owner()->dipole(d))) return d;
    }
    return std::nullopt;
}

const network::Branch* Topology::series_tap(std::size_t group) const {
    const SeriesGroup& g = series_.at(group);
    for (const std::size_t i : g.branches) {
        const network::Branch& br = net_->branches()[i];
        if (br.hasRatio() || changer(br)) {
            if (g.branches.size() > 1) {
                throw core::BridgeError(fmt::format("transformateurs ou lignes en parallèle avec prise ({}) : non "
                                                    "supporté par ce calcul ; utiliser le load flow classique",
                                                    series_name(group)));
            }
            return &br;
        }
    }
    return nullptr;
}

std::string Topology::series_name(std::size_t group) const {
    std::string out;
    for (const std::size_t i : series_.at(group).branches) {
        if (!out.empty()) out += '+';
        out += elementNames(*net_, net_->branches()[i]);
    }
    return out;
}

double Topology::ampacity(std::size_t group) const {
    double limit = std::numeric_limits<double>::infinity();
    for (const std::size_t i : series_.at(group).branches) {
        for (const network::DipoleIndex d : net_->branches()[i].dipoles()) {
            const network::Dipole& dipole = net_->dipole(d);
            const core::Value* value = dipole.extra().find("Imax");
            if (value == nullptr) continue;
            // 0 is no limit given and +inf no limit at all. A NaN would be dropped by std::min and leave the line
            // without limit (a 0 % loading, checks that always pass); a negative limit would read as a negative
            // loading, which passes every check too.
            const double x = setting_in(*value, "Imax", dipole.text(), core::Domain::NonNegative, core::Infinity::Plus);
            if (x != 0.0) limit = std::min(limit, x);
        }
    }
    return limit;
}

int Topology::upstream(const SeriesGroup& g) const {
    return parents_[static_cast<std::size_t>(g.b)] == g.a ? g.a : g.b;
}

bool Topology::ratio_downstream(std::size_t group, const network::Branch& br, network::DipoleIndex d) const {
    const std::span<const network::DipoleIndex> ds = br.dipoles();
    const auto at = std::find(ds.begin(), ds.end(), d);
    // An element walked through its own portIn has its ratio on the walk's input side.
    const bool forward = at == ds.end() || br.senses()[static_cast<std::size_t>(at - ds.begin())] == 1;
    return forward != (br.nodeIn() == upstream(series_.at(group)));
}

FeederTransformer Topology::feeder_transformer(std::size_t group, const network::Branch& br) const {
    const SeriesGroup& g = series_.at(group);
    const int up = upstream(g);
    const int dn = up == g.a ? g.b : g.a;
    const std::complex<double> T = br.ratio();
    const double t = std::abs(T);
    const std::complex<double> zref = br.Zref();
    double ratio = t;
    std::complex<double> z = zref;
    if (br.nodeIn() != up) {
        ratio = 1.0 / t;
        z = zref * t * t;
    }
    if (std::abs(T.imag()) > 1e-9 * std::max(std::abs(T.real()), 1.0)) {
        net_->addWarning(fmt::format("transformateur {} : déphasage ignoré dans ce calcul triphasé", series_name(group)));
    }
    return {.up = up, .dn = dn, .kv1 = kv_ * ratio, .kv2 = kv_, .z = z};
}

int Topology::find_node(const core::Value& ref, bool ports) const {
    if (ref.isNone()) throw core::BridgeError("noeud non indiqué");
    const std::string text(core::trimText(referenceText(ref)));
    const auto notFound = [&text]() { return core::BridgeError(fmt::format("noeud \"{}\" introuvable", text)); };
    const auto hit = [&](const network::Dipole& d) {
        const auto node = node_of(d);
        if (!node) throw notFound();
        return *node;
    };
    if (ports) {
        const auto id = canonicalInteger(text);
        if (id) {
            for (const network::Dipole& d : net_->networkComponents()) {
                for (const network::Port* p : {&d.portIn(), &d.portOut()}) {
                    if (p->Id() == *id && p->numNode() && *p->numNode() != 0) return *p->numNode();
                }
            }
        }
        throw notFound();
    }
    if (const auto it = nodeByName_.find(text); it != nodeByName_.end()) return it->second;
    if (const auto id = canonicalInteger(text)) {
        // Buses of different kinds may share an identifier: a reference by it names no node when they stand
        // on two.
        const network::Dipole* found = nullptr;
        for (const network::Dipole& d : net_->networkComponents()) {
            if (!d.isBus() || d.Id() != *id) continue;
            if (found == nullptr) {
                found = &d;
            } else if (node_of(d) != node_of(*found)) {
                throw core::BridgeError(fmt::format("noeud \"{}\" ambigu : {} et {} portent cet identifiant", text,
                                                    found->label(), d.label()));
            }
        }
        if (found != nullptr) return hit(*found);
    }
    for (const network::Dipole& d : net_->networkComponents()) {
        if (d.isBus() && name_text(d.name()) == text) return hit(d);
    }
    throw notFound();
}

}  // namespace tarvolt::bridge
