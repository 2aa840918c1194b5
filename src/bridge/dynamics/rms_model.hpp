#pragma once
// The server network as an RMS phasor model: one bus per non-neutral node, one line per series group (per
// circuit in a group of which an event acts on some circuits and not on all), the shunts and constant-power
// loads in per unit of the study base, and one dynamic device per generating, compensating or motor element,
// with the simulator over them. Devices carry state, so every simulation builds its own model.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/topology.hpp"
#include "der/dynamics/rnetwork.hpp"
#include "der/dynamics/simulator.hpp"
#include "network/port.hpp"

namespace tarvolt::core {
class XmlTree;
}
namespace tarvolt::network {
class Network;
}

namespace tarvolt::bridge {

struct RmsModel {   // move-only through its simulator
    Topology topo;
    // Element → position of its device in sim->devices(), in device order; only elements with a device.
    std::vector<std::pair<network::DipoleIndex, std::size_t>> by_dipole;
    std::vector<int> line_of;   // series group (topology order) → index of its line (its first branch's, if apart)
    // Series group → the lines of its circuits in branch order when they are kept apart, because an event acts
    // on some of them; empty for a group folded into its one line. The first is line_of's; the others follow the
    // lines of every group, so that those keep their indices.
    std::vector<std::vector<int>> branch_lines;
    std::vector<int> ix;        // topology node → RMS bus (node − 1); entry 0, the neutral, is −1
    double sb = 0.0;            // MVA, power base of the study
    std::unique_ptr<der::dynamics::RMSSimulator> sim;   // owns the per-unit network and the devices

    [[nodiscard]] der::dynamics::RNetwork& rn() const { return sim->net; }
    // The device of an element, or none.
    [[nodiscard]] std::optional<std::size_t> device_of(network::DipoleIndex d) const;
};

// How an event's `line` designates a series group and, within it, its circuits (the parallel branches of the
// group, each one or more elements in series, named by its elements' names joined by "+"; the group's series name
// joins its circuits' names by "+"). The group is the first, in the topology's order, whose series name is `line`
// or has it as a "+"-part; for a coupling point (island, reconnect, line_close) also one with a part that starts
// with `line` followed by " - ". Within the group, the whole name designates every circuit and any other name the
// circuits that carry it by the same rule.
class SeriesNames {
public:
    enum class Rule { Line, CouplingPoint };

    explicit SeriesNames(const Topology& topo);
    [[nodiscard]] std::optional<std::size_t> group(std::string_view line, Rule rule) const;
    // Positions in the group's branch list, ascending; never empty for a group that `group` found by this name.
    [[nodiscard]] std::vector<std::size_t> circuits(std::size_t group, std::string_view line, Rule rule) const;
    [[nodiscard]] const std::string& circuit_name(std::size_t group, std::size_t circuit) const {
        return circuits_.at(group).at(circuit);
    }

private:
    std::vector<std::string> series_;                 // group → series name
    std::vector<std::vector<std::string>> circuits_;  // group → its circuits' names, in branch order
    std::unordered_map<std::string, std::size_t> first_;  // whole names and "+"-parts → first group
};

// The `line` fields of a study's events that act on the circuits they name, by the rule that finds their group:
// those of the line trips, and those of the closings and reconnections (coupling points). An island is left out:
// it opens its whole group, for an island needs every parallel circuit of its coupling point open.
struct EventLines {
    std::vector<std::string> tripped;
    std::vector<std::string> coupling;
};

// Builds the model of `net` with the study base <dyn-sbase> of `root` (default the network's Sbase). Parallel
// circuits fold into one line, except in a group where the name of one of `lines` designates some circuits and
// not all: each of its circuits is then a line of its own. BridgeError with the French texts of the refusals;
// value errors of unreadable settings pass through.
[[nodiscard]] RmsModel build_rms(network::Network& net, const core::XmlTree& root, const EventLines& lines = {});

}  // namespace tarvolt::bridge
