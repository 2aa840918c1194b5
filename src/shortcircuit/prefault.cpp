#include "shortcircuit/prefault.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "core/checked.hpp"
#include "network/admittance.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/linear_solve.hpp"
#include "network/network.hpp"
#include "network/sparse_factor.hpp"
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
// A solve through the factors stands where its componentwise backward error is within a few roundings, as the nodal
// solution's own. Above that one step of refinement through the same factors is taken where it lowers the error:
// the large pivots of zero-impedance rows leave up to a few 1e-9, which one step brings below ε.
constexpr double ACCEPTED_BACKWARD_ERROR = 4.0 * std::numeric_limits<double>::epsilon();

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

// By branch: W_in/T − W_out of a closed branch between reached buses that the walk did not cross, where its loop's
// ratios do not close; 0 elsewhere. None at all where every loop closes.
std::optional<std::vector<Complex>> closingVoltages(const Network& net, const std::vector<BranchRole>& roles,
                                                    const Walk& walk) {
    const network::BranchList& branches = net.branches();
    std::vector<Complex> closing(branches.size());
    bool any = false;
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
        if (std::norm(m) <= LOOP_CLOSURE * LOOP_CLOSURE * std::norm(walk.W[c])) continue;
        closing[k] = m;
        any = true;
    }
    if (!any) return std::nullopt;
    return closing;
}

// The componentwise backward error of x for a·x = b, maxᵢ |b − a·x|ᵢ / (|a|·|x| + |b|)ᵢ, moduli taken as |re| + |im|
// (within √2 of the true ones, without a square root per entry); r receives b − a·x.
double backwardError(const network::ComplexSparse& a, const Eigen::VectorXcd& b, const Eigen::VectorXcd& x,
                     Eigen::VectorXcd& r) {
    const auto modulus = [](Complex z) { return std::abs(z.real()) + std::abs(z.imag()); };
    r = b;
    Eigen::VectorXd size(b.size());
    for (Eigen::Index i = 0; i < b.size(); ++i) size[i] = modulus(b[i]);
    for (Eigen::Index j = 0; j < a.outerSize(); ++j) {
        for (network::ComplexSparse::InnerIterator it(a, j); it; ++it) {
            r[it.row()] -= it.value() * x[j];
            size[it.row()] += modulus(it.value()) * modulus(x[j]);
        }
    }
    double worst = 0.0;
    for (Eigen::Index i = 0; i < b.size(); ++i) {
        if (size[i] > 0.0) worst = core::nanMax(worst, modulus(r[i]) / size[i]);
    }
    return worst;
}

// ΔV by node and the zero-impedance branches' currents by branch, for W = 1 at the fault's bus.
struct Circulation {
    std::vector<Complex> dV;
    std::vector<Complex> idealI;
};

// Solves Y·ΔV = −(the closing branches' currents at W), numbered as the nodal solution numbers the positive
// sequence (one reference node per part of the network, the lowest; then a current per zero-impedance branch), so
// that its ordering serves again. None where the fault's part has no path to the neutral (no e.m.f. holds it: an
// island of inverters), or where the factorisation finds the system singular or the solve overflows.
std::optional<Circulation> circulate(const Network& net, const std::vector<BranchRole>& roles,
                                     const std::vector<Complex>& closing, std::size_t faultNode, PortPaths& paths,
                                     network::ComplexSparseFactor* shared) {
    if (!net.mutualGroups().empty()) return std::nullopt;
    const network::BranchList& branches = net.branches();
    const network::Topology& topology = net.topology();
    const int n = net.numNodes();
    const auto partOf = [&](std::size_t node) {
        const std::int32_t junction = topology.nodeJunction[node];
        return static_cast<std::size_t>(
            paths.part(topology.junctionPorts[static_cast<std::size_t>(topology.junctionStart[junction])]));
    };
    if (partOf(0) != partOf(faultNode)) return std::nullopt;
    std::vector<int> idx(static_cast<std::size_t>(n), -1);
    std::vector<char> seen(2 * net.size(), 0);
    int unknowns = 0;
    for (int k = 0; k < n; ++k) {
        const std::size_t part = partOf(static_cast<std::size_t>(k));
        if (seen[part] == 0) {
            seen[part] = 1;  // the part's lowest node: its reference
            continue;
        }
        idx[static_cast<std::size_t>(k)] = unknowns++;
    }
    std::vector<std::size_t> ideal;
    for (std::size_t k = 0; k < branches.size(); ++k) {
        if (roles[k].ideal() && !roles[k].inert) ideal.push_back(k);
    }
    const Eigen::Index U = unknowns;
    const Eigen::Index m = U + static_cast<Eigen::Index>(ideal.size());

    std::size_t stamped = 0;
    for (const BranchRole& r : roles) stamped += r.stamped() ? 1 : 0;
    std::vector<network::ComplexTriplet> t;
    t.reserve(4 * stamped + 4 * ideal.size());
    Eigen::VectorXcd rhs = Eigen::VectorXcd::Zero(m);
    for (std::size_t k = 0; k < branches.size(); ++k) {
        if (!roles[k].stamped()) continue;
        const Branch& b = branches[k];
        const network::TwoPortStamp s = b.stamp(*roles[k].pass);
        const int a = idx[static_cast<std::size_t>(*b.nodeIn())];
        const int c = idx[static_cast<std::size_t>(*b.nodeOut())];
        for (const auto& [row, toIn, toOut] : {std::tuple{a, s.yff, s.yft}, std::tuple{c, s.ytf, s.ytt}}) {
            if (row < 0) continue;
            if (a >= 0) t.emplace_back(row, a, toIn);
            if (c >= 0) t.emplace_back(row, c, toOut);
        }
        // At W the branch takes y·m / conj(T) out of its start and gives y·m into its end.
        if (closing[k] == Complex{}) continue;
        const Complex e = s.ytt * closing[k];
        if (a >= 0) rhs[a] -= e / std::conj(roles[k].T);
        if (c >= 0) rhs[c] += e;
    }
    for (std::size_t q = 0; q < ideal.size(); ++q) {
        const std::size_t k = ideal[q];
        const Branch& b = branches[k];
        const auto col = static_cast<int>(U + static_cast<Eigen::Index>(q));
        const Complex T = roles[k].T;
        const int a = idx[static_cast<std::size_t>(*b.nodeIn())];
        const int c = idx[static_cast<std::size_t>(*b.nodeOut())];
        if (a >= 0) {
            t.emplace_back(a, col, 1.0);
            t.emplace_back(col, a, 1.0 / T);
        }
        if (c >= 0) {
            t.emplace_back(c, col, -std::conj(T));
            t.emplace_back(col, c, -1.0);
        }
        rhs[col] = -closing[k];
    }
    if (m == 0) return std::nullopt;
    network::ComplexSparse a(m, m);
    a.setFromTriplets(t.begin(), t.end());
    a.makeCompressed();
    network::ComplexSparseFactor own;
    // The unit solution used the study's factorisation only above the dense solve's size.
    network::ComplexSparseFactor& lu = shared != nullptr && m > network::DENSE_SOLVE_LIMIT ? *shared : own;
    if (!lu.factorize(a)) return std::nullopt;
    Eigen::VectorXcd x = rhs;
    lu.solve(x);
    Eigen::VectorXcd r;
    const double error = backwardError(a, rhs, x, r);
    if (error > ACCEPTED_BACKWARD_ERROR) {
        lu.solve(r);
        Eigen::VectorXcd refined = x + r;
        if (backwardError(a, rhs, refined, r) < error) x.swap(refined);
    }
    // The study's later systems take the ordering; the factors would only hold memory.
    lu.releaseFactors();
    if (!x.allFinite()) return std::nullopt;

    Circulation out{.dV = std::vector<Complex>(static_cast<std::size_t>(n)),
                    .idealI = std::vector<Complex>(branches.size())};
    for (std::size_t k = 0; k < out.dV.size(); ++k) {
        if (idx[k] >= 0) out.dV[k] = x[idx[k]];
    }
    for (std::size_t q = 0; q < ideal.size(); ++q) out.idealI[ideal[q]] = x[U + static_cast<Eigen::Index>(q)];
    return out;
}

