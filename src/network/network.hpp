#pragma once
// network/: ports, elements and branches, the Network, its admittance pattern, nodal solution and bus tables.
// Uses core; third party Eigen, and SuiteSparse KLU, which only this folder includes.
//
// The circuit of one calculation: its elements, the values that hold for the whole circuit, and the state
// its calculations leave behind.
//
// A Network is created once per request (std::make_unique) and is neither copied nor moved: its elements
// keep a back-pointer to it. It owns its elements by value in creation order; element d owns the port slots
// 2·d (portIn) and 2·d + 1 (portOut), whose connection sets the network keeps (see port.hpp).
// Invariant: connections_ has exactly two slots per element of dipoles_, and every element's index() is its
// position in dipoles_.
//
// Derived state (node numbers, junction tables, branches, coupling groups, matrices, node potentials) holds
// what the last operation that fills it computed; nothing marks it out of date. Every calculation starts
// with getAdmittanceMatrix, directly or through potentials or initNetwork, which rebuilds all of it from the
// elements, so a caller that changed the circuit rebuilds before it reads. Only a caller that has just built
// part of it itself, and changed nothing since, may tell initNetwork to keep that part (FlatStartBuild).
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "core/large_block.hpp"
#include "core/value.hpp"
#include "network/admittance.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/linear_solve.hpp"
#include "network/mutual.hpp"
#include "network/port.hpp"
#include "network/topology.hpp"

namespace tarvolt::network {

class Network {
public:
    explicit Network(core::Value f = 50.0);
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;
    Network(Network&&) = delete;
    Network& operator=(Network&&) = delete;
    ~Network() = default;

    // Frequency in Hz, stored as given (a text is kept, and the first impedance read then fails).
    [[nodiscard]] const core::Value& f() const { return f_; }
    void setF(core::Value f) { f_ = std::move(f); }
    // Base power (MVA) and base voltage (kV line to line), stored unchecked.
    [[nodiscard]] double Sbase() const { return Sbase_; }
    void setSbase(double sbase) { Sbase_ = sbase; }
    [[nodiscard]] double Ubase() const { return Ubase_; }
    void setUbase(double ubase) { Ubase_ = ubase; }
    // Ubase² / Sbase (ohm) and Sbase / (√3·Ubase)·1000 (A); a zero base is a core::ServerError.
    [[nodiscard]] double Zbase() const;
    [[nodiscard]] double Ibase() const;

    [[nodiscard]] const std::string& problemType() const { return problemType_; }
    void setProblemType(std::string type) { problemType_ = std::move(type); }
    [[nodiscard]] std::optional<std::int64_t> networkNeutralPortId() const { return networkNeutralPortId_; }
    void setNetworkNeutralPortId(std::optional<std::int64_t> id) { networkNeutralPortId_ = id; }

    // Elements, in creation order.
    [[nodiscard]] std::span<const Dipole> networkComponents() const { return dipoles_; }
    [[nodiscard]] std::span<Dipole> networkComponents() { return dipoles_; }
    [[nodiscard]] const Dipole& dipole(DipoleIndex d) const { return dipoles_[toSize(d)]; }
    [[nodiscard]] Dipole& dipole(DipoleIndex d) { return dipoles_[toSize(d)]; }
    [[nodiscard]] std::size_t size() const { return dipoles_.size(); }
    // Appends a new element with two fresh ports owned by it; `typ` and `owner` default to none, `name` to
    // the empty text. The element classes (element_classes.hpp) build on this. The values are taken over
    // where they are, not copied into the call first: every element of a request comes through here.
    DipoleIndex addDipole(std::optional<std::string>&& typ = std::nullopt, core::Value&& owner = {},
                          core::Value&& name = std::string{});
    // The same for an element of a known kind (not Other), whose type text is typeOfKind(kind).
    DipoleIndex addDipole(ElementKind kind, core::Value&& owner, core::Value&& name);
    // Room for `count` more elements. A reader that knows how many it will add says so first: growing the
    // list one element at a time moves every element (some 800 bytes each) several times.
    void reserve(std::size_t count) {
        dipoles_.reserve(dipoles_.size() + count);
        connections_.reserve(2 * count);
    }
    // Takes the element out; later elements move down one place (their indices and port slots with them)
    // and keep their order and connections. core::ValueError when there is no such element.
    void removeFromNetwork(DipoleIndex d);

