#include "network/topology.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::network {
namespace {

std::size_t elementOf(PortIndex p) { return toSize(slotOwner(p)); }

// Network::port, visible to the compiler here: the tracing reads and numbers every port of the network,
// twice per load flow.
Port& portAt(Network& network, PortIndex p) {
    Dipole& d = network.dipole(slotOwner(p));
    return isPortInSlot(p) ? d.portIn() : d.portOut();
}

// The slots of one element differ in their lowest bit only.
PortIndex otherPort(PortIndex p) { return PortIndex{static_cast<std::int32_t>(p) ^ 1}; }

// Follows the chain that enters its first element at startPort, through junctions that are not nodes,
// marking every element visited and handing it to step with its entry port. Returns the exit port when
// the chain ends on a node, none at a free end or where it closes on an element already visited.
template <typename Step>
std::optional<PortIndex> followChain(const Topology& topology, PortIndex startPort, const std::vector<char>& isNodeJ,
                                     std::vector<char>& visited, Step step) {
    PortIndex entry = startPort;
    for (;;) {
        visited[elementOf(entry)] = 1;
        step(entry);
        const PortIndex exit = otherPort(entry);
        const std::int32_t j = topology.junctionOf[toSize(exit)];
        if (isNodeJ[j]) return exit;
        // A junction that is not a node holds at most one port besides the exit port.
        std::optional<PortIndex> next;
        for (std::int32_t k = topology.junctionStart[j]; k < topology.junctionStart[j + 1]; ++k) {
            if (topology.junctionPorts[k] != exit) next = topology.junctionPorts[k];
        }
        if (!next || visited[elementOf(*next)]) return std::nullopt;
        entry = *next;
    }
}

void warnMissingNeutral(Network& network, std::int64_t neutralId) {
    network.addWarning(fmt::format("port neutre {} introuvable", neutralId));
}

// Walks from every port of junction j whose element is not yet visited. Only the marks are wanted here,
// so the chains are followed without building their branches.
void reachFrom(const Topology& topology, std::int32_t j, std::vector<char>& visited) {
    for (std::int32_t k = topology.junctionStart[j]; k < topology.junctionStart[j + 1]; ++k) {
        const PortIndex p = topology.junctionPorts[k];
        if (!visited[elementOf(p)]) (void)followChain(topology, p, topology.isNodeJ, visited, [](PortIndex) {});
    }
}

}  // namespace

namespace {

// The depth-first fill of a junction whose ports list one another in different orders. From a port it
// pushes the port's connected ports in its own list's order and takes the last pushed first, so the port
// placed after c is the last port of c's list not yet placed. c's list is read from the join tree (see
// port.hpp): it ends with the set that c's set last joined, that set in the order its joining port lists
// it, and so on down the joins that made c's set. Where a join's two sides both hold ports still to place,
// the fill goes back and forth between them, each time to the last port left in the side's order; once one
// side is done it goes on inside the other. The tables are indexed by tree node and reused from junction to
// junction.
class JunctionFill {
public:
    explicit JunctionFill(const ConnectionSets& sets) : sets_(sets), tree_(sets.joinTree()) {}

