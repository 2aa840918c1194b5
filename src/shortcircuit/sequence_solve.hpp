#pragma once
// One sequence network solved for 1 A injected at the fault point.
//
// The injection (an ACcurrentSource "injection", ports -1 → -2) drives 1 A from the neutral into the fault
// node; the fault element "defaut" (an open resistor, ports -3, -4) hangs on the fault port. The potential
// of the fault port is then the impedance seen from the fault, and every element's current and voltage is
// its share per ampere of fault current. When the fault point has no closed, source-free path to the
// neutral, the injection would feed a floating island, which the nodal solution refuses as singular: the
// injection is then set to 0 A, the network solved again, and the impedance is infinite.
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/mutual.hpp"
#include "shortcircuit/sc_result.hpp"
#include "shortcircuit/sequence_network.hpp"

namespace tarvolt::network {
class Network;
}

namespace tarvolt::shortcircuit {

// A fresh network built from the request at each call, nodes numbered; the caller may edit it.
using NetworkFactory = std::function<std::unique_ptr<network::Network>()>;

// Results by element position in the network as built (every network from one factory holds the same
// elements in the same order).
struct SequenceSolution {
    std::complex<double> Z;                                             // ohm; INF + 0j without a path
    std::vector<std::pair<std::complex<double>, std::complex<double>>> unit;  // (I, U) per ampere
    std::vector<std::pair<bool, bool>> at_neutral;  // (portIn on node 0, portOut on node 0)
    std::vector<std::int64_t> ids;                  // element Ids
};

// For every node number, whether closed branches without current source join it to node 0. When
// `joined` is given, that node counts as joined to node 0 as well.
[[nodiscard]] std::vector<char> nodes_reaching_reference(const network::Network& net,
                                                         std::optional<int> joined = std::nullopt);
[[nodiscard]] bool connected_to_reference(const network::Network& net, int node);

// Potentials of every port slot after a solution: node ports from the nodal solution, ports inside a
// series chain from the node potential at its start and the element voltages along it.
[[nodiscard]] std::vector<std::complex<double>> port_potentials(const network::Network& net);

// Reads the network as the factory built it, before any sequence edit (so that one build serves a reader
// that needs the plain network too).
using AsBuilt = std::function<void(const network::Network&)>;

// `ports` (may be null) receives port Id → potential for both ports of every request element when the
// impedance is finite; `as_built` (may be empty) sees the fresh network first.
[[nodiscard]] SequenceSolution solve_sequence(const NetworkFactory& build, const SequenceSettings& settings, int seq,
                                              std::int64_t neutral_id, std::int64_t fault_id, double f,
                                              const network::WarningSink& warn, std::vector<std::string>* missing0,
                                              PortPotentials* ports, const AsBuilt& as_built = {});

}  // namespace tarvolt::shortcircuit
