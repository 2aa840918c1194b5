#pragma once
// Junctions, node numbering and branch tracing: how the ports' connection sets become numbered nodes and
// the series chains between them.
//
// A junction is a set of ports that touch. Because every connection set lists all of its members to each
// of them, a junction is exactly one connection set; its port order is the order of the depth-first flood
// fill from its first port (that port, then the set's other members from the last to the first), and
// junction indices follow the order in which the element scan (portIn before portOut) first meets them.
//
// A junction is a node when it holds three or more ports, the neutral port, or a port of a bus element, or
// when it is the first two-port junction of an element that no node reaches. Node 0 is the neutral
// junction: the one holding the neutral port, else the first junction with the most bus ports (at least 2),
// else the first node met in element order. Other nodes are numbered in the order the element scan meets
// them.
//
// Everything here costs O(ports): the junctions are read off the connection sets, every element is walked
// once per tracing, and the search for elements no node reaches keeps its visited marks from one new node
// to the next (marks only ever grow when a node is added, so the outcome equals a fresh search per node).
#include <cstdint>
#include <optional>
#include <vector>

#include "network/branch.hpp"
#include "network/port.hpp"

namespace tarvolt::network {

class Network;

// The junction tables of the last node numbering.
struct Topology {
    std::vector<PortIndex> junctionPorts;     // the ports of every junction, junction after junction
    std::vector<std::int32_t> junctionStart;  // junction j: junctionPorts[junctionStart[j], junctionStart[j+1])
    std::vector<std::int32_t> junctionOf;     // port slot -> junction index
    std::vector<char> isNodeJ;                // junction index -> node flag
    std::vector<std::int32_t> nodeJunction;   // node number -> junction index
    std::vector<DipoleIndex> isolatedDipoles;  // elements on no branch, in the order they were set aside
    std::optional<std::int64_t> missingNeutral;  // the neutral identifier that named no port, warned about

    [[nodiscard]] std::size_t junctionCount() const { return junctionStart.empty() ? 0 : junctionStart.size() - 1; }
    [[nodiscard]] std::size_t junctionSize(std::int32_t j) const {
        return static_cast<std::size_t>(junctionStart[j + 1] - junctionStart[j]);
    }
};

// Groups the ports into junctions (junctionPorts, junctionStart, junctionOf); no other table is touched.
void buildJunctions(const Network& network, Topology& topology);

// Numbers the nodes: every port's numNode, the network's node count and node list, the junction tables,
// and an empty branch list; warns "port neutre %s introuvable" when the neutral identifier names no port.
// Returns the node list (the first port of each node's junction).
const std::vector<PortIndex>& findNodes(Network& network);

// Walks one series chain from startPort (a port of a node junction whose element is not yet visited) to the
// next node junction or a free end, marking the elements it passes in `visited` (by element index). The
// branch has its owner, portIn, elements with senses and portOut; its node numbers are left unset.
[[nodiscard]] Branch walkBranch(Network& network, const Topology& topology, PortIndex startPort,
                                const std::vector<char>& isNodeJ, std::vector<char>& visited);

// Traces every branch from the tables of the last findNodes: nodes in number order, ports in junction order.
BranchList& findBranches(Network& network);

// findNodes then findBranches: the node numbers, junction tables and branches that an admittance build
// starts from, without the matrices.
void numberNetwork(Network& network);

// What numberNetwork does on a network left unchanged since its last numbering: that numbering would come
// out as it is, table for table, so only its warning is given again.
void keepNumbering(Network& network);

// True when assembling the matrices from the current numbering can neither throw nor warn: no mutual
// coupling to resolve, a real frequency (every impedance forms), no phase-shift setting (the only ratio
// setting that can be refused) and a non-zero Sbase (the per-unit scale). A caller that numbers first may
// then assemble later, or never, with nothing observable moved.
[[nodiscard]] bool assemblyIsSilent(const Network& network);

// The branches, in list order, whose two end nodes are the node numbers of the two ports (as a set).
[[nodiscard]] std::vector<int> findBranchesBetweenNodes(const Network& network, PortIndex node1, PortIndex node2);

}  // namespace tarvolt::network