    // Ports by slot.
    [[nodiscard]] const Port& port(PortIndex p) const;
    [[nodiscard]] Port& port(PortIndex p);
    [[nodiscard]] const ConnectionSets& connections() const { return connections_; }
    // Puts back connection sets copied from connections() while the network held the elements it holds now
    // (two slots each), undoing every connect and detach since.
    void setConnections(ConnectionSets connections) { connections_ = std::move(connections); }
    [[nodiscard]] std::vector<PortIndex> connectedPorts(PortIndex p) const { return connections_.connectedPorts(p); }
    // Joins the connection sets of the two ports.
    void connect(PortIndex a, PortIndex b) { connections_.connect(a, b); }
    // Takes the port out of its connection set (the others stop listing it; it lists none).
    void detach(PortIndex p) { connections_.detach(p); }
    // Joins the port to every port that its IdConnectedPorts names, in list order; an identifier that names
    // no port, or names the port itself, is skipped without a word.
    void updateConnectedPorts(PortIndex p, const PortLookup& lookup);
    // Resolves the connections of every element, portIn then portOut, in element order, through one
    // identifier look-up built here.
    void updateConnectedPorts();

    // Branch list of the last tracing.
    [[nodiscard]] const BranchList& branches() const { return branches_; }
    [[nodiscard]] BranchList& branches() { return branches_; }
    void setBranches(BranchList branches) { branches_ = std::move(branches); }

    // Node count and the first port of each node, from the last node numbering.
    [[nodiscard]] int numNodes() const { return numNodes_; }
    void setNumNodes(int count) { numNodes_ = count; }
    [[nodiscard]] const std::vector<PortIndex>& nodes() const { return nodes_; }
    void setNodes(std::vector<PortIndex> nodes) { nodes_ = std::move(nodes); }

    // Node potentials of the last solution (V, phase to neutral), indexed by node number.
    [[nodiscard]] const std::optional<std::vector<std::complex<double>>>& nodePotentials() const {
        return nodePotentials_;
    }
    void setNodePotentials(std::optional<std::vector<std::complex<double>>> potentials) {
        nodePotentials_ = std::move(potentials);
    }

    // Status of the last solution. errorMessage empty means no failure. The nodal solution empties it and
    // sets its own text (setErrorMessage); a load-flow failure only adds one while none is there
    // (setFirstErrorMessage), so the first cause of a failed request is the one reported.
    [[nodiscard]] const std::string& errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::string message) { errorMessage_ = std::move(message); }
    void setFirstErrorMessage(std::string message) {
        if (errorMessage_.empty()) errorMessage_ = std::move(message);
    }
    // None until a load-flow solver ran; the iteration count is 0 until then.
    [[nodiscard]] std::optional<bool> converged() const { return converged_; }
    void setConverged(std::optional<bool> converged) { converged_ = converged; }
    [[nodiscard]] std::optional<int> iterations() const { return iterations_; }
    void setIterations(std::optional<int> iterations) { iterations_ = iterations; }
    // French sentences, in the order they arose; never removed.
    [[nodiscard]] const std::vector<std::string>& warnings() const { return warnings_; }
    void addWarning(std::string warning) { warnings_.push_back(std::move(warning)); }

    // Always 0.0.
    [[nodiscard]] double findLinLosses() const { return 0.0; }