// Writes W's element values over one branch whose ends stand at vin and vout (none at a free end): no current, and
// the chain's voltage on one element, its first open one, else the one at the neutral where the chain starts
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
    std::optional<Circulation> circulation;
    Complex scale(E, 0.0);  // the e.m.f. of W = 1
    if (const auto closing = closingVoltages(net, roles, walk)) {
        circulation = circulate(net, roles, *closing, static_cast<std::size_t>(*faultNode), paths, factor);
        const Complex atFault = circulation ? ONE + circulation->dV[static_cast<std::size_t>(*faultNode)] : ONE;
        if (std::abs(atFault) > 0.0 && std::isfinite(std::abs(atFault))) {
            scale = E / atFault;
        } else {
            circulation.reset();
        }
    }

    // By node (V): W's potentials with the e.m.f.s scaled so that the fault's bus stands at E, the circulation's on
    // top of them, and the two together. Only the buses the walk reached move.
    std::vector<Complex> unloaded(nodes);
    std::vector<Complex> moved(nodes);
    std::vector<Complex> V(nodes);
    for (std::size_t k = 0; k < nodes; ++k) {
        const bool reached = circulation && walk.reached[k] != 0;
        unloaded[k] = (reached ? scale : Complex(E, 0.0)) * walk.W[k];
        if (reached) moved[k] = scale * circulation->dV[k];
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
    if (circulation) out.current.resize(count);
    std::vector<Complex> byElement(2 * count);
    std::vector<char> placed(count, 0);
    std::vector<Complex> held;
    for (std::size_t k = 0; k < branches.size(); ++k) {
        Branch& b = branches[k];
        const std::optional<std::size_t> in = nodeOf(b.nodeIn());
        if (!in) continue;
        const std::optional<std::size_t> to = nodeOf(b.nodeOut());
        const bool circulating = circulation && (walk.reached[*in] != 0 || (to && walk.reached[*to] != 0));
        const bool link = to && *in != 0 && *to != 0;
        const BranchRole& r = roles[k];
        const auto dipoles = b.dipoles();
        if (dipoles.size() == 1 && to && !r.ideal()) {
            // One element between two nodes: its voltage from its ports, its current through its impedance, which
            // to the neutral is the circulation's alone (W's e.m.f. holds W's voltage).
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
        if (circulating && link) {
            if (r.ideal()) {
                b.setCurrent(r.inert ? Complex{} : scale * circulation->idealI[k]);
                b.updateDipoles(V[*in], V[*to]);
            } else {
                b.writeCurrents(V[*in], V[*to]);
            }
        } else {
            writeUnloaded(net, b, unloaded[*in], potential(unloaded, to), *in == 0 && to && *to != 0);
        }
        if (circulating && !link) {
            // A branch to the neutral, or with a free end, holds W's e.m.f.: the circulation's current and
            // voltages come on top of W's.
            held.clear();
            for (const network::DipoleIndex d : dipoles) held.push_back(net.dipole(d).U());
            if (r.ideal()) {
                b.setCurrent(r.inert ? Complex{} : scale * circulation->idealI[k]);
                b.updateDipoles(moved[*in], potential(moved, to));
            } else {
                b.writeCurrents(moved[*in], potential(moved, to));
            }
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