    // Places every member of start's set after start, which is placed already; place(p) places p. False,
    // part way, when the fill takes more steps than its budget (see buildJunctions).
    template <typename Place>
    [[nodiscard]] bool run(PortIndex start, Place place) {
        const std::size_t nodes = number(sets_.joinRoot(start));
        steps_ = 0;
        budget_ = STEPS_PER_NODE * nodes;
        const auto placeAt = [&](std::int32_t port) {
            const PortIndex p{port};
            remove(lo_[toSize(sets_.leafOf(p))]);
            place(p);
        };
        remove(lo_[toSize(sets_.leafOf(start))]);
        std::int32_t node = sets_.joinRoot(start);
        std::int32_t current = sets_.leafOf(start);
        while (!tree_[toSize(node)].isLeaf() && open(node)) {
            if (++steps_ > budget_) return false;
            const ConnectionSets::JoinNode& join = tree_[toSize(node)];
            const bool inFirst = contains(join.first, current);
            const std::int32_t own = inFirst ? join.first : join.second;
            const std::int32_t other = inFirst ? join.second : join.first;
            if (!open(other)) {
                node = own;
                continue;
            }
            ownSide_.assign(1, {own, inFirst ? join.firstJoiner : join.secondJoiner});
            otherSide_.assign(1, {other, inFirst ? join.secondJoiner : join.firstJoiner});
            bool onOwnSide = true;
            for (;;) {
                const std::int32_t next = lastOpen(onOwnSide ? otherSide_ : ownSide_);
                if (steps_ > budget_) return false;
                if (next < 0) break;
                placeAt(tree_[toSize(next)].second);
                current = next;
                onOwnSide = !onOwnSide;
            }
            node = onOwnSide ? own : other;
        }
        return true;
    }

private:
    struct Pending {
        std::int32_t node;    // a subtree, read in the order that
        std::int32_t joiner;  // this leaf's port lists it (the port first, then its list)
    };

    static std::size_t toSize(std::int32_t k) { return static_cast<std::size_t>(k); }

    // Numbers the leaves in tree order, so that every subtree covers the positions [lo_, hi_), and removes
    // the dead leaves from the start. Returns the number of nodes of the tree.
    std::size_t number(std::int32_t root) {
        const std::size_t nodes = tree_.size();
        if (lo_.size() < nodes) {
            lo_.resize(nodes);
            hi_.resize(nodes);
        }
        // nextOpen_[k]: a position at or after k that may still be open, up to the end marker `leaves`; a
        // dead leaf's position is open no more from the start.
        nextOpen_.clear();
        std::int32_t leaves = 0;
        walk_.assign(1, {root, 0});
        while (!walk_.empty()) {
            auto& [node, stage] = walk_.back();
            const ConnectionSets::JoinNode& n = tree_[toSize(node)];
            if (n.isLeaf()) {
                const std::int32_t position = leaves++;
                lo_[toSize(node)] = position;
                hi_[toSize(node)] = leaves;
                nextOpen_.push_back(sets_.isLiveLeaf(node) ? position : position + 1);
                walk_.pop_back();
                continue;
            }
            if (stage == 0) {
                lo_[toSize(node)] = leaves;
                stage = 1;
                walk_.push_back({n.first, 0});
            } else if (stage == 1) {
                stage = 2;
                walk_.push_back({n.second, 0});
            } else {
                hi_[toSize(node)] = leaves;
                walk_.pop_back();
            }
        }
        nextOpen_.push_back(leaves);
        return 2 * toSize(leaves) - 1;
    }

    void remove(std::int32_t position) { nextOpen_[toSize(position)] = position + 1; }

    // The first open position at or after k, shortening the chains on the way.
    std::int32_t firstOpen(std::int32_t k) {
        std::int32_t root = k;
        while (nextOpen_[toSize(root)] != root) root = nextOpen_[toSize(root)];
        while (nextOpen_[toSize(k)] != root) {
            const std::int32_t next = nextOpen_[toSize(k)];
            nextOpen_[toSize(k)] = root;
            k = next;
        }
        return root;
    }

    bool open(std::int32_t node) { return firstOpen(lo_[toSize(node)]) < hi_[toSize(node)]; }

    bool contains(std::int32_t node, std::int32_t leaf) const {
        return lo_[toSize(leaf)] >= lo_[toSize(node)] && lo_[toSize(leaf)] < hi_[toSize(node)];
    }

