#include "network/nodal_solution.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/value.hpp"
#include "network/admittance.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/mutual.hpp"
#include "network/network.hpp"
#include "network/topology.hpp"

namespace tarvolt::network {
namespace {

// A refused system says what was found, naming an element of the part at fault: on a network of thousands of
// nodes the engineer must be able to find it.
std::string singular(std::string_view finding) { return fmt::format("système singulier : {}", finding); }

// Path-halving union-find over node numbers.
class NodeForest {
public:
    explicit NodeForest(int n) : parent_(static_cast<std::size_t>(n)) {
        for (int k = 0; k < n; ++k) parent_[k] = k;
    }
    int root(int k) {
        while (parent_[k] != k) {
            parent_[k] = parent_[parent_[k]];
            k = parent_[k];
        }
        return k;
    }
    void join(int in, int out) {
        const int rOut = root(out);
        const int rIn = root(in);
        parent_[rIn] = rOut;
    }

private:
    std::vector<int> parent_;
};

// What the solution asks of every branch, asked once: each question walks the chain's elements.
struct BranchKind {
    bool open = false;
    bool currentSource = false;
    bool ideal = false;
    bool selfLoop = false;
    // A self-loop through transformers of total ratio T ≠ 1 takes I in and gives conj(T)·I back to its node,
    // the rest returning through the neutral: it is a shunt, and enters the equations as any branch does.
    // Without a ratio a self-loop adds nothing to any balance.
    bool ratioLoop = false;
    [[nodiscard]] bool inertLoop() const { return selfLoop && !ratioLoop; }
};

// The open, current-source and ideal tests of one branch in one walk over its elements: each impedance is
// formed once, up to the first infinite one as the open test forms them, and the ideal test's sum is the
// same sum in the same order (it only counts when no element is a current source or infinite).
BranchKind kindOf(const Branch& b) {
    const bool selfLoop = b.isSelfLoop();
    const bool ratioLoop = selfLoop && !isInertLoop(b);
    const Network* owner = b.owner();
    if (owner == nullptr) {
        // Without its network the tests report the missing owner themselves.
        return {.open = b.isOpen(), .currentSource = b.hasCurrentSource(), .ideal = b.isIdeal(),
                .selfLoop = selfLoop, .ratioLoop = ratioLoop};
    }
    bool open = !b.portOut().has_value();
    bool currentSource = false;
    std::complex<double> sum{};
    for (const DipoleIndex index : b.dipoles()) {
        const Dipole& d = owner->dipole(index);
        if (d.isCurrentSource()) {
            currentSource = true;
            continue;
        }
        if (open) continue;
        const std::complex<double> z = d.Z();
        if (is_inf(z)) {
            open = true;
            continue;
        }
        sum += z;
    }
    const bool ideal = !currentSource && !open && sum == std::complex<double>{};
    return {.open = open, .currentSource = currentSource, .ideal = ideal, .selfLoop = selfLoop,
            .ratioLoop = ratioLoop};
}

std::vector<BranchKind> classify(const BranchList& branches) {
    std::vector<BranchKind> kinds;
    kinds.reserve(branches.size());
    for (const Branch& b : branches) kinds.push_back(kindOf(b));
    return kinds;
}

NodeForest islands(const Network& net, const std::vector<BranchKind>& kinds) {
    NodeForest forest(net.numNodes());
    const BranchList& branches = net.branches();
    for (std::size_t k = 0; k < branches.size(); ++k) {
        if (kinds[k].open || kinds[k].currentSource || kinds[k].selfLoop) continue;
        forest.join(*branches[k].nodeIn(), *branches[k].nodeOut());
    }
    return forest;
}

std::string firstElementName(const Network& net, const Branch& b) {
    return b.dipoles().empty() ? std::string("None") : net.dipole(b.dipoles().front()).text();
}

bool inGroup(const std::vector<std::optional<MutualPlace>>& mutualOf, const Branch& b) {
    const auto k = static_cast<std::size_t>(b.branchNumber());
    return k < mutualOf.size() && mutualOf[k].has_value();
}

// Whether a current-source branch injects: it must reach a node at both ends and carry current at all (an
// open element in the chain blocks the imposed current, as the branch's own current says).
bool injects(const Branch& b, const BranchKind& kind) {
    return b.portOut().has_value() && !kind.inertLoop() && !kind.open;
}

// Per node, the factor by which its current balance enters its island's total: 1 at the island's lowest
// node, and w(nodeIn) = conj(T)·w(nodeOut) across every branch of ratio T that joins the island (T = 1
// without one). With these factors the island's passive rows sum to zero, so what is left of the sum is the
// net current that the sources feed in.
//
// Where a loop of the island multiplies to a ratio other than 1, no such factors exist: the transformers'
// returns through the neutral then fix the island's level, so it does not float (its matrix is regular) and
// its lowest node must not be pinned at 0 V.
struct IslandBalance {
    std::vector<std::complex<double>> weight;  // by node
    std::vector<char> mismatched;              // by the island's lowest node: a loop's ratio is not 1
};

IslandBalance balanceWeights(const Network& net, const std::vector<BranchKind>& kinds) {
    const auto n = static_cast<std::size_t>(net.numNodes());
    const BranchList& branches = net.branches();
    std::vector<int> start(n + 1, 0);
    for (std::size_t k = 0; k < branches.size(); ++k) {
        if (kinds[k].open || kinds[k].currentSource || kinds[k].inertLoop()) continue;
        ++start[*branches[k].nodeIn() + 1];
        ++start[*branches[k].nodeOut() + 1];
    }
    for (std::size_t k = 0; k < n; ++k) start[k + 1] += start[k];
    struct Edge {
        int other;
        std::complex<double> factor;  // w(other) = factor · w(this node)
    };
    std::vector<Edge> edges(static_cast<std::size_t>(start[n]));
    std::vector<int> fill(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < branches.size(); ++k) {
        if (kinds[k].open || kinds[k].currentSource || kinds[k].inertLoop()) continue;
        const int a = *branches[k].nodeIn();
        const int c = *branches[k].nodeOut();
        const std::complex<double> t = std::conj(branches[k].ratio());
        edges[fill[a]++] = {c, 1.0 / t};
        edges[fill[c]++] = {a, t};
    }
    IslandBalance balance{.weight = std::vector<std::complex<double>>(n), .mismatched = std::vector<char>(n, 0)};
    std::vector<std::complex<double>>& weight = balance.weight;
    std::vector<char> known(n, 0);
    std::vector<int> stack;
    for (std::size_t root = 0; root < n; ++root) {
        if (known[root]) continue;
        known[root] = 1;
        weight[root] = 1.0;
        stack.push_back(static_cast<int>(root));
        while (!stack.empty()) {
            const int u = stack.back();
            stack.pop_back();
            for (int e = start[u]; e < start[u + 1]; ++e) {
                const Edge& edge = edges[e];
                const std::complex<double> implied = edge.factor * weight[u];
                if (known[edge.other]) {
                    // Ratios that multiply to 1 only up to rounding still close the loop.
                    if (!(std::abs(implied - weight[edge.other]) <= 1e-9 * std::abs(weight[edge.other]))) {
                        balance.mismatched[root] = 1;
                    }
                    continue;
                }
                known[edge.other] = 1;
                weight[edge.other] = implied;
                stack.push_back(edge.other);
            }
        }
    }
    return balance;
}

// The first element, in element order, with a port on a node that `onPart` accepts, other than a current
// source where another stands there too, and that port (portIn first).
template <class OnPart>
std::optional<std::pair<DipoleIndex, PortIndex>> elementOn(const Network& net, OnPart onPart) {
    std::optional<std::pair<DipoleIndex, PortIndex>> source;
    for (const Dipole& d : net.networkComponents()) {
        for (const PortIndex port : {d.portInIndex(), d.portOutIndex()}) {
            const std::optional<int> node = net.port(port).numNode();
            if (!node || !onPart(*node)) continue;
            if (!d.isCurrentSource()) return std::pair{d.index(), port};
            if (!source) source = std::pair{d.index(), port};
        }
    }
    return source;
}

// An island that no branch with admittance joins to the ground, fed a net current by current sources: the
// current has no return, and the island's potential no value. Names the first source that feeds it and an
// element of the island itself.
std::string floatingIsland(const Network& net, const std::vector<BranchKind>& kinds, NodeForest& forest,
                           const std::vector<std::complex<double>>& weight, int island) {
    const BranchList& branches = net.branches();
    std::string source = "?";
    for (const Branch& b : branches) {
        const BranchKind& kind = kinds[static_cast<std::size_t>(b.branchNumber())];
        if (!kind.currentSource || !injects(b, kind)) continue;
        std::complex<double> into{};
        if (forest.root(*b.nodeIn()) == island) into -= weight[*b.nodeIn()] * b.Jeq();
        if (forest.root(*b.nodeOut()) == island) into += weight[*b.nodeOut()] * (std::conj(b.ratio()) * b.Jeq());
        if (into == std::complex<double>{}) continue;
        for (const DipoleIndex d : b.dipoles()) {
            if (net.dipole(d).isCurrentSource()) {
                source = net.dipole(d).label();
                break;
            }
        }
        break;
    }
    std::string part;
    const auto at = elementOn(net, [&forest, island](int node) { return forest.root(node) == island; });
    if (at && !net.dipole(at->first).isCurrentSource()) {
        part = fmt::format(" (élément de cette partie : {})", net.dipole(at->first).label());
    }
    return singular(fmt::format("potentiel flottant : la partie du réseau au bout de la source de courant {} n'est "
                                "reliée au reste que par des sources de courant, dont les courants ne s'y équilibrent "
                                "pas{}",
                                source, part));
}

// What a refused solve found, in the order of certainty: coefficients that are no numbers, a loop of
// zero-impedance branches without ratio (whose circulating current every solution leaves free), or else the
// unknown the solver found least determined. `nonFinite`: the first branch whose coefficients were not finite.
std::string refusedSolve(const Network& net, const std::vector<int>& ideal, const std::vector<int>& idx,
                         Eigen::Index U, const LinearSolveResult& solved, std::optional<int> nonFinite) {
    const BranchList& branches = net.branches();
    const auto firstElement = [&](int branch) {
        const Branch& b = branches[static_cast<std::size_t>(branch)];
        return b.dipoles().empty() ? std::string("None") : net.dipole(b.dipoles().front()).label();
    };
    if (nonFinite) {
        return singular(fmt::format("coefficients non finis (NaN ou infinis) dans les équations de la branche de {}",
                                    firstElement(*nonFinite)));
    }
    NodeForest joined(net.numNodes());
    for (const int k : ideal) {
        const Branch& b = branches[static_cast<std::size_t>(k)];
        if (b.ratio() != std::complex<double>(1.0, 0.0)) continue;
        if (joined.root(*b.nodeIn()) == joined.root(*b.nodeOut())) {
            return singular(fmt::format("boucle d'éléments d'impédance nulle fermée par {} : le courant qui y circule "
                                        "n'est pas déterminé",
                                        firstElement(k)));
        }
        joined.join(*b.nodeIn(), *b.nodeOut());
    }
    if (solved.condition <= SINGULAR_CONDITION) {
        return singular("potentiels non finis : dépassement de capacité du calcul avec ces données");
    }
    // The unknown the solution is freest along: exactly free when the matrix is singular, else the least well
    // determined of an ill-conditioned system.
    const bool exact = std::isinf(solved.condition);
    // A sparse estimate that overflowed gives no number.
    const std::string head = exact                          ? std::string("matrice singulière")
                             : std::isnan(solved.condition) ? std::string("conditionnement non estimable")
                                                            : fmt::format("conditionnement {:.1e} au-delà de 1e14",
                                                                          solved.condition);
    const std::string_view how = exact ? "ne déterminent pas" : "déterminent le moins bien";
    if (solved.undetermined) {
        const Eigen::Index unknown = *solved.undetermined;
        if (unknown >= U) {
            return singular(fmt::format("{} : les équations {} le courant de {}", head, how,
                                        firstElement(ideal[static_cast<std::size_t>(unknown - U)])));
        }
        const auto at =
            elementOn(net, [&idx, unknown](int node) { return idx[static_cast<std::size_t>(node)] == unknown; });
        if (at) {
            return singular(fmt::format("{} : les équations {} le potentiel du noeud du port {} de {}", head, how,
                                        net.port(at->second).Id(), net.dipole(at->first).label()));
        }
    }
    return singular(head);
}

std::vector<std::complex<double>> fail(Network& net, std::string message) {
    net.setErrorMessage(std::move(message));
    return {};
}

}  // namespace

std::vector<int> referenceNodes(const Network& net) {
    NodeForest forest = islands(net, classify(net.branches()));
    std::vector<char> seen(static_cast<std::size_t>(net.numNodes()), 0);
    std::vector<int> refs;
    for (int k = 0; k < net.numNodes(); ++k) {
        const int r = forest.root(k);
        if (!seen[r]) {
            seen[r] = 1;
            refs.push_back(k);
        }
    }
    return refs;
}

namespace {

// The matrix build without its matrices: the numbering, branches and coupling groups, and the same
// exceptions. Of the assembly only the element ratios can throw (an infinite phase shift); where any element
// ratio fails to form, the whole build runs instead, so that the failure is the one it meets first.
void numberWithoutMatrices(Network& net) {
    bool ratiosForm = true;
    try {
        for (const Dipole& d : net.networkComponents()) {
            if (!d.extra().empty()) (void)dipole_ratio(d);
        }
    } catch (...) {
        ratiosForm = false;
    }
    if (!ratiosForm) {
        net.buildAdmittanceMatrices();
        return;
    }
    (void)findNodes(net);
    (void)findBranches(net);
    buildMutualGroups(net);
    (void)net.Zbase();
}

}  // namespace

std::vector<std::complex<double>> potentials(Network& net, SolvePath path, StoredMatrices matrices,
                                             ComplexSparseFactor* factor) {
    net.setErrorMessage("");
    // The numbering, branches and stored matrices are what the solution reads; the copy of the matrix
    // without node 0 would only be thrown away.
    if (matrices == StoredMatrices::Rebuilt) {
        net.buildAdmittanceMatrices();
    } else {
        numberWithoutMatrices(net);
    }
    const int n = net.numNodes();
    net.setNodePotentials(std::vector<std::complex<double>>(static_cast<std::size_t>(n)));
    if (n == 0) {
        for (Dipole& d : net.networkComponents()) {
            d.setI(std::complex<double>{});
            d.setU(std::complex<double>{});
        }
        return {};
    }
    BranchList& branches = net.branches();
    const std::vector<MutualGroup>& groups = net.mutualGroups();
    const std::vector<std::optional<MutualPlace>>& mutualOf = net.mutualOf();

    const std::vector<BranchKind> kinds = classify(branches);
    for (const Branch& b : branches) {
        if (kinds[b.branchNumber()].currentSource && b.currentSourcesConflict()) {
            return fail(net, fmt::format("sources de courant différentes en série (branche {})",
                                         firstElementName(net, b)));
        }
    }
    std::vector<int> ideal;
    for (const Branch& b : branches) {
        if (kinds[b.branchNumber()].ideal && !kinds[b.branchNumber()].inertLoop()) ideal.push_back(b.branchNumber());
    }
    for (const Branch& b : branches) {
        // A NaN e.m.f. is no zero: it must not pass as an ammeter.
        const BranchKind& kind = kinds[b.branchNumber()];
        if (kind.ideal && kind.inertLoop() && !(std::abs(b.Eeq()) == 0.0)) {
            return fail(net, fmt::format("source de tension court-circuitée ({})", firstElementName(net, b)));
        }
    }

    // Free nodes and their positions; a reference node is absent (position −1).
    NodeForest forest = islands(net, kinds);
    // A floating island whose transformer loops do not close keeps its lowest node free (see balanceWeights).
    const IslandBalance balance = balanceWeights(net, kinds);
    const int ground = forest.root(0);
    std::vector<int> idx(static_cast<std::size_t>(n), -1);
    std::vector<char> isRoot(static_cast<std::size_t>(n), 0);
    std::vector<char> held(static_cast<std::size_t>(n), 0);  // by island root: not floating after all
    int freeCount = 0;
    for (int k = 0; k < n; ++k) {
        const int r = forest.root(k);
        if (!isRoot[r]) {
            isRoot[r] = 1;  // k is the island's lowest node: its reference
            held[r] = r != ground && balance.mismatched[k];
            if (held[r]) idx[k] = freeCount++;
        } else {
            idx[k] = freeCount++;
        }
    }
    const auto U = static_cast<Eigen::Index>(freeCount);
    const auto m = U + static_cast<Eigen::Index>(ideal.size());

    // A floating island (no path to node 0) fed by current sources must receive a zero net current, or the
    // circuit has no steady state: its reference row, which the system leaves out, would not balance.
    // Currents are counted on one side of the island's transformers: a branch of ratio T that takes I in at
    // nodeIn gives conj(T)·I out at nodeOut, so nodeIn's balance weighs conj(T) times nodeOut's.
    {
        const std::vector<std::complex<double>>& weight = balance.weight;
        std::vector<std::complex<double>> inflow(static_cast<std::size_t>(n));
        std::vector<double> magnitude(static_cast<std::size_t>(n), 0.0);
        for (const Branch& b : branches) {
            if (!kinds[b.branchNumber()].currentSource || !injects(b, kinds[b.branchNumber()])) continue;
            const std::complex<double> j = weight[*b.nodeIn()] * b.Jeq();
            const std::complex<double> jOut = weight[*b.nodeOut()] * (std::conj(b.ratio()) * b.Jeq());
            const int rin = forest.root(*b.nodeIn());
            const int rout = forest.root(*b.nodeOut());
            inflow[rin] -= j;
            magnitude[rin] += std::abs(j);
            inflow[rout] += jOut;
            magnitude[rout] += std::abs(jOut);
        }
        for (int r = 0; r < n; ++r) {
            if (r == ground || forest.root(r) != r || held[r]) continue;
            // Relative to the island's injections: sources that cancel by rounding only still pass.
            if (!(std::abs(inflow[r]) <= 1e-9 * (1.0 + magnitude[r]))) {
                return fail(net, floatingIsland(net, kinds, forest, weight, r));
            }
        }
    }

    std::vector<ComplexTriplet> t;
    t.reserve(4 * branches.size() + 4 * ideal.size());
    Eigen::VectorXcd rhs = Eigen::VectorXcd::Zero(m);
    // The first branch (of a coupled group, its first) whose coefficients are not finite, for the refusal.
    std::optional<int> nonFinite;
    int stamping = 0;
    const auto note = [&](std::complex<double> v) {
        if (!nonFinite && !(std::isfinite(v.real()) && std::isfinite(v.imag()))) nonFinite = stamping;
    };
    const auto add = [&](int row, int col, std::complex<double> v) {
        note(v);
        t.emplace_back(row, col, v);
    };

    for (const MutualGroup& g : groups) {
        stamping = g.branches.front();
        const auto size = static_cast<Eigen::Index>(g.branches.size());
        Eigen::VectorXcd e(size);
        for (Eigen::Index i = 0; i < size; ++i) e[i] = branches[g.branches[i]].Eeq();
        const Eigen::VectorXcd inj = g.Yb * e;
        for (Eigen::Index i = 0; i < size; ++i) {
            const Branch& bi = branches[g.branches[i]];
            for (const auto& [end, s] : {std::pair{*bi.nodeIn(), 1.0}, std::pair{*bi.nodeOut(), -1.0}}) {
                const int row = idx[end];
                if (row < 0) continue;
                for (Eigen::Index j = 0; j < size; ++j) {
                    const Branch& bj = branches[g.branches[j]];
                    const std::complex<double> y = g.Yb(i, j);
                    if (idx[*bj.nodeIn()] >= 0) add(row, idx[*bj.nodeIn()], s * y);
                    if (idx[*bj.nodeOut()] >= 0) add(row, idx[*bj.nodeOut()], -s * y);
                }
                note(inj[i]);
                rhs[row] -= s * inj[i];
            }
        }
    }

    for (const Branch& b : branches) {
        const BranchKind& kind = kinds[b.branchNumber()];
        if (kind.ideal || kind.inertLoop() || !b.portOut() || inGroup(mutualOf, b)) continue;
        TwoPortStamp s{};
        std::complex<double> injIn;
        std::complex<double> injOut;
        if (kind.currentSource) {
            if (kind.open) continue;
            injIn = b.Jeq();
            injOut = -std::conj(b.ratio()) * b.Jeq();
        } else {
            if (kind.open) continue;
            s = b.stamp();
            // The stamp's ytt is the branch's Yeq itself, with or without a ratio.
            const std::complex<double> e = b.Eeq() * s.ytt;
            injIn = e / std::conj(b.ratio());
            injOut = -e;
        }
        const int a = *b.nodeIn();
        const int c = *b.nodeOut();
        const bool passive = !kind.currentSource;
        stamping = b.branchNumber();
        for (const auto& [end, first, second, inj] :
             {std::tuple{a, s.yff, s.yft, injIn}, std::tuple{c, s.ytf, s.ytt, injOut}}) {
            const int row = idx[end];
            if (row < 0) continue;
            if (passive && idx[a] >= 0) add(row, idx[a], first);
            if (passive && idx[c] >= 0) add(row, idx[c], second);
            note(inj);
            rhs[row] -= inj;
        }
    }

    for (std::size_t k = 0; k < ideal.size(); ++k) {
        const Branch& b = branches[ideal[k]];
        const int col = static_cast<int>(U) + static_cast<int>(k);
        const std::complex<double> T = b.ratio();
        const int a = idx[*b.nodeIn()];
        const int c = idx[*b.nodeOut()];
        stamping = ideal[k];
        note(b.Eeq());
        if (a >= 0) {
            add(a, col, 1.0);
            add(col, a, 1.0 / T);
        }
        if (c >= 0) {
            add(c, col, -std::conj(T));
            add(col, c, -1.0);
        }
        rhs[col] = -b.Eeq();
    }

    Eigen::VectorXcd x(0);
    if (m > 0) {
        LinearSolveResult solved = solveLinearSystem(m, t, rhs, path, factor);
        if (!solved.x) return fail(net, refusedSolve(net, ideal, idx, U, solved, nonFinite));
        x = std::move(*solved.x);
    }

    std::vector<std::complex<double>> V(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        if (idx[k] >= 0) V[k] = x[idx[k]];
    }
    net.setNodePotentials(V);
    const Topology& topology = net.topology();
    for (int node = 0; node < n; ++node) {
        const std::int32_t j = topology.nodeJunction[node];
        for (std::int32_t p = topology.junctionStart[j]; p < topology.junctionStart[j + 1]; ++p) {
            net.port(topology.junctionPorts[p]).setV(core::Value(V[node]));
        }
    }

    std::vector<char> settled(branches.size(), 0);
    for (std::size_t k = 0; k < ideal.size(); ++k) {
        branches[ideal[k]].setCurrent(x[U + static_cast<Eigen::Index>(k)]);
        settled[ideal[k]] = 1;
    }
    for (const MutualGroup& g : groups) {
        const auto size = static_cast<Eigen::Index>(g.branches.size());
        Eigen::VectorXcd v(size);
        for (Eigen::Index i = 0; i < size; ++i) {
            const Branch& bi = branches[g.branches[i]];
            v[i] = V[*bi.nodeIn()] - V[*bi.nodeOut()] + bi.Eeq();
        }
        const Eigen::VectorXcd currents = g.Yb * v;
        for (Eigen::Index i = 0; i < size; ++i) {
            branches[g.branches[i]].setCurrent(currents[i]);
            settled[g.branches[i]] = 1;
        }
    }
    for (Branch& b : branches) {
        const std::complex<double> vin = V[*b.nodeIn()];
        const std::optional<std::complex<double>> vout =
            b.nodeOut() ? std::optional<std::complex<double>>(V[*b.nodeOut()]) : std::nullopt;
        if (!settled[b.branchNumber()]) {
            if (kinds[b.branchNumber()].ideal && kinds[b.branchNumber()].selfLoop) {
                // A zero-impedance loop without e.m.f. drives nothing; its Yeq is infinite and would give
                // 0·∞ = NaN.
                b.setCurrent({});
            } else {
                (void)b.computeCurrent(vin, vout.value_or(vin));
            }
        }
        b.updateDipoles(vin, vout);
    }
    for (const DipoleIndex d : topology.isolatedDipoles) {
        net.dipole(d).setI(std::complex<double>{});
        net.dipole(d).setU(std::complex<double>{});
    }
    return *net.nodePotentials();
}

std::optional<int> findMesh(Network& net) {
    (void)potentials(net);
    if (net.branches().empty()) return std::nullopt;
    return 0;
}

}  // namespace tarvolt::network
