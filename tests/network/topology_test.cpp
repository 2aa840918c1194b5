#include "network/topology.hpp"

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

}  // namespace
}  // namespace tarvolt::network
