#include "network/bus_tables.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/domain.hpp"
#include "core/errors.hpp"
#include "core/value.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "network/topology.hpp"

namespace tarvolt::network {
namespace {

double attributeOf(const Dipole& d, BusAttribute attribute) {
    switch (attribute) {
        case BusAttribute::Pgen:
            return d.Pgen();
        case BusAttribute::Qgen:
            return d.Qgen();
        case BusAttribute::Pload:
            return d.Pload();
        case BusAttribute::Qload:
            return d.Qload();
        case BusAttribute::V:
            return d.V();
        case BusAttribute::phase:
            return d.phase();
    }
    return 0.0;
}

// The bus priority of a kind, which its type text maps to word for word: 0 exactly for no bus kind.
int priorityOfKind(ElementKind kind) {
    switch (kind) {
    case ElementKind::SlackBus:
        return 3;
    case ElementKind::PVbus:
        return 2;
    case ElementKind::PQbus:
        return 1;
    case ElementKind::Other:
    case ElementKind::DCvoltageSource:
    case ElementKind::ACvoltageSource:
    case ElementKind::DCcurrentSource:
    case ElementKind::ACcurrentSource:
    case ElementKind::Resistor:
    case ElementKind::Admittance:
    case ElementKind::Inductor:
    case ElementKind::Capacitor:
    case ElementKind::Impedance:
    case ElementKind::Amperemeter:
    case ElementKind::Voltmeter:
    case ElementKind::Switch:
        break;
    }
    return 0;
}

const std::string& typeText(const Dipole& d) {
    static const std::string none;
    return d.type() ? *d.type() : none;
}

// The bus table; its type texts are copied only for a caller that reads them: every use in this file asks
// the main element's kind instead, which its type text maps to word for word.
enum class FiledTypes { copied, left };

BusTable fileBuses(const Network& net, FiledTypes types) {
    BusTable table;
    table.entryOf.assign(static_cast<std::size_t>(net.numNodes()), -1);
    // Elements of different nodes come interleaved in element order: each is noted with its entry first,
    // then all are filed in one counting pass, which keeps element order within every entry and spares a
    // list per node.
    // Room for every element and every node at once: the table is built three times per load flow.
    std::vector<std::pair<int, DipoleIndex>> filed;
    filed.reserve(net.size());
    std::vector<int> mainPriority;
    const auto nodeCount = static_cast<std::size_t>(net.numNodes());
    mainPriority.reserve(nodeCount);
    table.nodes.reserve(nodeCount);
    table.main.reserve(nodeCount);
    for (const Dipole& d : net.networkComponents()) {
        // The element's kind is derived from its type text: the priority of that text, without reading it.
        const int priority = priorityOfKind(d.kind());
        if (priority == 0) continue;
        const std::optional<int> k = d.getBusIndex();
        if (!k || *k < 0 || *k >= static_cast<int>(nodeCount)) continue;
        int& entry = table.entryOf[*k];
        if (entry < 0) {
            entry = static_cast<int>(table.nodes.size());
            table.nodes.push_back(*k);
            table.main.push_back(d.index());
            mainPriority.push_back(priority);
        } else if (priority > mainPriority[static_cast<std::size_t>(entry)]) {
            table.main[static_cast<std::size_t>(entry)] = d.index();
            mainPriority[static_cast<std::size_t>(entry)] = priority;
        }
        filed.emplace_back(entry, d.index());
    }
    table.elementStart.assign(table.nodes.size() + 1, 0);
    for (const auto& [entry, element] : filed) ++table.elementStart[static_cast<std::size_t>(entry) + 1];
    for (std::size_t e = 0; e < table.nodes.size(); ++e) table.elementStart[e + 1] += table.elementStart[e];
    table.elementList.resize(filed.size());
    std::vector<int> next(table.elementStart.begin(), table.elementStart.end() - 1);
    for (const auto& [entry, element] : filed) {
        table.elementList[static_cast<std::size_t>(next[static_cast<std::size_t>(entry)]++)] = element;
    }
    if (types == FiledTypes::copied) {
        table.types.reserve(table.nodes.size());
        for (const DipoleIndex m : table.main) table.types.push_back(typeText(net.dipole(m)));
    }
    return table;
}

ElementKind mainKind(const Network& net, const BusTable& table, std::size_t entry) {
    return net.dipole(table.main[entry]).kind();
}

// The nodes without bus element that the load flow solves: those joined to the slack node through branches
// that carry current. A part cut off from the slack (behind an open switch) stays out, as it always was:
// listing it would make the solvers' matrices singular for a part that is simply not fed.
// Only nodes without bus element are ever marked, so when every node but 0 holds one the tracing decides
// nothing. It is left out only where it could not have thrown either: its open tests read the elements of
// every branch (a branch of elements needs its network) and form their impedances, which fails only at a
// frequency that is not a real number.
bool tracingDecidesNothing(const Network& net, const BusTable& table) {
    for (int k = 1; k < net.numNodes(); ++k) {
        if (table.entryOf[static_cast<std::size_t>(k)] < 0) return false;
    }
    if (!net.f().real()) return false;
    for (const Branch& b : net.branches()) {
        if (b.owner() != &net && !b.dipoles().empty()) return false;
    }
    return true;
}

std::vector<char> solvedBareNodes(const Network& net, const BusTable& table) {
    const int n = net.numNodes();
    std::vector<char> solved(static_cast<std::size_t>(n), 0);
    int slack = -1;
    for (int k = 0; k < n && slack < 0; ++k) {
        const int entry = table.entryOf[k];
        if (entry >= 0 && mainKind(net, table, static_cast<std::size_t>(entry)) == ElementKind::SlackBus) slack = k;
    }
    if (slack < 0 || tracingDecidesNothing(net, table)) return solved;
    std::vector<int> parent(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) parent[k] = k;
    const auto root = [&parent](int k) {
        while (parent[k] != k) {
            parent[k] = parent[parent[k]];
            k = parent[k];
        }
        return k;
    };
    for (const Branch& b : net.branches()) {
        if (b.isOpen() || b.hasCurrentSource() || b.isSelfLoop()) continue;
        if (*b.nodeIn() >= n || *b.nodeOut() >= n) continue;  // a tracing older than the numbering
        parent[root(*b.nodeIn())] = root(*b.nodeOut());
    }
    const int fed = root(slack);
    for (int k = 1; k < n; ++k) {
        if (table.entryOf[k] < 0 && root(k) == fed) solved[k] = 1;
    }
    return solved;
}

// The solved nodes 1..n−1 by type, each list ascending; a solved node without bus element counts as "PQbus".
struct NodeLists {
    std::vector<int> pvpq;
    std::vector<int> pq;
    std::vector<int> pv;
};

NodeLists nodeLists(const Network& net, const BusTable& table, const std::vector<char>& bare) {
    NodeLists lists;
    const int n = net.numNodes();
    for (int k = 1; k < n; ++k) {
        const int entry = table.entryOf[k];
        if (entry < 0 && !bare[k]) continue;
        const ElementKind kind = entry < 0 ? ElementKind::PQbus : mainKind(net, table, static_cast<std::size_t>(entry));
        const bool pv = kind == ElementKind::PVbus;
        const bool pq = !pv && kind == ElementKind::PQbus;
        if (!pv && !pq) continue;
        lists.pvpq.push_back(k);
        (pv ? lists.pv : lists.pq).push_back(k);
    }
    return lists;
}

NodeLists nodeLists(const Network& net) {
    const BusTable table = fileBuses(net, FiledTypes::left);
    return nodeLists(net, table, solvedBareNodes(net, table));
}

Eigen::VectorXd busVector(const Network& net, const BusTable& table, BusAttribute attribute, bool generatorsFirst) {
    Eigen::VectorXd v = Eigen::VectorXd::Zero(net.numNodes());
    for (std::size_t e = 0; e < table.nodes.size(); ++e) {
        double value = 0.0;
        if (generatorsFirst) {
            value = attributeOf(net.dipole(table.main[e]), attribute);
        } else {
            for (const DipoleIndex d : table.elements(e)) value += attributeOf(net.dipole(d), attribute);
        }
        v[table.nodes[e]] = value;
    }
    return v;
}

Eigen::VectorXd startVoltages(const Network& net, const BusTable& table, const std::vector<char>& bare) {
    Eigen::VectorXd v = busVector(net, table, BusAttribute::V, true);
    for (int k = 1; k < net.numNodes(); ++k) {
        if (bare[k]) v[k] = net.Ubase();
    }
    return v;
}

// The main element takes the node's balance: the node's total less what its other elements schedule.
void setMainBalance(Network& net, const BusTable& table, std::size_t entry, double value, bool active) {
    const DipoleIndex gen = table.main[entry];
    // Each sum is formed on its own, then combined: adding term by term rounds differently.
    double load = 0.0;
    double otherGeneration = 0.0;
    for (const DipoleIndex d : table.elements(entry)) load += active ? net.dipole(d).Pload() : net.dipole(d).Qload();
    for (const DipoleIndex d : table.elements(entry)) {
        if (d != gen) otherGeneration += active ? net.dipole(d).Pgen() : net.dipole(d).Qgen();
    }
    const double total = value + load - otherGeneration;
    if (active) {
        net.dipole(gen).setPgen(core::Value(total));
    } else {
        net.dipole(gen).setQgen(core::Value(total));
    }
}

void setPslackBus(Network& net, const BusTable& table, const Eigen::VectorXd& P) {
    for (std::size_t e = 0; e < table.nodes.size(); ++e) {
        if (mainKind(net, table, e) == ElementKind::SlackBus) setMainBalance(net, table, e, P[table.nodes[e]], true);
    }
}

void setQgenBuses(Network& net, const BusTable& table, const Eigen::VectorXd& Q) {
    for (std::size_t e = 0; e < table.nodes.size(); ++e) {
        const ElementKind kind = mainKind(net, table, e);
        if (kind == ElementKind::SlackBus || kind == ElementKind::PVbus) {
            setMainBalance(net, table, e, Q[table.nodes[e]], false);
        }
    }
}

void setVBuses(Network& net, const BusTable& table, const Eigen::VectorXd& V) {
    for (std::size_t e = 0; e < table.nodes.size(); ++e) {
        for (const DipoleIndex d : table.elements(e)) net.dipole(d).setV(core::Value(V[table.nodes[e]]));
    }
}

void setPhaseVBuses(Network& net, const BusTable& table, const Eigen::VectorXd& phase) {
    for (std::size_t e = 0; e < table.nodes.size(); ++e) {
        for (const DipoleIndex d : table.elements(e)) net.dipole(d).setPhase(core::Value(phase[table.nodes[e]]));
    }
}

}  // namespace

int busPriority(std::string_view type) { return priorityOfKind(kindOfType(type)); }

BusTable busTable(const Network& net) { return fileBuses(net, FiledTypes::copied); }

Eigen::VectorXd busVector(const Network& net, BusAttribute attribute, bool generatorsFirst) {
    return busVector(net, fileBuses(net, FiledTypes::left), attribute, generatorsFirst);
}

Eigen::VectorXd startVoltages(const Network& net) {
    const BusTable table = fileBuses(net, FiledTypes::left);
    return startVoltages(net, table, solvedBareNodes(net, table));
}

BusVectors busVectors(const Network& net) {
    // One table and one tracing of the fed nodes for all nine: nothing in between changes a type, a bus
    // node or a value, so each comes out as its own getter would give it.
    const BusTable table = fileBuses(net, FiledTypes::left);
    const std::vector<char> bare = solvedBareNodes(net, table);
    NodeLists lists = nodeLists(net, table, bare);
    // The six vectors in one walk of the nodes, each entry written once (so none is cleared first); every
    // node sum still runs over its elements in element order, starting from 0.0, as busVector forms it.
    const int n = net.numNodes();
    BusVectors buses{.V = Eigen::VectorXd(n),
                     .phase = Eigen::VectorXd(n),
                     .Pgen = Eigen::VectorXd(n),
                     .Qgen = Eigen::VectorXd(n),
                     .Pload = Eigen::VectorXd(n),
                     .Qload = Eigen::VectorXd(n),
                     .pvpq = std::move(lists.pvpq),
                     .pq = std::move(lists.pq),
                     .pv = std::move(lists.pv)};
    const double ubase = net.Ubase();
    for (int k = 0; k < n; ++k) {
        const int entry = table.entryOf[static_cast<std::size_t>(k)];
        if (entry < 0) {
            buses.V[k] = bare[static_cast<std::size_t>(k)] ? ubase : 0.0;
            buses.phase[k] = buses.Pgen[k] = buses.Qgen[k] = buses.Pload[k] = buses.Qload[k] = 0.0;
            continue;
        }
        const Dipole& main = net.dipole(table.main[static_cast<std::size_t>(entry)]);
        buses.V[k] = main.V();
        buses.phase[k] = main.phase();
        double pgen = 0.0;
        double qgen = 0.0;
        double pload = 0.0;
        double qload = 0.0;
        for (const DipoleIndex di : table.elements(static_cast<std::size_t>(entry))) {
            const Dipole& d = net.dipole(di);
            pgen += d.Pgen();
            qgen += d.Qgen();
            pload += d.Pload();
            qload += d.Qload();
        }
        buses.Pgen[k] = pgen;
        buses.Qgen[k] = qgen;
        buses.Pload[k] = pload;
        buses.Qload[k] = qload;
    }
    return buses;
}

std::optional<DipoleIndex> getBus(const Network& net, int numNode) {
    if (numNode < 0 || numNode >= net.numNodes()) return std::nullopt;
    const BusTable table = fileBuses(net, FiledTypes::left);
    const int entry = table.entryOf[numNode];
    if (entry < 0) return std::nullopt;
    return table.main[entry];
}

std::optional<int> getSlackBusIndex(const Network& net) {
    const BusTable table = fileBuses(net, FiledTypes::left);
    for (int k = 0; k < net.numNodes(); ++k) {
        const int entry = table.entryOf[k];
        if (entry >= 0 && mainKind(net, table, static_cast<std::size_t>(entry)) == ElementKind::SlackBus) return k;
    }
    return std::nullopt;
}

std::vector<int> getIndex_PV_PQ_buses(const Network& net) { return nodeLists(net).pvpq; }
std::vector<int> getIndex_PQ_buses(const Network& net) { return nodeLists(net).pq; }
std::vector<int> getIndex_PV_buses(const Network& net) { return nodeLists(net).pv; }

std::string checkLoadFlowNetwork(const Network& net) {
    // A node's main element is a SlackBus exactly when one of its bus elements is, SlackBus being of the
    // highest priority: the nodes that hold one are counted without a bus table.
    const int n = net.numNodes();
    std::vector<char> holdsSlack(static_cast<std::size_t>(n), 0);
    int slacks = 0;
    for (const Dipole& d : net.networkComponents()) {
        if (d.kind() != ElementKind::SlackBus) continue;
        const std::optional<int> k = d.getBusIndex();
        if (!k || *k < 0 || *k >= n) continue;
        char& holds = holdsSlack[static_cast<std::size_t>(*k)];
        slacks += holds ? 0 : 1;
        holds = 1;
    }
    if (slacks != 1) return fmt::format("le load flow nécessite exactement un SlackBus ({} trouvé(s))", slacks);
    for (const Branch& b : net.branches()) {
        if (b.isIdeal()) return "branche d'impédance nulle entre bus : non supportée en load flow";
    }
    return "";
}

void checkVoltageSetPoints(const Network& net) {
    // Filed only once a set point is found wanting, which a sound request never has.
    std::optional<BusTable> table;
    for (const Dipole& d : net.networkComponents()) {
        const ElementKind kind = d.kind();
        if (kind != ElementKind::PVbus && kind != ElementKind::SlackBus) continue;
        // A magnitude of 0 or below has no angle to hold and no power to carry: the load flow would
        // answer a collapsed network, or one turned by half a turn, for a set point that means nothing.
        const std::optional<std::string> fault = core::domainFault(d.V(), core::Domain::Positive);
        if (!fault) continue;
        const std::optional<int> k = d.getBusIndex();
        if (!k || *k < 0 || *k >= net.numNodes()) continue;
        if (!table) table = fileBuses(net, FiledTypes::left);
        const int entry = table->entryOf[static_cast<std::size_t>(*k)];
        if (entry < 0 || table->main[static_cast<std::size_t>(entry)] != d.index()) continue;
        throw core::ValueError(fmt::format("réglage V du dipole {} : {}", d.label(), *fault));
    }
}

void initNetwork(Network& net, std::optional<double> SBase, std::optional<double> UBase, FlatStartBuild build) {
    if ((SBase || UBase) && build == FlatStartBuild::none) build = FlatStartBuild::matrices;
    if (SBase) net.setSbase(*SBase);
    if (UBase) net.setUbase(*UBase);
    // Every per-unit voltage of the run divides by Ubase: a zero base would turn them into silent infinities.
    if (net.Ubase() == 0.0) throw core::ServerError("division par zéro : la tension de base Ubase est nulle");
    switch (build) {
    case FlatStartBuild::full:
        net.buildAdmittanceMatrices();
        break;
    case FlatStartBuild::matrices:
        keepNumbering(net);
        net.assembleAdmittanceMatrices();
        break;
    case FlatStartBuild::none:
        keepNumbering(net);
        break;
    }
    const double ubase = net.Ubase();
    for (Dipole& d : net.networkComponents()) {
        if (d.kind() == ElementKind::PQbus) d.setV(core::Value(ubase));  // the kind of the type text "PQbus"
    }
}

std::pair<Eigen::VectorXd, Eigen::VectorXd> computeBusPowers(const ComplexSparse& Y, const Eigen::VectorXd& V,
                                                             const Eigen::VectorXd& angV) {
    const Eigen::Index n = Y.rows();
    Eigen::VectorXcd vc(n);
    for (Eigen::Index k = 0; k < n; ++k) vc[k] = V[k] * std::exp(std::complex<double>(0.0, angV[k]));
    // Row sums in ascending column order over the stored entries, as the dense product would take them
    // (the entries it adds beyond these are exact zeros).
    Eigen::VectorXcd current = Eigen::VectorXcd::Zero(n);
    for (Eigen::Index col = 1; col < Y.outerSize(); ++col) {
        for (ComplexSparse::InnerIterator it(Y, col); it; ++it) {
            if (it.row() >= 1) current[it.row()] += it.value() * vc[col];
        }
    }
    Eigen::VectorXd P = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd Q = Eigen::VectorXd::Zero(n);
    for (Eigen::Index k = 1; k < n; ++k) {
        const std::complex<double> s = vc[k] * std::conj(current[k]);
        P[k] = s.real();
        Q[k] = s.imag();
    }
    return {P, Q};
}

void setPslackBus(Network& net, const Eigen::VectorXd& P) { setPslackBus(net, fileBuses(net, FiledTypes::left), P); }
void setQgenBuses(Network& net, const Eigen::VectorXd& Q) { setQgenBuses(net, fileBuses(net, FiledTypes::left), Q); }
void setVBuses(Network& net, const Eigen::VectorXd& V) { setVBuses(net, fileBuses(net, FiledTypes::left), V); }
void setPhaseVBuses(Network& net, const Eigen::VectorXd& phase) {
    setPhaseVBuses(net, fileBuses(net, FiledTypes::left), phase);
}

void setLoadFlowResults(Network& net, const Eigen::VectorXd& P, const Eigen::VectorXd& Q, const Eigen::VectorXd& V,
                        const Eigen::VectorXd& angV) {
    const double sbase = net.Sbase();
    const double ubase = net.Ubase();
    // The write-back changes values only, never a type or a bus node: one table serves every step.
    const BusTable table = fileBuses(net, FiledTypes::left);
    setPslackBus(net, table, P * sbase);
    setQgenBuses(net, table, Q * sbase);
    setVBuses(net, table, V * ubase);
    setPhaseVBuses(net, table, angV);

    const double sqrt3 = std::sqrt(3.0);
    const Eigen::Index n = V.size();
    // Each node's rotation e^(j·angle) is formed once, for its phase potential and its bus elements' voltage.
    std::vector<std::complex<double>> rotation(static_cast<std::size_t>(n));
    std::vector<std::complex<double>> vph(static_cast<std::size_t>(n));
    for (Eigen::Index k = 0; k < n; ++k) {
        rotation[k] = std::exp(std::complex<double>(0.0, angV[k]));
        vph[k] = V[k] * rotation[k] * ubase * 1000.0 / sqrt3;
    }

    for (Branch& b : net.branches()) {
        const std::complex<double> vin = vph[*b.nodeIn()];
        const std::optional<std::complex<double>> vout =
            b.nodeOut() ? std::optional<std::complex<double>>(vph[*b.nodeOut()]) : std::nullopt;
        b.writeCurrents(vin, vout);
        for (const DipoleIndex d : b.dipoles()) net.dipole(d).setU(net.dipole(d).U() * sqrt3);
    }
    // Nothing above reads the potentials: they are handed over whole once the branches are written.
    net.setNodePotentials(std::move(vph));

    for (std::size_t e = 0; e < table.nodes.size(); ++e) {
        const int k = table.nodes[e];
        const std::complex<double> vll = V[k] * ubase * 1000.0 * rotation[k];
        for (const DipoleIndex di : table.elements(e)) {
            Dipole& d = net.dipole(di);
            // Net power of the element: a PQbus counts its consumption positive, the others their generation;
            // either way the generation and the load of one element both enter its current.
            const std::complex<double> s =
                d.kind() == ElementKind::PQbus ? std::complex<double>(d.Pload() - d.Pgen(), d.Qload() - d.Qgen()) * 1e6
                                               : std::complex<double>(d.Pgen() - d.Pload(), d.Qgen() - d.Qload()) * 1e6;
            d.setU(vll);
            d.setI(std::abs(vll) > 0.0 ? std::conj(s / (sqrt3 * vll)) : std::complex<double>{});
        }
    }
}

}  // namespace tarvolt::network
