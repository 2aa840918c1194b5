#pragma once
// The load-flow side of the network: bus table and bus vectors (read by the solvers), the admission check
// and flat start of a run, and the write-back of a per-unit solution into SI element values.
//
// The bus table files every bus element (SlackBus, PVbus, PQbus) under its bus node (getBusIndex), nodes in
// the order of their first element, elements in element order. A node's type and its V and phase come from
// its main element, the one of highest priority (SlackBus 3, PVbus 2, PQbus 1), first in element order
// among equals. Everything is derived afresh at each call from the elements' present type texts and values.
//
// A node that holds no bus element (a T-junction of branches) is a load node with nothing connected: when
// branches join it to the slack node it is listed with the PQ nodes and starts at 1 pu, so that the solvers
// solve it instead of holding it at 0 V, which would short it to the neutral.
#include <complex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "network/admittance.hpp"
#include "network/port.hpp"

namespace tarvolt::network {

class Network;

// BUS_PRIORITY of the main bus element.
[[nodiscard]] int busPriority(std::string_view type);

struct BusTable {
    std::vector<int> nodes;                // bus nodes, in order of their first element
    std::vector<DipoleIndex> elementList;  // every filed element, entry after entry, in element order in each
    std::vector<int> elementStart;         // per entry of nodes and one more: where its elements begin
    std::vector<std::string> types;        // per entry of nodes: the main element's type
    std::vector<DipoleIndex> main;         // per entry of nodes: the main element
    std::vector<int> entryOf;              // node number -> entry, −1 for a node without bus element

    // The elements filed under one entry of nodes, in element order.
    [[nodiscard]] std::span<const DipoleIndex> elements(std::size_t entry) const {
        const auto begin = static_cast<std::size_t>(elementStart[entry]);
        return std::span<const DipoleIndex>(elementList).subspan(
            begin, static_cast<std::size_t>(elementStart[entry + 1]) - begin);
    }
};

[[nodiscard]] BusTable busTable(const Network& net);

enum class BusAttribute { Pgen, Qgen, Pload, Qload, V, phase };

// Per-node vector of one attribute in the elements' own units: the node sum over its bus elements, or, with
// generatorsFirst, the main element's value. 0.0 at node 0 and at nodes without bus element.
[[nodiscard]] Eigen::VectorXd busVector(const Network& net, BusAttribute attribute, bool generatorsFirst = false);

// The V vector the solvers start from: as busVector(V, true), with Ubase at the solved nodes without bus
// element.
[[nodiscard]] Eigen::VectorXd startVoltages(const Network& net);

// The bus vectors and node lists a solver reads at its start, from one bus table: each equals its getter.
struct BusVectors {
    Eigen::VectorXd V;      // as startVoltages
    Eigen::VectorXd phase;  // as busVector(phase, true)
    Eigen::VectorXd Pgen;   // as busVector(Pgen), likewise Qgen, Pload, Qload
    Eigen::VectorXd Qgen;
    Eigen::VectorXd Pload;
    Eigen::VectorXd Qload;
    std::vector<int> pvpq;  // as getIndex_PV_PQ_buses, likewise pq and pv
    std::vector<int> pq;
    std::vector<int> pv;
};

[[nodiscard]] BusVectors busVectors(const Network& net);

[[nodiscard]] std::optional<DipoleIndex> getBus(const Network& net, int numNode);
[[nodiscard]] std::optional<int> getSlackBusIndex(const Network& net);
[[nodiscard]] std::vector<int> getIndex_PV_PQ_buses(const Network& net);
[[nodiscard]] std::vector<int> getIndex_PQ_buses(const Network& net);
[[nodiscard]] std::vector<int> getIndex_PV_buses(const Network& net);

// Empty when a load flow may run; else the French reason.
[[nodiscard]] std::string checkLoadFlowNetwork(const Network& net);

// The voltage of each PV or slack node's main element is the magnitude the load flow holds there: a
// core::ValueError names the first such element, in element order, whose V is not above 0 ("réglage V du
// dipole G2 (PVbus2) : valeur 0.0 refusée : elle doit être strictement positive"). Other bus elements' V is
// not read as a set point (a PQbus starts at Ubase; a second element of a node gives way to the main one).
void checkVoltageSetPoints(const Network& net);

// What a flat start rebuilds from the elements. A load flow called on its own rebuilds everything; a caller
// that has just built part of it for its own checks, and changes nothing before the load flow, may have
// that part kept, since a rebuild would give it back as it is.
enum class FlatStartBuild {
    full,      // numbering and matrices
    matrices,  // the matrices, on the numbering in place
    none,      // neither: both in place, from a build whose assembly warned nothing (no mutual coupling)
};

// Sets the given bases, rebuilds what `build` names and puts every PQbus element at V = Ubase. A zero
// Ubase, or a zero Sbase (through Zbase), is a core::ServerError. New bases change the per-unit matrix:
// with them the matrices are always rebuilt.
void initNetwork(Network& net, std::optional<double> SBase = {}, std::optional<double> UBase = {},
                 FlatStartBuild build = FlatStartBuild::full);

// Per-unit node injections S = V·conj(Y'·V) over nodes 1..n−1 (row and column 0 left out, entry 0 is 0).
[[nodiscard]] std::pair<Eigen::VectorXd, Eigen::VectorXd> computeBusPowers(const ComplexSparse& Y,
                                                                         const Eigen::VectorXd& V,
                                                                         const Eigen::VectorXd& angV);

// Bus setters, SI vectors by node number (MW, Mvar, kV line to line, rad).
void setPslackBus(Network& net, const Eigen::VectorXd& P);
void setQgenBuses(Network& net, const Eigen::VectorXd& Q);
void setVBuses(Network& net, const Eigen::VectorXd& V);
void setPhaseVBuses(Network& net, const Eigen::VectorXd& phase);

// Writes a per-unit solution back (P, Q injections on Sbase, V on Ubase, angV in rad).
void setLoadFlowResults(Network& net, const Eigen::VectorXd& P, const Eigen::VectorXd& Q, const Eigen::VectorXd& V,
                        const Eigen::VectorXd& angV);

}  // namespace tarvolt::network
