#include "network/topology.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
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

// The connected-port lists as each port keeps its own, written from their definition: a.connect(b) forms
// the group a, a's list, b, b's list, and every member of the group appends, in group order, the members it
// does not list yet; a port that leaves is struck from every list and lists none.
class ListedPorts {
public:
    explicit ListedPorts(std::size_t ports) : lists_(ports) {}

    void connect(PortIndex a, PortIndex b) {
        if (a == b || listed(a, b)) return;
        std::vector<PortIndex> group{a};
        group.insert(group.end(), lists_[toSize(a)].begin(), lists_[toSize(a)].end());
        group.push_back(b);
        group.insert(group.end(), lists_[toSize(b)].begin(), lists_[toSize(b)].end());
        for (const PortIndex p : group) {
            for (const PortIndex q : group) {
                if (q != p && !listed(p, q)) lists_[toSize(p)].push_back(q);
            }
        }
    }

    void detach(PortIndex p) {
        for (const PortIndex q : lists_[toSize(p)]) std::erase(lists_[toSize(q)], p);
        lists_[toSize(p)].clear();
    }

    // The element d leaves: its two ports go, and later slots move down by two.
    void remove(DipoleIndex d) {
        detach(portInIndex(d));
        detach(portOutIndex(d));
        lists_.erase(lists_.begin() + static_cast<std::ptrdiff_t>(toSize(portInIndex(d))),
                     lists_.begin() + static_cast<std::ptrdiff_t>(toSize(portInIndex(d))) + 2);
        for (std::vector<PortIndex>& list : lists_) {
            for (PortIndex& q : list) {
                if (q > portOutIndex(d)) q = PortIndex{static_cast<std::int32_t>(q) - 2};
            }
        }
    }

    // Junctions in slot order, each filled depth first: a stack holds the start port; the port on top, when
    // not yet placed, is placed and pushes the ports of its list not yet placed, in list order.
    [[nodiscard]] std::vector<PortIndex> junctionPorts() const {
        std::vector<PortIndex> order;
        std::vector<char> placed(lists_.size(), 0);
        for (std::size_t slot = 0; slot < lists_.size(); ++slot) {
            std::vector<PortIndex> stack{PortIndex{static_cast<std::int32_t>(slot)}};
            while (!stack.empty()) {
                const PortIndex p = stack.back();
                stack.pop_back();
                if (placed[toSize(p)]) continue;
                placed[toSize(p)] = 1;
                order.push_back(p);
                for (const PortIndex q : lists_[toSize(p)]) {
                    if (!placed[toSize(q)]) stack.push_back(q);
                }
            }
        }
        return order;
    }

private:
    bool listed(PortIndex p, PortIndex q) const {
        return std::find(lists_[toSize(p)].begin(), lists_[toSize(p)].end(), q) != lists_[toSize(p)].end();
    }
    std::vector<std::vector<PortIndex>> lists_;
};

// Each port lists the others in its own order, which differs from port to port once sets of several ports
// join: the fill must follow those lists, through joins of every shape, ports that leave and rejoin, and
// elements taken out of the network.
TEST(Topology, JunctionsFillInTheOrderOfEachPortsOwnList) {
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto below = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        Network net;
        const std::size_t elements = 3 + below(12);
        for (std::size_t k = 0; k < elements; ++k) (void)addResistor(net, Value(1.0));
        ListedPorts model(2 * elements);
        const std::size_t steps = 2 * elements + below(3 * elements);
        for (std::size_t step = 0; step < steps; ++step) {
            const std::size_t ports = 2 * net.size();
            const PortIndex a{static_cast<std::int32_t>(below(ports))};
            const PortIndex b{static_cast<std::int32_t>(below(ports))};
            const std::size_t what = below(20);
            if (what == 0) {
                net.detach(a);
                model.detach(a);
            } else if (what == 1 && net.size() > 2) {
                net.removeFromNetwork(slotOwner(a));
                model.remove(slotOwner(a));
            } else {
                net.connect(a, b);
                model.connect(a, b);
            }
        }
        buildJunctions(net, net.topology());
        EXPECT_EQ(net.topology().junctionPorts, model.junctionPorts());
    }
}

// A long chain of joins, each new port joining through the port that joined last, is the costliest history
// to fill in the ports' own order: a short one is filled in that order, a long one in the set's order, and
// both place every port once, the start port first.
TEST(Topology, LongChainsOfJoinsFillEveryPortOnce) {
    for (const std::int32_t length : {40, 3000}) {
        SCOPED_TRACE(length);
        Network net;
        for (std::int32_t k = 0; k < length; ++k) (void)addResistor(net, Value(1.0));
        ListedPorts model(2 * net.size());
        for (std::int32_t k = 1; k < length; ++k) {
            net.connect(PortIndex{2 * k}, PortIndex{2 * k - 2});
            if (length < 100) model.connect(PortIndex{2 * k}, PortIndex{2 * k - 2});
        }
        buildJunctions(net, net.topology());
        const Topology& t = net.topology();
        if (length < 100) {
            EXPECT_EQ(t.junctionPorts, model.junctionPorts());
        }
        ASSERT_EQ(t.junctionOf[0], 0);
        EXPECT_EQ(t.junctionPorts[0], PortIndex{0});
        ASSERT_EQ(t.junctionSize(0), static_cast<std::size_t>(length));
        std::vector<PortIndex> members(t.junctionPorts.begin(), t.junctionPorts.begin() + length);
        std::sort(members.begin(), members.end());
        for (std::int32_t k = 0; k < length; ++k) {
            EXPECT_EQ(members[static_cast<std::size_t>(k)], PortIndex{2 * k});
            EXPECT_EQ(t.junctionOf[static_cast<std::size_t>(2 * k)], 0);
        }
    }
}

