#pragma once
// The "flisr" study: the drawn network as one medium-voltage feeder with switching devices, one fault placed
// by the request, its trip, location, isolation, restoration and repair simulated with and without
// automation, optionally the annual reliability study over every section with a failure rate, and the
// outage durations, restored voltages and final switch states left on the elements.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/request_tree.hpp"

namespace tarvolt::network {
class Network;
}

namespace tarvolt::der::flisr {
class DistGrid;
}

namespace tarvolt::bridge {

class Topology;

// The fault point named by <flisr-fault> (a section by one of its element names, else a node), or by the
// port of <fault-port-Id>: a node name or an edge index of the graph, exactly one of them.
[[nodiscard]] std::pair<std::optional<std::string>, std::optional<std::int64_t>> fault_location(
    const der::flisr::DistGrid& g, const Topology& topo, const core::XmlTree& root);

// The <flisr> section. Elements are written only once the section is complete.
[[nodiscard]] std::string solve_flisr(network::Network& net, const core::XmlTree& root);

}  // namespace tarvolt::bridge
