#pragma once
// The server network as an RMS phasor model: one bus per non-neutral node, one line per series group, the
// shunts and constant-power loads in per unit of the study base, and one dynamic device per generating,
// compensating or motor element, with the simulator over them. Devices carry state, so every simulation
// builds its own model.

#include <cstddef>
#include <memory>
#include <optional>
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
    std::vector<int> line_of;   // series group (topology order) → index of its line in rn().lines
    std::vector<int> ix;        // topology node → RMS bus (node − 1); entry 0, the neutral, is −1
    double sb = 0.0;            // MVA, power base of the study
    std::unique_ptr<der::dynamics::RMSSimulator> sim;   // owns the per-unit network and the devices

    [[nodiscard]] der::dynamics::RNetwork& rn() const { return sim->net; }
    // The device of an element, or none.
    [[nodiscard]] std::optional<std::size_t> device_of(network::DipoleIndex d) const;
};

// Builds the model of `net` with the study base <dyn-sbase> of `root` (default the network's Sbase).
// BridgeError with the French texts of the refusals; value errors of unreadable settings pass through.
[[nodiscard]] RmsModel build_rms(network::Network& net, const core::XmlTree& root);

}  // namespace tarvolt::bridge
