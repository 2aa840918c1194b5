#include "shortcircuit/prefault.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include <Eigen/Core>

#include "network/admittance.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/linear_solve.hpp"
#include "network/network.hpp"
#include "network/topology.hpp"
#include "shortcircuit/sequence_network.hpp"
#include "shortcircuit/sequence_solve.hpp"

namespace tarvolt::shortcircuit {
namespace {

using Complex = std::complex<double>;
using network::Branch;
using network::Network;
using network::PortIndex;

constexpr Complex ONE{1.0, 0.0};
// Ratios around a loop that multiply to 1 only up to rounding still close it, as the nodal solution takes them.
constexpr double LOOP_CLOSURE = 1e-9;

// What the state asks of one traced branch, asked once.
struct BranchRole {
    std::optional<Branch::SeriesPass> pass;  // where the branch has an admittance: what stamps it
    bool closed = false;                      // a far end, no open element, no current source
    bool selfLoop = false;
    bool inert = false;  // a self-loop that adds nothing to any balance
    Complex T = ONE;     // the chain's ratio, where it is closed
    [[nodiscard]] bool ideal() const { return closed && !pass; }
    [[nodiscard]] bool stamped() const { return pass && !inert; }
};

BranchRole roleOf(const Branch& b) {
    BranchRole r;
    r.pass = b.stampable();
    r.selfLoop = b.isSelfLoop();
    r.inert = r.selfLoop && network::isInertLoop(b);
    if (r.pass) {
        r.closed = true;
        if (r.pass->mayHaveRatio) r.T = b.ratio();
    } else if (!b.isOpen() && !b.hasCurrentSource()) {
        // Closed and without current source: the pass refused it for its impedance of 0.
        r.closed = true;
        r.T = b.ratio();
    }
    return r;
}

// W by node (E = 1 at the fault's bus), which nodes the walk reached, and which branches it crossed.
struct Walk {
    std::vector<Complex> W;
    std::vector<char> reached;
    std::vector<char> crossed;
};

// The closed branches between two buses off the neutral carry W from the fault's bus, breadth first, each bus's
// branches in the order of the Ids of their ports at that bus.
Walk walkFromFault(const Network& net, const std::vector<BranchRole>& roles, std::size_t nodes,
                   std::optional<int> start, bool& asymmetric) {
    const network::BranchList& branches = net.branches();
    const auto linkEnds = [&](std::size_t k) -> std::optional<std::pair<std::size_t, std::size_t>> {
        const Branch& b = branches[k];
        if (!roles[k].closed || roles[k].selfLoop || !b.nodeIn() || !b.nodeOut()) return std::nullopt;
        const int a = *b.nodeIn();
        const int c = *b.nodeOut();
        if (a <= 0 || c <= 0 || static_cast<std::size_t>(std::max(a, c)) >= nodes) return std::nullopt;
        return std::pair{static_cast<std::size_t>(a), static_cast<std::size_t>(c)};
    };
    struct End {
        std::int64_t port;   // the Id of the branch's port at this bus
        std::size_t branch;
        bool start;          // the bus is the branch's nodeIn
    };
    std::vector<std::size_t> first(nodes + 1, 0);
    for (std::size_t k = 0; k < branches.size(); ++k) {
        const auto ends = linkEnds(k);
        if (!ends) continue;
        asymmetric = asymmetric || roles[k].T.imag() != 0.0;
        ++first[ends->first + 1];
        ++first[ends->second + 1];
    }
    for (std::size_t n = 0; n < nodes; ++n) first[n + 1] += first[n];
    std::vector<End> around(first[nodes]);
    std::vector<std::size_t> fill(first.begin(), first.end() - 1);
    for (std::size_t k = 0; k < branches.size(); ++k) {
        const auto ends = linkEnds(k);
        if (!ends) continue;
        const Branch& b = branches[k];
        around[fill[ends->first]++] = {net.port(*b.portIn()).Id(), k, true};
        around[fill[ends->second]++] = {net.port(*b.portOut()).Id(), k, false};
    }
    for (std::size_t n = 0; n < nodes; ++n) {
        const auto from = around.begin() + static_cast<std::ptrdiff_t>(first[n]);
        const auto to = around.begin() + static_cast<std::ptrdiff_t>(first[n + 1]);
        std::sort(from, to, [](const End& x, const End& y) { return x.port < y.port; });
    }

    Walk walk{.W = std::vector<Complex>(nodes, ONE), .reached = std::vector<char>(nodes, 0),
              .crossed = std::vector<char>(branches.size(), 0)};
    walk.W[0] = Complex{};
    if (!start || *start <= 0 || static_cast<std::size_t>(*start) >= nodes) return walk;
    std::vector<std::size_t> queue{static_cast<std::size_t>(*start)};
    walk.reached[queue[0]] = 1;
    for (std::size_t q = 0; q < queue.size(); ++q) {
        const std::size_t n = queue[q];
        for (std::size_t e = first[n]; e < first[n + 1]; ++e) {
            const End& end = around[e];
            const Branch& b = branches[end.branch];
            const auto m = static_cast<std::size_t>(end.start ? *b.nodeOut() : *b.nodeIn());
            if (walk.reached[m] != 0) continue;
            walk.reached[m] = 1;
            walk.crossed[end.branch] = 1;
            const Complex T = roles[end.branch].T;
            walk.W[m] = T == ONE ? walk.W[n] : end.start ? walk.W[n] / T : walk.W[n] * T;
            queue.push_back(m);
        }
    }
    return walk;
}

// Whether W_in/T = W_out holds, up to rounding, across every closed branch between reached buses that the walk did
// not cross: the ratios round every loop multiply to 1.
bool ratiosClose(const Network& net, const std::vector<BranchRole>& roles, const Walk& walk) {
    const network::BranchList& branches = net.branches();
    for (std::size_t k = 0; k < branches.size(); ++k) {
        const BranchRole& r = roles[k];
        const Branch& b = branches[k];
        if (!r.closed || r.inert || walk.crossed[k] != 0 || !b.nodeIn() || !b.nodeOut()) continue;
        const auto a = static_cast<std::size_t>(*b.nodeIn());
        const auto c = static_cast<std::size_t>(*b.nodeOut());
        if (a >= walk.reached.size() || c >= walk.reached.size() || walk.reached[a] == 0 || walk.reached[c] == 0) {
            continue;
        }
        const Complex m = (r.T == ONE ? walk.W[a] : walk.W[a] / r.T) - walk.W[c];
        // |m| ≤ LOOP_CLOSURE·|W_out|, squared.
        if (std::norm(m) > LOOP_CLOSURE * LOOP_CLOSURE * std::norm(walk.W[c])) return false;
    }
    return true;
}

// The no-load state where a loop's ratios do not close, for E = 1 at the fault's bus: by node, by branch the
// zero-impedance branches' currents, and the current that the series branches draw from the fault's bus.
struct Unloaded {
    std::vector<Complex> V;
    std::vector<Complex> idealI;
    Complex drawn;
    bool fed = false;  // the fault's part holds the neutral: the sources' e.m.f.s can give what it draws
};

// Solves the series network with every element to the neutral open and the fault's bus at 1: Kirchhoff's law at
// every other bus the walk reached, on the positive-sequence system's numbering (one reference node per part of
// the network, the lowest, but where the fault's part does not hold the neutral: its loops do not close, and the
// nodal solution keeps that node free; then a current per zero-impedance branch) and pattern, so that its ordering
// serves again. The elements to the neutral stay in it at 0 S; the fault's row reads V = 1, its other entries 0;
// an open zero-impedance branch to the neutral reads I = 0, a place the pattern lacks, as does the fault's row where
// no branch with an admittance touches the bus: the system then takes a factorisation of its own. The buses the
// walk did not reach keep their rows and their values, and stand apart. None where the system is singular.
std::optional<Unloaded> solveUnloaded(const Network& net, const std::vector<BranchRole>& roles, const Walk& walk,
                                      std::size_t faultNode, PortPaths& paths, network::ComplexSparseFactor* shared) {
    // The pre-fault state is the positive sequence's, which no coupling group enters.
    assert(net.mutualGroups().empty());
    const network::BranchList& branches = net.branches();
    const network::Topology& topology = net.topology();
    const int n = net.numNodes();
    const auto partOf = [&](std::size_t node) {
        const std::int32_t junction = topology.nodeJunction[node];
        return static_cast<std::size_t>(
            paths.part(topology.junctionPorts[static_cast<std::size_t>(topology.junctionStart[junction])]));
    };
    const std::size_t faultPart = partOf(faultNode);
    const bool floating = partOf(0) != faultPart;
    std::vector<int> idx(static_cast<std::size_t>(n), -1);
    std::vector<char> seen(2 * net.size(), 0);
    int unknowns = 0;
    for (int k = 0; k < n; ++k) {
        const std::size_t part = partOf(static_cast<std::size_t>(k));
        if (seen[part] == 0) {
            seen[part] = 1;
            if (!floating || part != faultPart) continue;  // the part's reference
        }
        idx[static_cast<std::size_t>(k)] = unknowns++;
    }
    const int f = idx[faultNode];
    if (f < 0) return std::nullopt;
    std::vector<std::size_t> ideal;
    for (std::size_t k = 0; k < branches.size(); ++k) {
        if (roles[k].ideal() && !roles[k].inert) ideal.push_back(k);
    }
    const Eigen::Index U = unknowns;
    const Eigen::Index m = U + static_cast<Eigen::Index>(ideal.size());

    std::size_t stamped = 0;
    for (const BranchRole& r : roles) stamped += r.stamped() ? 1 : 0;
    std::vector<network::ComplexTriplet> t;
    t.reserve(4 * stamped + 4 * ideal.size() + 1);
    // The fault's row as Kirchhoff's law reads it there: (column, coefficient).
    std::vector<std::pair<Eigen::Index, Complex>> drawn;
    bool faultDiagonal = false;
    bool ownPattern = false;
    const auto opened = [&](const Branch& b) {
        const int in = *b.nodeIn();
        const int out = *b.nodeOut();
        return (in == 0 || out == 0) && walk.reached[static_cast<std::size_t>(in == 0 ? out : in)] != 0;
    };
    const auto add = [&](int row, int col, Complex v, bool open) {
        if (row == f) {
            if (!open) drawn.emplace_back(col, v);
            faultDiagonal = faultDiagonal || col == f;
        }
        t.emplace_back(row, col, row == f || open ? Complex{} : v);
    };
    for (std::size_t k = 0; k < branches.size(); ++k) {
        if (!roles[k].stamped()) continue;
        const Branch& b = branches[k];
        const network::TwoPortStamp s = b.stamp(*roles[k].pass);
        const int a = idx[static_cast<std::size_t>(*b.nodeIn())];
        const int c = idx[static_cast<std::size_t>(*b.nodeOut())];
        const bool open = opened(b);
        for (const auto& [row, toIn, toOut] : {std::tuple{a, s.yff, s.yft}, std::tuple{c, s.ytf, s.ytt}}) {
            if (row < 0) continue;
            if (a >= 0) add(row, a, toIn, open);
            if (c >= 0) add(row, c, toOut, open);
        }
    }
    for (std::size_t q = 0; q < ideal.size(); ++q) {
        const std::size_t k = ideal[q];
        const Branch& b = branches[k];
        const auto col = static_cast<int>(U + static_cast<Eigen::Index>(q));
        const Complex T = roles[k].T;
        const int a = idx[static_cast<std::size_t>(*b.nodeIn())];
        const int c = idx[static_cast<std::size_t>(*b.nodeOut())];
        const bool open = opened(b);
        if (a >= 0) {
            add(a, col, 1.0, false);
            t.emplace_back(col, a, open ? Complex{} : 1.0 / T);
        }
        if (c >= 0) {
            add(c, col, -std::conj(T), false);
            t.emplace_back(col, c, open ? Complex{} : Complex(-1.0, 0.0));
        }
        if (open) {
            t.emplace_back(col, col, 1.0);
            ownPattern = true;
        }
    }
    t.emplace_back(f, f, 1.0);
    ownPattern = ownPattern || !faultDiagonal;
    Eigen::VectorXcd rhs = Eigen::VectorXcd::Zero(m);
    rhs[f] = 1.0;
    const std::optional<Eigen::VectorXcd> x =
        network::solveSparseUnestimated(m, t, rhs, ownPattern ? nullptr : shared);
    if (!x) return std::nullopt;

    Unloaded out{.V = std::vector<Complex>(static_cast<std::size_t>(n)),
                 .idealI = std::vector<Complex>(branches.size()), .drawn = Complex{}, .fed = !floating};
    for (std::size_t k = 0; k < out.V.size(); ++k) {
        if (idx[k] >= 0) out.V[k] = (*x)[idx[k]];
    }
    for (std::size_t q = 0; q < ideal.size(); ++q) out.idealI[ideal[q]] = (*x)[U + static_cast<Eigen::Index>(q)];
    for (const auto& [col, v] : drawn) out.drawn += v * (*x)[col];
    return out;
}

// Writes the element values without current over one branch whose ends stand at vin and vout (none at a free
// end): the chain's voltage on one element, its first open one, else the one at the neutral where the chain starts
// there, else its last; nothing across any element of a chain with a free end.
void writeUnloaded(Network& net, const Branch& b, Complex vin, std::optional<Complex> vout, bool startsAtNeutral) {
    const auto dipoles = b.dipoles();
    const auto senses = b.senses();
    for (const network::DipoleIndex k : dipoles) {
        net.dipole(k).setI(Complex{});
        net.dipole(k).setU(Complex{});
    }
    if (!vout || dipoles.empty()) return;
    if (dipoles.size() == 1) {
        network::Dipole& d = net.dipole(dipoles[0]);
        const Complex t = network::dipole_ratio(d);
        const Complex in = senses[0] > 0 ? vin : *vout;
        const Complex out = senses[0] > 0 ? *vout : vin;
        d.setU(t == ONE ? in - out : in / t - out);
        return;
    }
    std::size_t at = startsAtNeutral ? 0 : dipoles.size() - 1;
    for (std::size_t k = 0; k < dipoles.size(); ++k) {
        if (network::is_inf(net.dipole(dipoles[k]).Z())) {
            at = k;
            break;
        }
    }
    // The chain's balance, Vin/T − Vout = Σ s·U_k·Tcum_k / T, with the one voltage left.
    const network::ChainRatios r = b.chain();
    net.dipole(dipoles[at]).setU(static_cast<double>(senses[at]) * (vin - *vout * r.T) / r.Tcum[at]);
}

}  // namespace

Prefault prefault_state(Network& net, PortIndex fault, std::size_t count, double E,
                        std::span<const std::size_t> converters, PortPaths& paths,
                        network::ComplexSparseFactor* factor, const PortOrder& order) {
    const auto nodes = static_cast<std::size_t>(std::max(net.numNodes(), 1));
    network::BranchList& branches = net.branches();
    std::vector<BranchRole> roles;
    roles.reserve(branches.size());
    for (const Branch& b : branches) roles.push_back(roleOf(b));

    Prefault out;
    const std::optional<int> faultNode = net.port(fault).numNode();
    const Walk walk = walkFromFault(net, roles, nodes, faultNode, out.asymmetric);
    // Where the ratios round a loop do not close, the series network's own state, and what it draws from the fault's
    // bus, which the sources, their e.m.f.s at its voltages, give in the bus's place as the unit solution carries 1 A.
    std::optional<Unloaded> state;
    const std::vector<Complex>* unit = nullptr;
    Complex scale(E, 0.0);  // the e.m.f. of a potential of 1 at the fault's bus
    Complex supplied{};     // A per volt at the fault's bus, before the supply
    if (!ratiosClose(net, roles, walk)) {
        const auto f = static_cast<std::size_t>(*faultNode);
        state = solveUnloaded(net, roles, walk, f, paths, factor);
        if (state && state->fed && net.nodePotentials() && f < net.nodePotentials()->size()) {
            const Complex atFault = ONE - state->drawn * (*net.nodePotentials())[f];
            if (std::abs(atFault) > 0.0 && std::isfinite(std::abs(atFault))) {
                unit = &*net.nodePotentials();
                scale = E / atFault;
                supplied = state->drawn;
            }
        }
    }

    // By node (V): the no-load potentials with the e.m.f.s scaled so that the fault's bus stands at E, the sources'
    // supply on top of them, and the two together. Only the buses the walk reached move.
    std::vector<Complex> unloaded(nodes);
    std::vector<Complex> moved(nodes);
    std::vector<Complex> V(nodes);
    for (std::size_t k = 0; k < nodes; ++k) {
        const bool reached = state && walk.reached[k] != 0;
        unloaded[k] = reached ? scale * state->V[k] : E * walk.W[k];
        if (reached && unit != nullptr) moved[k] = -scale * supplied * (*unit)[k];
        V[k] = unloaded[k] + moved[k];
    }
    const auto nodeOf = [nodes](std::optional<int> node) -> std::optional<std::size_t> {
        if (!node || *node < 0 || static_cast<std::size_t>(*node) >= nodes) return std::nullopt;
        return static_cast<std::size_t>(*node);
    };
    const auto potential = [](const std::vector<Complex>& of, std::optional<std::size_t> node) {
        return node ? std::optional<Complex>(of[*node]) : std::nullopt;
    };
    // By element as built: its voltage and current, and its ports' potentials (portIn's, portOut's), those of an
    // element alone between two nodes found here.
    out.voltage.resize(count);
    if (state) out.current.resize(count);
    std::vector<Complex> byElement(2 * count);
    std::vector<char> placed(count, 0);
    std::vector<Complex> held;
    for (std::size_t k = 0; k < branches.size(); ++k) {
        Branch& b = branches[k];
        const std::optional<std::size_t> in = nodeOf(b.nodeIn());
        if (!in) continue;
        const std::optional<std::size_t> to = nodeOf(b.nodeOut());
        const bool circulating = state && (walk.reached[*in] != 0 || (to && walk.reached[*to] != 0));
        const bool link = to && *in != 0 && *to != 0;
        const BranchRole& r = roles[k];
        // A zero-impedance branch's current: the state's, less the unit solution's share of the supply.
        Complex idealI{};
        if (circulating && r.ideal() && !r.inert) {
            idealI = scale * (unit != nullptr ? state->idealI[k] - supplied * b.I() : state->idealI[k]);
        }
        const auto dipoles = b.dipoles();
        if (dipoles.size() == 1 && to && !r.ideal()) {
            // One element between two nodes: its voltage from its ports, its current through its impedance, which
            // to the neutral is the supply's alone (its e.m.f. holds the no-load voltage).
            const auto element = network::toSize(dipoles[0]);
            if (element >= count) continue;
            const network::Dipole& d = net.dipole(dipoles[0]);
            const bool forward = b.senses()[0] > 0;
            const std::size_t from = forward ? *in : *to;
            const std::size_t into = forward ? *to : *in;
            // The element's voltage, its portIn's potential over its own ratio t minus its portOut's: a closed branch
            // of one element has the ratio t walked forward, 1/t walked backward.
            const auto across = [&](Complex vIn, Complex vOut) {
                if (!r.closed) {
                    const Complex t = network::dipole_ratio(d);
                    return t == ONE ? vIn - vOut : vIn / t - vOut;
                }
                if (r.T == ONE) return vIn - vOut;
                return forward ? vIn / r.T - vOut : vIn * r.T - vOut;
            };
            out.voltage[element] = across(V[from], V[into]);
            byElement[2 * element] = V[from];
            byElement[2 * element + 1] = V[into];
            placed[element] = 1;
            if (circulating && r.closed) {
                out.current[element] = (link ? out.voltage[element] : across(moved[from], moved[into])) / d.Z();
            }
            continue;
        }
        // A chain, or a zero-impedance or dangling element: the branch's own sharing, on the network.
        const auto share = [&](Complex vin, std::optional<Complex> vout) {
            if (r.ideal()) {
                b.setCurrent(idealI);
                b.updateDipoles(vin, vout);
            } else {
                b.writeCurrents(vin, vout);
            }
        };
        if (circulating && link) {
            share(V[*in], V[*to]);
        } else {
            writeUnloaded(net, b, unloaded[*in], potential(unloaded, to), *in == 0 && to && *to != 0);
        }
        if (circulating && !link) {
            // A branch to the neutral, or with a free end, holds the no-load voltage as its e.m.f.: the supply's
            // current and voltages come on top of it.
            held.clear();
            for (const network::DipoleIndex d : dipoles) held.push_back(net.dipole(d).U());
            share(moved[*in], potential(moved, to));
            for (std::size_t e = 0; e < held.size(); ++e) {
                network::Dipole& d = net.dipole(dipoles[e]);
                d.setU(d.U() + held[e]);
            }
        }
        for (const network::DipoleIndex d : dipoles) {
            if (network::toSize(d) >= count) continue;
            out.voltage[network::toSize(d)] = net.dipole(d).U();
            if (circulating) out.current[network::toSize(d)] = net.dipole(d).I();
        }
    }

    // Every port on a node takes its node's potential, every port inside a chain its walk's; any other stands at E.
    std::vector<Complex> inside(2 * net.size(), Complex(E, 0.0));
    chain_ports(net, V, inside);
    const auto portPotential = [&](PortIndex p) {
        const std::optional<std::size_t> node = nodeOf(net.port(p).numNode());
        return node ? V[*node] : inside[network::toSize(p)];
    };

    for (std::size_t k = 0; k < count; ++k) {
        if (placed[k] != 0) continue;
        const network::Dipole& d = net.networkComponents()[k];
        byElement[2 * k] = portPotential(d.portInIndex());
        byElement[2 * k + 1] = portPotential(d.portOutIndex());
    }
    out.byPort = order.arrange(byElement);
    for (const std::size_t k : converters) {
        const network::Dipole& d = net.networkComponents()[k];
        const PortIndex bus = d.portIn().numNode() == 0 ? d.portOutIndex() : d.portInIndex();
        out.converterBuses.push_back(k < count ? portPotential(bus) : Complex{});
    }
    return out;
}

}  // namespace tarvolt::shortcircuit
