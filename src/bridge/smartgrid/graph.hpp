#pragma once
// bridge/smartgrid/: the smart-grid studies on the server network: this switching graph, FLISR, IVVC, the
// virtual power plant, demand-response events, OpenADR. Uses what bridge/ may, the door, and economics/ (the
// plant is an economic dispatch).
//
// The server network as the switching graph of the fault location, isolation and restoration studies.
//
// Each chain of series elements is walked from its start node: the elements between two switches form one
// section edge (impedances and failure rates summed, the smallest ampacity kept), every switch gets an edge
// of its own, and virtual nodes "~1", "~2" ... join them. Sections directly between the same two network
// nodes are then merged in parallel. The graph has one voltage level, the network's nominal voltage.

#include <string>
#include <utility>

#include "bridge/topology.hpp"
#include "core/request_tree.hpp"
#include "core/value.hpp"
#include "der/flisr/switching_graph.hpp"

namespace tarvolt::network {
class Dipole;
class Network;
}  // namespace tarvolt::network

namespace tarvolt::bridge {

// The name under which a switch element's edge and switch appear in the graph: its name, else "S" and its Id.
[[nodiscard]] std::string graph_switch_name(const network::Dipole& d);

struct SmartGrid {
    Topology topo;
    der::flisr::DistGrid g;
};

// The topology and the switching graph of the network. Appends at most one warning to the network (customer
// counts estimated) and changes no element. BridgeError for the topology's refusals, a chain whose walk does
// not end at its end node, a node named like the virtual source, parallel sections whose admittances
// cancel, and a setting outside its domain (a negative rate, length, current limit or customer count; an infinite
// current limit is no limit); ValueError for a setting that is not a number.
[[nodiscard]] SmartGrid build_grid(network::Network& net, const core::XmlTree& root);

}  // namespace tarvolt::bridge
