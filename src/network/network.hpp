#pragma once
// The circuit of one calculation: its elements, the values that hold for the whole circuit, and the state
// its calculations leave behind.
//
// A Network is created once per request (std::make_unique) and is neither copied nor moved: its elements
// keep a back-pointer to it. It owns its elements by value in creation order; element d owns the port slots
// 2·d (portIn) and 2·d + 1 (portOut), whose connection sets the network keeps (see port.hpp).
// Invariant: connections_ has exactly two slots per element of dipoles_, and every element's index() is its
// position in dipoles_.
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/port.hpp"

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
    // the empty text. The element classes (element_classes.hpp) build on this.
    DipoleIndex addDipole(std::optional<std::string> typ = std::nullopt, core::Value owner = {},
                          core::Value name = std::string{});
    // Takes the element out; later elements move down one place (their indices and port slots with them)
    // and keep their order and connections. core::ValueError when there is no such element.
    void removeFromNetwork(DipoleIndex d);

    // Ports by slot.
    [[nodiscard]] const Port& port(PortIndex p) const;
    [[nodiscard]] Port& port(PortIndex p);
    [[nodiscard]] const ConnectionSets& connections() const { return connections_; }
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
    [[nodiscard]] const std::vector<Branch>& branches() const { return branches_; }
    [[nodiscard]] std::vector<Branch>& branches() { return branches_; }
    void setBranches(std::vector<Branch> branches) { branches_ = std::move(branches); }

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

    // Status of the last solution. errorMessage empty means no failure.
    [[nodiscard]] const std::string& errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::string message) { errorMessage_ = std::move(message); }
    [[nodiscard]] std::optional<bool> converged() const { return converged_; }
    void setConverged(std::optional<bool> converged) { converged_ = converged; }
    [[nodiscard]] int iterations() const { return iterations_; }
    void setIterations(int iterations) { iterations_ = iterations; }
    // French sentences, in the order they arose; never removed.
    [[nodiscard]] const std::vector<std::string>& warnings() const { return warnings_; }
    void addWarning(std::string warning) { warnings_.push_back(std::move(warning)); }

    // Always 0.0.
    [[nodiscard]] double findLinLosses() const { return 0.0; }

private:
    core::Value f_;
    int numNodes_ = 0;
    std::vector<PortIndex> nodes_;
    std::string problemType_ = "linearSystem";
    std::optional<std::vector<std::complex<double>>> nodePotentials_;
    std::vector<Branch> branches_;
    std::vector<Dipole> dipoles_;
    ConnectionSets connections_;
    std::optional<std::int64_t> networkNeutralPortId_;
    double Sbase_ = 100.0;
    double Ubase_ = 10.0;
    std::string errorMessage_;
    std::vector<std::string> warnings_;
    std::optional<bool> converged_;
    int iterations_ = 0;
};

}  // namespace tarvolt::network