    // The last open leaf in the order of the pending subtrees, the last pushed read first; -1 when none is
    // left. A subtree read from its joiner is the joiner's side of its last join read from the joiner, then
    // the other side read from that side's joiner: the other side comes last.
    std::int32_t lastOpen(std::vector<Pending>& pending) {
        while (!pending.empty() && ++steps_ <= budget_) {
            const Pending top = pending.back();
            pending.pop_back();
            if (!open(top.node)) continue;
            const ConnectionSets::JoinNode& n = tree_[toSize(top.node)];
            if (n.isLeaf()) return top.node;
            const bool inFirst = contains(n.first, top.joiner);
            pending.push_back({inFirst ? n.first : n.second, top.joiner});
            pending.push_back({inFirst ? n.second : n.first, inFirst ? n.secondJoiner : n.firstJoiner});
        }
        return -1;
    }

    struct Walk {
        std::int32_t node;
        int stage;
    };

    // The fill's steps for a tree of n nodes. Most join histories take a few steps per node; a long chain
    // of joins each through the port that joined last would take steps growing with the square of its
    // length, which the budget stops.
    static constexpr std::size_t STEPS_PER_NODE = 16;

    const ConnectionSets& sets_;
    std::span<const ConnectionSets::JoinNode> tree_;
    std::size_t steps_ = 0;
    std::size_t budget_ = 0;
    std::vector<std::int32_t> lo_;
    std::vector<std::int32_t> hi_;
    std::vector<std::int32_t> nextOpen_;
    std::vector<Walk> walk_;
    std::vector<Pending> ownSide_;
    std::vector<Pending> otherSide_;
};

}  // namespace

void buildJunctions(const Network& network, Topology& topology) {
    const ConnectionSets& sets = network.connections();
    const std::size_t portCount = 2 * network.size();
    // Every port lands in exactly one junction, so the port table is sized once and written by position.
    topology.junctionPorts.resize(portCount);
    topology.junctionStart.assign(1, 0);
    topology.junctionStart.reserve(portCount + 1);
    topology.junctionOf.assign(portCount, -1);
    std::optional<JunctionFill> fill;  // made at the first junction that needs it
    std::size_t filled = 0;
    for (std::size_t slot = 0; slot < portCount; ++slot) {
        if (topology.junctionOf[slot] >= 0) continue;
        const PortIndex start{static_cast<std::int32_t>(slot)};
        const auto j = static_cast<std::int32_t>(topology.junctionStart.size() - 1);
        const ConnectionSets::Members members = sets.members(start);
        topology.junctionPorts[filled++] = start;
        topology.junctionOf[slot] = j;
        const std::size_t begin = filled;  // where the members after the start port go
        // Where every member lists the others in set order, the fill takes them from the last to the first.
        const auto fillInSetOrder = [&] {
            filled = begin + members.size() - 1;
            std::size_t at = filled;
            for (const PortIndex member : members) {
                if (member == start) continue;
                topology.junctionPorts[--at] = member;
                topology.junctionOf[toSize(member)] = j;
            }
        };
        if (members.size() <= 2 || sets.listedInOrder(start)) {
            fillInSetOrder();
        } else {
            if (!fill) fill.emplace(sets);
            const bool done = fill->run(start, [&](PortIndex p) {
                topology.junctionPorts[filled++] = p;
                topology.junctionOf[toSize(p)] = j;
            });
            if (!done) {
                // A join history whose fill would cost more than its budget takes the set's order instead:
                // the order then differs from the ports' own lists, but the time stays proportional to the
                // ports. It rewrites every place and junction the partial fill gave.
                fillInSetOrder();
            }
        }
        topology.junctionStart.push_back(static_cast<std::int32_t>(filled));
    }
}

namespace {

// walkBranch into a branch already in place, so the tracing builds each one in the list itself.
void fillBranch(Branch& branch, Network& network, const Topology& topology, PortIndex startPort,
                const std::vector<char>& isNodeJ, std::vector<char>& visited) {
    branch.setOwner(&network);
    branch.setPortIn(startPort);
    branch.setPortOut(followChain(topology, startPort, isNodeJ, visited, [&branch](PortIndex entry) {
        branch.insert(slotOwner(entry), isPortInSlot(entry) ? "forward" : "reverse");
    }));
}

}  // namespace

