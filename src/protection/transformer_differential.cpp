/*
 * Turns a solved short-circuit record into the operating and bias currents of a transformer
 * differential function. A union-find over port connections gives each port a node representative,
 * and an index groups the elements by transformer tag or name. The evaluation looks up the
 * device's transformer in that index, takes the current of its ratio element, and uses the node
 * map to tell a fault at a transformer end from a through fault. Chains hold positions in the
 * network's component order, so the index and the network passed to the evaluation must agree on
 * that order.
 */
#include "protection/transformer_differential.hpp"

#include <algorithm>
#include <cmath>

#include "core/text_case.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "protection/distance.hpp"

namespace tarvolt::protection {
namespace {

std::string tag_text(const core::OrderedMap& ex, std::string_view key) {
    const core::Value* v = ex.find(key);
    return v == nullptr ? std::string() : core::valueText(*v);
}

// Appends k to the group of a value's text form (none counts as the empty text); a text value is looked
// up in place, so that grouping a large network copies one text per group, not per element.
template <class Groups>
void group(Groups& groups, const core::Value* value, std::size_t k) {
    if (value == nullptr || value->isNone()) {
        groups[std::string()].push_back(k);
    } else if (value->isText()) {
        const std::string& text = value->asText();
        const auto it = groups.find(std::string_view(text));
        if (it != groups.end()) {
            it->second.push_back(k);
        } else {
            groups.emplace(text, std::vector<std::size_t>{k});
        }
    } else {
        // Grouped by the same text form that tag_text uses for the lookup, so a tag stored as a
        // number is still found.
        groups[core::valueText(*value)].push_back(k);
    }
}

}  // namespace

// Each new port Id gets the next dense slot and starts as its own root; each connection then
// merges two trees. With ports 10 and 20 connected, 10 takes slot 0, 20 takes slot 1, and
// parent[1] becomes 0, so both have representative 0.
NodeMap::NodeMap(const network::Network& net) {
    std::vector<std::int32_t> parent;
    const auto slots = net.networkComponents().size();
    slot_.reserve(2 * slots);
    parent.reserve(2 * slots);
    const auto find = [&](std::int64_t id) {
        auto [it, added] = slot_.try_emplace(id, static_cast<std::int32_t>(parent.size()));
        if (added) parent.push_back(it->second);
        std::int32_t a = it->second;
        // Path halving keeps every find close to constant time.
        while (parent[static_cast<std::size_t>(a)] != a) {
            parent[static_cast<std::size_t>(a)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(a)])];
            a = parent[static_cast<std::size_t>(a)];
        }
        return a;
    };
    for (const network::Dipole& d : net.networkComponents()) {
        for (const network::Port* port : {&d.portIn(), &d.portOut()}) {
            (void)find(port->Id());
            for (const core::Value& q : port->IdConnectedPorts()) {
                // An entry that names no integer can equal no port Id, so it joins nothing that is asked for.
                const auto id = network::identifierOf(q);
                if (!id) continue;
                // Looked up again for each connection, because an earlier merge may have moved the
                // port under another root. When both roots are already the same, the assignment
                // below changes nothing.
                const std::int32_t rootPort = find(port->Id());
                const std::int32_t rootQ = find(*id);
                parent[static_cast<std::size_t>(rootQ)] = rootPort;
            }
        }
    }
    // Stores the final root of every slot, so that later lookups need one read and no parent
    // table.
    root_.resize(parent.size());
    for (std::size_t k = 0; k < parent.size(); ++k) {
        std::int32_t a = static_cast<std::int32_t>(k);
        while (parent[static_cast<std::size_t>(a)] != a) a = parent[static_cast<std::size_t>(a)];
        root_[k] = a;
    }
}

// Nothing for an Id that was neither a port of the network nor named in a port's connections.
std::optional<std::int32_t> NodeMap::representative(std::int64_t portId) const {
    const auto it = slot_.find(portId);
    if (it == slot_.end()) return std::nullopt;
    return root_[static_cast<std::size_t>(it->second)];
}

bool NodeMap::sameNode(std::int64_t a, std::int64_t b) const { return representative(a) == representative(b); }

NodeMap nodes(const network::Network& net) { return NodeMap(net); }

// Keeps a pointer to the network, which must outlive the index with its component order unchanged,
// since the groups store positions.
TransformerIndex::TransformerIndex(const network::Network& net) : net_(&net) {
    const auto elements = net.networkComponents();
    for (std::size_t k = 0; k < elements.size(); ++k) group(byTrafoName_, elements[k].extra().find("trafoName"), k);
}