// Two branches of current sources that disagree, J1 then J2 and J3 then J4, both from the neutral N to the
// node A, beside three resistors; the ports are listed and the elements written in shuffled orders. The message
// names the first element of the first branch traced from N, so it depends on the order of N's junction,
// which follows the ports' own lists as the reader's resolution makes them.
//
//   N ──[J1 1 A]── X1 ──[J2 2 A]── A
//   N ──[J3 1 A]── X2 ──[J4 3 A]── A
//   N ────────[R1, R2, R3 1 Ω]──── A   (three resistors side by side)
TEST(Topology, ConflictingCurrentSourcesNamedInTheFillOrderOfTheNeutral) {
    struct Element {
        const char* name;
        double J;  // a resistor when 0
        std::int64_t in, out;
    };
    const Element elements[] = {{"J1", 1.0, 1, 2}, {"J2", 2.0, 3, 4}, {"J3", 1.0, 5, 6}, {"J4", 3.0, 7, 8},
                                {"R1", 0.0, 9, 10}, {"R2", 0.0, 11, 12}, {"R3", 0.0, 13, 14}};
    const std::vector<std::vector<std::int64_t>> junctions{{1, 5, 9, 11, 13}, {2, 3}, {6, 7}, {4, 8, 10, 12, 14}};
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::vector<std::size_t> order{0, 1, 2, 3, 4, 5, 6};
        std::shuffle(order.begin(), order.end(), random);
        // Each port lists each other port of its junction or not, in a shuffled order; a junction that the
        // draw leaves in pieces has its first port list all the others.
        std::map<std::int64_t, std::vector<std::int64_t>> listed;
        for (const std::vector<std::int64_t>& junction : junctions) {
            std::map<std::int64_t, std::int64_t> piece;  // identifier -> a representative of its piece
            for (const std::int64_t id : junction) piece[id] = id;
            const auto find = [&piece](std::int64_t id) {
                while (piece[id] != id) id = piece[id];
                return id;
            };
            for (const std::int64_t id : junction) {
                std::vector<std::int64_t> others;
                for (const std::int64_t other : junction) {
                    if (other != id && random() % 2 == 0) others.push_back(other);
                }
                std::shuffle(others.begin(), others.end(), random);
                for (const std::int64_t other : others) piece[find(other)] = find(id);
                listed[id] = others;
            }
            const bool whole = std::all_of(junction.begin(), junction.end(),
                                           [&](std::int64_t id) { return find(id) == find(junction.front()); });
            if (!whole) listed[junction.front()].assign(junction.begin() + 1, junction.end());
        }
        Network net;
        for (const std::size_t k : order) {
            const Element& e = elements[k];
            const DipoleIndex d = e.J != 0.0 ? addDCcurrentSource(net, Value(e.J), {}, Value(e.name))
                                             : addResistor(net, Value(1.0), {}, Value(e.name));
            net.port(portInIndex(d)).setId(Value(e.in));
            net.port(portOutIndex(d)).setId(Value(e.out));
            net.port(portInIndex(d)).setIdConnectedPortIds(listed[e.in]);
            net.port(portOutIndex(d)).setIdConnectedPortIds(listed[e.out]);
        }
        net.setNetworkNeutralPortId(9);
        net.updateConnectedPorts();
        // The same resolution on lists kept port by port: each port, in element order, joins the first port
        // that carries each identifier it lists, unless it lists it already.
        ListedPorts model(2 * net.size());
        std::map<std::int64_t, PortIndex> byId;
        for (std::size_t slot = 0; slot < 2 * net.size(); ++slot) {
            const PortIndex p{static_cast<std::int32_t>(slot)};
            byId.emplace(net.port(p).Id(), p);
        }
        for (std::size_t slot = 0; slot < 2 * net.size(); ++slot) {
            const PortIndex p{static_cast<std::int32_t>(slot)};
            for (const std::int64_t id : listed[net.port(p).Id()]) model.connect(p, byId.at(id));
        }
        // The first of J1's and J3's ports at N in the fill of N's junction names the branch.
        std::string first;
        for (const PortIndex p : model.junctionPorts()) {
            const std::int64_t id = net.port(p).Id();
            if (id == 1 || id == 5) {
                first = id == 1 ? "J1" : "J3";
                break;
            }
        }
        (void)net.potentials();
        EXPECT_EQ(net.errorMessage(), fmt::format("sources de courant différentes en série (branche {})", first));
    }
}

}  // namespace
}  // namespace tarvolt::network