Branch walkBranch(Network& network, const Topology& topology, PortIndex startPort, const std::vector<char>& isNodeJ,
                  std::vector<char>& visited) {
    Branch branch;
    fillBranch(branch, network, topology, startPort, isNodeJ, visited);
    return branch;
}

const std::vector<PortIndex>& findNodes(Network& network) {
    Topology& topology = network.topology();
    const std::size_t elementCount = network.size();
    network.setNodes({});
    network.setNumNodes(0);
    // Emptied, not released: the retracing that follows refills the same storage.
    network.branches().clear();
    topology.isolatedDipoles.clear();
    topology.missingNeutral.reset();
    // The ports' node numbers are all rewritten at the end, in one pass in element order; nothing in between
    // reads them.
    buildJunctions(network, topology);
    const std::size_t junctionCount = topology.junctionCount();

    std::vector<char> isNodeJ(junctionCount, 0);
    for (std::size_t j = 0; j < junctionCount; ++j) {
        if (topology.junctionSize(static_cast<std::int32_t>(j)) >= 3) isNodeJ[j] = 1;
    }

    const std::optional<std::int64_t> neutralId = network.networkNeutralPortId();
    // The neutral is the last junction, in junction order, that holds the neutral port. The elements are
    // read in their own order (memory order), so the last is kept as the largest junction index.
    std::int32_t neutral = -1;  // junction index, −1 for none
    for (Dipole& d : network.networkComponents()) {
        const bool bus = d.isBus();
        const auto mark = [&](PortIndex p, const Port& port) {
            const std::int32_t j = topology.junctionOf[toSize(p)];
            if (neutralId && port.Id() == *neutralId) {
                neutral = std::max(neutral, j);
                isNodeJ[static_cast<std::size_t>(j)] = 1;
            } else if (bus) {
                isNodeJ[static_cast<std::size_t>(j)] = 1;
            }
        };
        mark(d.portInIndex(), d.portIn());
        mark(d.portOutIndex(), d.portOut());
    }
    if (neutral < 0) {
        if (neutralId) {
            topology.missingNeutral = neutralId;
            warnMissingNeutral(network, *neutralId);
        }
        std::size_t best = 0;
        for (std::size_t j = 0; j < junctionCount; ++j) {
            std::size_t count = 0;
            for (std::int32_t k = topology.junctionStart[j]; k < topology.junctionStart[j + 1]; ++k) {
                if (network.dipole(slotOwner(topology.junctionPorts[k])).isBus()) ++count;
            }
            if (count > best) {
                best = count;
                neutral = static_cast<std::int32_t>(j);
            }
        }
        if (best < 2) neutral = -1;
    }

    // Reach every element from a node. An element left unreached lies on a ring or a chain with two free
    // ends; the first such element in element order gets a node on its first shared junction.
    topology.isNodeJ = std::move(isNodeJ);
    std::vector<char> visited(elementCount, 0);
    for (std::size_t j = 0; j < junctionCount; ++j) {
        if (topology.isNodeJ[j]) reachFrom(topology, static_cast<std::int32_t>(j), visited);
    }
    // The scan looks at each element once, so one set aside needs no mark of its own.
    for (std::size_t e = 0; e < elementCount; ++e) {
        if (visited[e]) continue;
        const DipoleIndex d{static_cast<std::int32_t>(e)};
        const std::int32_t jin = topology.junctionOf[toSize(portInIndex(d))];
        const std::int32_t jout = topology.junctionOf[toSize(portOutIndex(d))];
        std::optional<std::int32_t> made;
        if (topology.junctionSize(jin) >= 2) {
            made = jin;
        } else if (topology.junctionSize(jout) >= 2) {
            made = jout;
        }
        if (made) {
            topology.isNodeJ[*made] = 1;
            reachFrom(topology, *made, visited);
        } else {
            topology.isolatedDipoles.push_back(d);
        }
    }

    // Node order: the neutral first, then node junctions as the element scan meets them.
    std::vector<std::int32_t> numberOf(junctionCount, -1);
    topology.nodeJunction.clear();
    if (neutral >= 0) {
        numberOf[neutral] = 0;
        topology.nodeJunction.push_back(neutral);
    }
    // Every port takes the number of its junction's node, none off the nodes. The scan that numbers a node
    // has met it by the time it reaches any of its ports, so the numbers are written in the same pass.
    const auto numberAt = [&topology, &numberOf](PortIndex p) {
        const std::int32_t j = topology.junctionOf[toSize(p)];
        if (topology.isNodeJ[j] && numberOf[j] < 0) {
            numberOf[j] = static_cast<std::int32_t>(topology.nodeJunction.size());
            topology.nodeJunction.push_back(j);
        }
        const std::int32_t number = numberOf[j];
        return number >= 0 ? std::optional<int>(number) : std::nullopt;
    };
    for (Dipole& d : network.networkComponents()) {
        d.portIn().setNumNode(numberAt(d.portInIndex()));
        d.portOut().setNumNode(numberAt(d.portOutIndex()));
    }
    std::vector<PortIndex> nodes;
    nodes.reserve(topology.nodeJunction.size());
    for (const std::int32_t j : topology.nodeJunction) nodes.push_back(topology.junctionPorts[topology.junctionStart[j]]);
    network.setNumNodes(static_cast<int>(nodes.size()));
    network.setNodes(std::move(nodes));
    network.resetAdmittanceMatrix();
    return network.nodes();
}