// A trafoName tag takes precedence over an element name. The outcome is cached, including a name
// that matches nothing.
std::optional<TransformerIndex::Chain> TransformerIndex::chain(const std::string& name) {
    if (const auto it = resolved_.find(name); it != resolved_.end()) return it->second;
    const auto elements = net_->networkComponents();
    const auto holdsRatio = [&](std::size_t k) { return elements[k].extra().contains("tapRatio"); };
    std::optional<Chain> out;
    if (const auto tagged = byTrafoName_.find(name); tagged != byTrafoName_.end()) {
        // The tagged elements in order of Id, equal Ids in network order: the ends and the ratio element are
        // found in one pass instead of sorting.
        const std::vector<std::size_t>& list = tagged->second;
        Chain c{.first = list.front(), .last = list.front(), .ratio = list.front()};
        std::optional<std::size_t> ratio;
        for (const std::size_t k : list) {
            const std::int64_t id = elements[k].Id();
            // Strict on the low side and inclusive on the high side, so equal Ids resolve as a
            // stable sort would. For Ids 7, 3, 9 with tapRatio on 7 and 9, first is 3, last is 9
            // and ratio is 7.
            if (id < elements[c.first].Id()) c.first = k;
            if (id >= elements[c.last].Id()) c.last = k;
            if (holdsRatio(k) && (!ratio || id < elements[*ratio].Id())) ratio = k;
        }
        c.ratio = ratio.value_or(c.first);
        out = c;
    } else {
        // Built only when a tag lookup first fails, then kept for later names.
        if (!byName_) {
            byName_.emplace();
            for (std::size_t k = 0; k < elements.size(); ++k) group(*byName_, &elements[k].name(), k);
        }
        const auto named = byName_->find(name);
        if (named != byName_->end()) {
            // Unlike tagged elements, these are taken in network order, not by Id.
            const std::vector<std::size_t>& list = named->second;
            const auto ratio = std::find_if(list.begin(), list.end(), holdsRatio);
            out =
                Chain{.first = list.front(), .last = list.back(), .ratio = ratio == list.end() ? list.front() : *ratio};
        }
    }
    resolved_.emplace(name, out);
    return out;
}

// Gives nothing when the transformer is not found or its ratio element has no record.
std::optional<DiffMeasure> trafo_diff(const Device& dev, const network::Network& net,
                                      const shortcircuit::ElementRecords& per_dipole,
                                      std::optional<std::int64_t> fault_port, const NodeMap& nodes,
                                      TransformerIndex& transformers) {
    const core::OrderedMap& ex = *dev.ex;
    const auto chain = transformers.chain(tag_text(ex, "diffTrafo"));
    if (!chain) return std::nullopt;
    const auto elements = net.networkComponents();
    const network::Dipole& tr = elements[chain->ratio];
    const shortcircuit::ElementRecord* res = per_dipole.find(tr);
    if (res == nullptr) return std::nullopt;

    // Component 0 is replaced by zero, so only components 1 and 2 contribute to the phase
    // currents.
    const Phasors iph = phase({Complex{}, res->Iseq[1], res->Iseq[2]});
    const double ith = std::max(std::max(std::abs(iph[0]), std::abs(iph[1])), std::abs(iph[2]));
    const double t = std::abs(network::dipole_ratio(tr));
    double tset = f(ex, "diffTapSet", 1.0);
    // Zero stands for the default and would otherwise divide by zero below.
    if (tset == 0) tset = 1.0;
    // Relative gap between the actual ratio and the relay's tap setting: a ratio of 1.05 with a
    // setting of 1 gives 0.05.
    const double mism = std::abs(t / tset - 1.0);

    const core::Value* internalSetting = ex.find("diffInternal");
    const std::string where = core::lowerAscii(internalSetting == nullptr ? "none" : core::valueText(*internalSetting));
    if ((where == "in" || where == "out") && fault_port) {
        const network::Port& end = where == "in" ? elements[chain->first].portIn() : elements[chain->last].portOut();
        // The end's own port is in the node map when it was built from this network, so a fault
        // port unknown to it cannot match.
        if (nodes.sameNode(end.Id(), *fault_port))
            return DiffMeasure{.Idiff = ith, .Ibias = ith / 2.0, .internal = true};
    }
    // Through fault: one side is the current as the device sees it, the other is reduced by the
    // mismatch. If seen returns 1000 for 1000 A and the mismatch is 0.05, the sides are 1000 and
    // 950, so Idiff is 50 and Ibias 975.
    const double hv = dev.seen(ith);
    const double lv = ith * (1.0 - mism);
    return DiffMeasure{.Idiff = std::abs(hv - lv), .Ibias = (hv + lv) / 2.0, .internal = false};
}

}  // namespace tarvolt::protection