    // ---- Topology (topology.hpp) -------------------------------------------------------------------
    // Numbers the nodes; returns the first port of each node's junction.
    const std::vector<PortIndex>& findNodes() { return network::findNodes(*this); }
    // Traces the branches from the last numbering.
    BranchList& findBranches() { return network::findBranches(*this); }
    // Branch numbers whose end nodes are those of the two ports.
    [[nodiscard]] std::vector<int> findBranchesBetweenNodes(PortIndex node1, PortIndex node2) const {
        return network::findBranchesBetweenNodes(*this, node1, node2);
    }
    [[nodiscard]] const Topology& topology() const { return topology_; }
    [[nodiscard]] Topology& topology() { return topology_; }
    [[nodiscard]] const std::vector<DipoleIndex>& isolatedDipoles() const { return topology_.isolatedDipoles; }
    // Numbers the nodes and traces the branches, the first half of buildAdmittanceMatrices.
    void numberNetwork() { network::numberNetwork(*this); }

    // ---- Nodal matrices (admittance.hpp) ------------------------------------------------------------
    // Renumbers the nodes, retraces the branches, rebuilds the coupling groups and the admittance matrix in
    // siemens and per unit; returns the matrix without node 0.
    ComplexSparse getAdmittanceMatrix();
    // The same build for a caller that only reads the stored matrices: the copy without node 0 is not made.
    // It is the numbering (numberNetwork) followed by assembleAdmittanceMatrices.
    void buildAdmittanceMatrices();
    // The coupling groups and both matrices from the node numbering and branches already in place, for a
    // caller that numbered the network itself and has changed nothing since.
    void assembleAdmittanceMatrices();
    // Y × Zbase of the last build (0 × 0 before the first).
    [[nodiscard]] const ComplexSparse& admittanceMatrixPU() const { return admittancePU_; }
    // Y in siemens of the last build; all zero, of the new size, after a node numbering alone.
    [[nodiscard]] const ComplexSparse& admittanceMatrixSI() const { return admittanceSI_; }
    // The dense forms, computed on each call from the last build and kept nowhere (no calculation reads
    // them; the impedance matrices cost an SVD and an inverse). No value before the first numbering; the
    // impedance matrices have none when the reduced matrix is empty or its condition number reaches 10^12.
    [[nodiscard]] std::optional<Eigen::MatrixXcd> admittanceMatrix() const;
    [[nodiscard]] std::optional<Eigen::MatrixXcd> impedanceMatrix() const;
    [[nodiscard]] std::optional<Eigen::MatrixXcd> impedanceMatrixPU() const;
    // Called by node numbering: an all-zero admittance matrix of the new size.
    void resetAdmittanceMatrix();

    // Shunt admittances (S) on the nodes of bus elements, in insertion order; writing an element again keeps
    // its place.
    [[nodiscard]] const std::vector<std::pair<DipoleIndex, std::complex<double>>>& busShunts() const {
        return busShunts_;
    }
    void setBusShunt(DipoleIndex element, std::complex<double> y);
    void eraseBusShunt(DipoleIndex element);  // no effect when absent

    // ---- Mutual coupling (mutual.hpp) ---------------------------------------------------------------
    [[nodiscard]] const MutualResolver& mutualResolver() const { return mutualResolver_; }
    void setMutualResolver(MutualResolver resolver) { mutualResolver_ = std::move(resolver); }
    [[nodiscard]] const std::vector<MutualGroup>& mutualGroups() const { return mutualGroups_; }
    // Branch number -> place in its coupling group, none for an uncoupled branch.
    [[nodiscard]] const std::vector<std::optional<MutualPlace>>& mutualOf() const { return mutualOf_; }
    void setMutualGroups(std::vector<MutualGroup> groups, std::vector<std::optional<MutualPlace>> places) {
        mutualGroups_ = std::move(groups);
        mutualOf_ = std::move(places);
    }

