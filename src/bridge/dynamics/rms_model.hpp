#pragma once
// The server network as an RMS phasor model: one bus per non-neutral node, one line per series group (per
// branch in a group of which a line trip names one branch), the shunts and constant-power loads in per unit of
// the study base, and one dynamic device per generating, compensating or motor element, with the simulator
// over them. Devices carry state, so every simulation builds its own model.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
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
    // Series group → the lines of its branches in branch order when they are kept apart, because a line trip
    // names one of them; empty for a group folded into its one line. The first is line_of's; the others follow
    // the lines of every group, so that those keep their indices.
    std::vector<std::vector<int>> branch_lines;
    std::vector<int> ix;        // topology node → RMS bus (node − 1); entry 0, the neutral, is −1
    double sb = 0.0;            // MVA, power base of the study
    std::unique_ptr<der::dynamics::RMSSimulator> sim;   // owns the per-unit network and the devices

    [[nodiscard]] der::dynamics::RNetwork& rn() const { return sim->net; }
    // The device of an element, or none.
    [[nodiscard]] std::optional<std::size_t> device_of(network::DipoleIndex d) const;
};

// The `line` fields of a study's events: a line trip may name one branch of parallel ones, while a coupling
// point (island, reconnect, line_close) is the whole series group it names.
struct EventLines {
    std::vector<std::string> tripped;
    std::vector<std::string> coupling;
};

// Builds the model of `net` with the study base <dyn-sbase> of `root` (default the network's Sbase). Parallel
// branches fold into one line, except in a group where one of them is named exactly by a tripped line and that
// is no coupling point (the first group a coupling name designates): each of its branches is then a line of its
// own. BridgeError with the French texts of the refusals; value errors of unreadable settings pass through.
[[nodiscard]] RmsModel build_rms(network::Network& net, const core::XmlTree& root, const EventLines& lines = {});

// The "+"-separated parts of a series name: one per branch of its group.
[[nodiscard]] std::vector<std::string> series_parts(const std::string& series_name);

}  // namespace tarvolt::bridge
