#include "network/topology.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/networks.hpp"

namespace tarvolt::network {
namespace {

using core::Value;
using testing::Wiring;

std::optional<int> nodeOf(const Network& net, PortIndex p) { return net.port(p).numNode(); }

TEST(Topology, ThreeBusNodesAndBranches) {
    testing::ThreeBus c = testing::threeBus();
    Network& net = *c.net;
    const std::vector<PortIndex>& nodes = net.findNodes();
    ASSERT_EQ(net.numNodes(), 3);
    // N is node 0, A node 1, B node 2; each node's first port is the first its junction was found by.
    EXPECT_EQ(nodes, (std::vector<PortIndex>{portOutIndex(c.slack), portInIndex(c.slack), portOutIndex(c.line)}));
    const BranchList& b = net.findBranches();
    ASSERT_EQ(b.size(), 3U);
    struct Expected {
        DipoleIndex element;
        int sense, in, out;
    };
    const Expected expected[] = {{c.slack, -1, 0, 1}, {c.load, -1, 0, 2}, {c.line, 1, 1, 2}};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(b[k].dipoles().size(), 1U);
        EXPECT_EQ(b[k].dipoles()[0], expected[k].element);
        EXPECT_EQ(b[k].senses()[0], expected[k].sense);
        EXPECT_EQ(b[k].nodeIn(), expected[k].in);
        EXPECT_EQ(b[k].nodeOut(), expected[k].out);
        EXPECT_EQ(b[k].branchNumber(), static_cast<int>(k));
    }
    EXPECT_EQ(net.findBranchesBetweenNodes(portInIndex(c.slack), portOutIndex(c.line)), std::vector<int>{2});
    EXPECT_EQ(net.findBranchesBetweenNodes(portOutIndex(c.line), portInIndex(c.slack)), std::vector<int>{2});
    EXPECT_EQ(net.findBranchesBetweenNodes(portOutIndex(c.slack), portInIndex(c.slack)), std::vector<int>{0});
    EXPECT_TRUE(net.warnings().empty());
    // A second numbering gives the same result.
    net.findNodes();
    EXPECT_EQ(nodeOf(net, portOutIndex(c.line)), 2);
}

TEST(Topology, MissingNeutralWarnsAtEveryNumberingAndFallsBackOnBusCount) {
    testing::ThreeBus c = testing::threeBus();
    Network& net = *c.net;
    net.setNetworkNeutralPortId(999);
    net.findNodes();
    net.findNodes();
    EXPECT_EQ(net.warnings(), (std::vector<std::string>{"port neutre 999 introuvable", "port neutre 999 introuvable"}));
    // N holds two bus ports, the most of any junction: still node 0.
    EXPECT_EQ(nodeOf(net, portOutIndex(c.slack)), 0);
    EXPECT_EQ(nodeOf(net, portInIndex(c.slack)), 1);

    // Without the load no junction has two bus ports: node 0 is the first node met, A.
    Network single;
    Wiring w(single);
    const DipoleIndex slack = w.place(addSlackBus(single, Value(10.0)), "A", "N");
    w.place(addImpedance(single, Value(Value::List{Value(0.1), Value(0.5)})), "A", "B");
    single.findNodes();
    EXPECT_EQ(nodeOf(single, portInIndex(slack)), 0);
    EXPECT_EQ(nodeOf(single, portOutIndex(slack)), 1);  // a bus port makes N a node
}

TEST(Topology, ChainsThatNoNodeReaches) {
    {
        SCOPED_TRACE("a lone resistor is isolated");
        Network net;
        const DipoleIndex r = addResistor(net, Value(1.0));
        net.findNodes();
        EXPECT_EQ(net.numNodes(), 0);
        EXPECT_EQ(net.isolatedDipoles(), std::vector<DipoleIndex>{r});
        EXPECT_FALSE(nodeOf(net, portInIndex(r)).has_value());
        EXPECT_TRUE(net.findBranches().empty());
        // The same resistor with its portIn as the neutral: a one-port node 0, not isolated.
        net.port(portInIndex(r)).setId(Value(7));
        net.setNetworkNeutralPortId(7);
        net.findNodes();
        EXPECT_EQ(net.numNodes(), 1);
        EXPECT_TRUE(net.isolatedDipoles().empty());
        EXPECT_EQ(nodeOf(net, portInIndex(r)), 0);
        EXPECT_FALSE(nodeOf(net, portOutIndex(r)).has_value());
    }
    {
        SCOPED_TRACE("two resistors in series with free ends");
        Network net;
        Wiring w(net);
        const DipoleIndex r1 = w.place(addResistor(net, Value(1.0)), "", "M");
        const DipoleIndex r2 = w.place(addResistor(net, Value(2.0)), "M", "");
        net.findNodes();
        EXPECT_EQ(net.numNodes(), 1);
        EXPECT_EQ(nodeOf(net, portOutIndex(r1)), 0);
        EXPECT_FALSE(nodeOf(net, portInIndex(r1)).has_value());
        const BranchList& b = net.findBranches();
        ASSERT_EQ(b.size(), 2U);
        EXPECT_EQ(b[0].dipoles()[0], r1);
        EXPECT_EQ(b[0].senses()[0], -1);
        EXPECT_EQ(b[1].dipoles()[0], r2);
        EXPECT_EQ(b[1].senses()[0], 1);
        EXPECT_FALSE(b[0].portOut().has_value());
        EXPECT_FALSE(b[1].nodeOut().has_value());
    }
    {
        SCOPED_TRACE("a ring of three resistors");
        Network net;
        Wiring w(net);
        const DipoleIndex r1 = w.place(addResistor(net, Value(1.0)), "X", "Y");
        const DipoleIndex r2 = w.place(addResistor(net, Value(1.0)), "Y", "Z");
        const DipoleIndex r3 = w.place(addResistor(net, Value(1.0)), "Z", "X");
        net.findNodes();
        EXPECT_EQ(net.numNodes(), 1);
        EXPECT_EQ(nodeOf(net, portInIndex(r1)), 0);
        EXPECT_FALSE(nodeOf(net, portOutIndex(r1)).has_value());
        const BranchList& b = net.findBranches();
        ASSERT_EQ(b.size(), 1U);
        EXPECT_EQ(std::vector<DipoleIndex>(b[0].dipoles().begin(), b[0].dipoles().end()),
                  (std::vector<DipoleIndex>{r1, r2, r3}));
        EXPECT_EQ(std::vector<int>(b[0].senses().begin(), b[0].senses().end()), (std::vector<int>{1, 1, 1}));
        EXPECT_EQ(b[0].portOut(), portOutIndex(r3));
        EXPECT_TRUE(b[0].isSelfLoop());
    }
    {
        SCOPED_TRACE("a resistor joined only to itself");
        Network net;
        Wiring w(net);
        const DipoleIndex r = w.place(addResistor(net, Value(1.0)), "X", "X");
        net.findNodes();
        EXPECT_EQ(net.numNodes(), 1);
        const BranchList& b = net.findBranches();
        ASSERT_EQ(b.size(), 1U);
        EXPECT_EQ(b[0].dipoles()[0], r);
        EXPECT_TRUE(b[0].isSelfLoop());
    }
}

// Two separate rings after one node: each unreached ring gets its own node, found in element order, and
// every element lies in exactly one branch.
TEST(Topology, EveryElementInExactlyOneBranch) {
    Network net;
    Wiring w(net);
    w.place(addSlackBus(net, Value(10.0)), "A", "N");
    w.place(addResistor(net, Value(1.0)), "A", "B");
    w.place(addResistor(net, Value(1.0)), "B", "C");
    w.place(addResistor(net, Value(1.0)), "C", "N");
    w.place(addResistor(net, Value(1.0)), "P", "Q");
    w.place(addResistor(net, Value(1.0)), "Q", "P");
    w.place(addResistor(net, Value(1.0)), "S", "T");
    w.place(addResistor(net, Value(1.0)), "T", "U");
    w.place(addResistor(net, Value(1.0)), "U", "S");
    w.place(addResistor(net, Value(1.0)), "", "");
    w.neutralAt("N");
    net.findNodes();
    EXPECT_EQ(net.numNodes(), 4);  // N, A, P, S
    const BranchList& b = net.findBranches();
    std::vector<int> seen(net.size(), 0);
    for (const Branch& branch : b) {
        for (const DipoleIndex d : branch.dipoles()) ++seen[toSize(d)];
    }
    for (const DipoleIndex d : net.isolatedDipoles()) ++seen[toSize(d)];
    for (std::size_t d = 0; d < net.size(); ++d) {
        SCOPED_TRACE(d);
        EXPECT_EQ(seen[d], 1);
    }
    EXPECT_EQ(net.isolatedDipoles(), std::vector<DipoleIndex>{DipoleIndex{9}});
}

// Parallel branches are numbered by their start ports in the lower node's junction.
TEST(Topology, ParallelBranchesAreSeparate) {
    Network net;
    Wiring w(net);
    const DipoleIndex slack = w.place(addSlackBus(net, Value(10.0)), "A", "N");
    const DipoleIndex z1 = w.place(addImpedance(net, Value(Value::List{Value(1.0), Value(1.0)})), "A", "B");
    const DipoleIndex z2 = w.place(addImpedance(net, Value(Value::List{Value(2.0), Value(1.0)})), "A", "B");
    w.place(addPQbus(net, Value(1.0), Value(0.0)), "B", "N");
    w.neutralAt("N");
    net.findNodes();
    const BranchList& b = net.findBranches();
    ASSERT_EQ(b.size(), 4U);
    (void)slack;
    // A's junction: the slack's portIn, then the others from the last joined: z2, then z1.
    EXPECT_EQ(b[2].dipoles()[0], z2);
    EXPECT_EQ(b[3].dipoles()[0], z1);
    EXPECT_EQ(net.findBranchesBetweenNodes(portInIndex(z1), portOutIndex(z1)), (std::vector<int>{2, 3}));
}


// The junction tables and node numbers against their definitions, on junctions of one to five ports, a
// junction that a detach reshaped, and a ring no node reaches: every junction is its start port followed by
// a flood fill that takes the last unvisited connected port first, junctions in slot order, and nodes
// numbered as the slot scan first meets them after node 0.
TEST(Topology, JunctionTablesFollowTheFloodFill) {
    Network net;
    Wiring w(net);
    w.place(addSlackBus(net, Value(10.0)), "A", "N");
    for (const char* far : {"B", "B", "C", "C", "C", "D", "D", "D", "D"}) w.place(addResistor(net, Value(1.0)), "A", far);
    w.place(addPQbus(net, Value(1.0), Value(0.0)), "D", "N");
    w.place(addResistor(net, Value(1.0)), "R", "S");
    w.place(addResistor(net, Value(1.0)), "S", "R");
    w.place(addResistor(net, Value(1.0)), "E", "");
    w.neutralAt("N");
    net.detach(portOutIndex(DipoleIndex{7}));  // one of D's ports leaves its set
    net.findNodes();
    const Topology& t = net.topology();

    const std::size_t ports = 2 * net.size();
    std::vector<PortIndex> expected;
    std::vector<std::int32_t> starts{0};
    std::vector<int> junctionOf(ports, -1);
    for (std::size_t slot = 0; slot < ports; ++slot) {
        if (junctionOf[slot] >= 0) continue;
        std::vector<PortIndex> stack{PortIndex{static_cast<std::int32_t>(slot)}};
        while (!stack.empty()) {
            const PortIndex p = stack.back();
            stack.pop_back();
            if (junctionOf[toSize(p)] >= 0) continue;
            junctionOf[toSize(p)] = static_cast<int>(starts.size() - 1);
            expected.push_back(p);
            for (const PortIndex q : net.connectedPorts(p)) {
                if (junctionOf[toSize(q)] < 0) stack.push_back(q);
            }
        }
        starts.push_back(static_cast<std::int32_t>(expected.size()));
    }
    EXPECT_EQ(t.junctionPorts, expected);
    EXPECT_EQ(t.junctionStart, starts);
    EXPECT_EQ(std::vector<int>(t.junctionOf.begin(), t.junctionOf.end()), junctionOf);

    // Node numbers: node 0 holds the neutral, the others follow their first port in slot order.
    std::vector<int> firstMet;
    for (std::size_t slot = 0; slot < ports; ++slot) {
        const std::optional<int> node = nodeOf(net, PortIndex{static_cast<std::int32_t>(slot)});
        if (!node) continue;
        SCOPED_TRACE(slot);
        EXPECT_EQ(net.nodes()[static_cast<std::size_t>(*node)],
                  t.junctionPorts[static_cast<std::size_t>(t.junctionStart[t.junctionOf[slot]])]);
        if (*node != 0 && std::find(firstMet.begin(), firstMet.end(), *node) == firstMet.end()) {
            firstMet.push_back(*node);
        }
    }
    std::vector<int> ascending(firstMet.size());
    for (std::size_t k = 0; k < ascending.size(); ++k) ascending[k] = static_cast<int>(k) + 1;
    EXPECT_EQ(firstMet, ascending);
    EXPECT_EQ(net.numNodes(), static_cast<int>(firstMet.size()) + 1);
}

}  // namespace
}  // namespace tarvolt::network