    // ---- Nodal solution (nodal_solution.hpp) --------------------------------------------------------
    // Solves the node potentials of the linear circuit; empty after a failure (see errorMessage).
    std::vector<std::complex<double>> potentials(SolvePath path = SolvePath::Automatic);
    std::optional<int> findMesh();
    [[nodiscard]] std::vector<int> referenceNodes() const;

    // ---- Load flow (bus_tables.hpp) -----------------------------------------------------------------
    [[nodiscard]] Eigen::VectorXd getPgenBuses() const;
    [[nodiscard]] Eigen::VectorXd getQgenBuses() const;
    [[nodiscard]] Eigen::VectorXd getPloadBuses() const;
    [[nodiscard]] Eigen::VectorXd getQloadBuses() const;
    // kV line to line of each node's main bus element; Ubase (1 pu) at nodes without bus element that are
    // fed from the slack node.
    [[nodiscard]] Eigen::VectorXd getVBuses() const;
    [[nodiscard]] Eigen::VectorXd getPhaseVBuses() const;
    [[nodiscard]] std::optional<DipoleIndex> getBus(int numNode) const;
    [[nodiscard]] std::optional<int> getSlackBusIndex() const;
    // Ascending; nodes without bus element fed from the slack node count as PQ nodes.
    [[nodiscard]] std::vector<int> getIndex_PV_PQ_buses() const;
    [[nodiscard]] std::vector<int> getIndex_PQ_buses() const;
    [[nodiscard]] std::vector<int> getIndex_PV_buses() const;
    [[nodiscard]] std::string checkLoadFlowNetwork() const;
    void initNetwork(std::optional<double> SBase = {}, std::optional<double> UBase = {});
    [[nodiscard]] static std::pair<Eigen::VectorXd, Eigen::VectorXd> computeBusPowers(const ComplexSparse& Y,
                                                                                    const Eigen::VectorXd& V,
                                                                                    const Eigen::VectorXd& angV);
    void setPslackBus(const Eigen::VectorXd& P);
    void setQgenBuses(const Eigen::VectorXd& Q);
    void setVBuses(const Eigen::VectorXd& V);
    void setPhaseVBuses(const Eigen::VectorXd& phase);
    void setLoadFlowResults(const Eigen::VectorXd& P, const Eigen::VectorXd& Q, const Eigen::VectorXd& V,
                            const Eigen::VectorXd& angV);

private:
    // Appends an element made from `args` (after the network and its index) with its two port slots.
    template <class... Args>
    DipoleIndex appendDipole(Args&&... args) {
        const DipoleIndex index{static_cast<std::int32_t>(dipoles_.size())};
        dipoles_.emplace_back(*this, index, std::forward<Args>(args)...);
        connections_.addPorts(2);
        return index;
    }

    core::Value f_;
    int numNodes_ = 0;
    std::vector<PortIndex> nodes_;
    std::string problemType_ = "linearSystem";
    std::optional<std::vector<std::complex<double>>> nodePotentials_;
    BranchList branches_;
    std::vector<Dipole, core::LargeAllocator<Dipole>> dipoles_;
    ConnectionSets connections_;
    std::optional<std::int64_t> networkNeutralPortId_;
    double Sbase_ = 100.0;
    double Ubase_ = 10.0;
    std::string errorMessage_;
    std::vector<std::string> warnings_;
    std::optional<bool> converged_;
    std::optional<int> iterations_ = 0;
    Topology topology_;
    bool numbered_ = false;  // a node numbering has run: the admittance matrices have a size
    ComplexSparse admittanceSI_;
    ComplexSparse admittancePU_;
    double zbaseOfBuild_ = 1.0;  // Zbase when the matrices were built, for the per-unit impedance matrix
    std::vector<std::pair<DipoleIndex, std::complex<double>>> busShunts_;
    MutualResolver mutualResolver_;
    std::vector<MutualGroup> mutualGroups_;
    std::vector<std::optional<MutualPlace>> mutualOf_;
};

}  // namespace tarvolt::network