BranchList& findBranches(Network& network) {
    const Topology& topology = network.topology();
    std::vector<char> visited(network.size(), 0);
    for (const DipoleIndex d : topology.isolatedDipoles) visited[toSize(d)] = 1;
    // Every branch holds at least one element that is not isolated: room for that many is taken at once
    // rather than moving the branches at each doubling.
    BranchList branches = std::move(network.branches());
    branches.clear();
    branches.reserve(network.size() - topology.isolatedDipoles.size());
    for (std::size_t node = 0; node < topology.nodeJunction.size(); ++node) {
        const std::int32_t j = topology.nodeJunction[node];
        for (std::int32_t k = topology.junctionStart[j]; k < topology.junctionStart[j + 1]; ++k) {
            const PortIndex p = topology.junctionPorts[k];
            if (visited[elementOf(p)]) continue;
            const auto number = static_cast<int>(branches.size());
            Branch& branch = branches.emplace_back();
            fillBranch(branch, network, topology, p, topology.isNodeJ, visited);
            branch.setNodeIn(static_cast<int>(node));
            branch.setNodeOut(branch.portOut() ? portAt(network, *branch.portOut()).numNode() : std::nullopt);
            branch.setBranchNumber(number);
        }
    }
    network.setBranches(std::move(branches));
    return network.branches();
}

void numberNetwork(Network& network) {
    (void)findNodes(network);
    (void)findBranches(network);
}

void keepNumbering(Network& network) {
    if (const std::optional<std::int64_t> id = network.topology().missingNeutral) warnMissingNeutral(network, *id);
}

bool assemblyIsSilent(const Network& network) {
    if (network.mutualResolver() || !network.f().real() || network.Sbase() == 0.0) return false;
    for (const Dipole& d : network.networkComponents()) {
        if (!d.extra().empty() && d.extra().contains("phaseShift")) return false;
    }
    return true;
}

std::vector<int> findBranchesBetweenNodes(const Network& network, PortIndex node1, PortIndex node2) {
    const std::optional<int> a = network.port(node1).numNode();
    const std::optional<int> b = network.port(node2).numNode();
    std::vector<int> found;
    for (const Branch& branch : network.branches()) {
        const std::optional<int> in = branch.nodeIn();
        const std::optional<int> out = branch.nodeOut();
        // The end nodes compared as sets: {in, out} == {a, b}.
        if ((in == a && out == b) || (in == b && out == a)) found.push_back(branch.branchNumber());
    }
    return found;
}

}  // namespace tarvolt::network
