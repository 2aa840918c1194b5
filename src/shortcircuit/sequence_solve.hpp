#pragma once
// One sequence network solved for 1 A injected at the fault point.
//
// The injection (an ACcurrentSource "injection", ports -1 → -2) drives 1 A from the neutral into the fault
// node; the fault element "defaut" (an open resistor, ports -3, -4) hangs on the fault port. The potential
// of the fault port is then the impedance seen from the fault, and every element's current and voltage is
// its share per ampere of fault current. When the fault point has no closed, source-free path to the
// neutral, the injection would feed a floating island, which the nodal solution refuses as singular: the
// injection is then set to 0 A before the one solution, and the impedance is infinite.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "network/linear_solve.hpp"
#include "network/mutual.hpp"
#include "network/port.hpp"
#include "shortcircuit/prefault.hpp"
#include "shortcircuit/sc_result.hpp"
#include "shortcircuit/sequence_network.hpp"

namespace tarvolt::network {
class Network;
}

namespace tarvolt::shortcircuit {

// A fresh network built from the request at each call, nodes numbered and not yet solved; the caller may edit
// it.
using NetworkFactory = std::function<std::unique_ptr<network::Network>()>;
// The elements the sequence solves add to the network they are given (the 1 A injection and the open fault
// resistor). A factory that leaves room for them saves the move of every element into a larger list, for
// which the old and the new list are held at once.
inline constexpr std::size_t SEQUENCE_SOLVE_ELEMENTS = 2;

// Results by element position in the network as built (every network from one factory holds the same
// elements in the same order).
struct SequenceSolution {
    std::complex<double> Z;                                                   // ohm; INF + 0j without a path
    std::vector<std::pair<std::complex<double>, std::complex<double>>> unit;  // (I, U) per ampere
    std::vector<std::pair<bool, bool>> at_neutral;                            // (portIn on node 0, portOut on node 0)
    std::vector<std::int64_t> ids;                                            // element Ids
};

// Potentials of every port slot after a solution: node ports from the nodal solution, ports inside a
// series chain from the node potential at its start and the element voltages along it.
[[nodiscard]] std::vector<std::complex<double>> port_potentials(const network::Network& net);
// The potentials of the ports inside the series chains, written into V by port slot: each chain walked from its
// start node, at its potential in `nodeV` (by node), through its elements' voltages U as they stand. The ports on
// nodes are left as they are.
void chain_ports(const network::Network& net, std::span<const std::complex<double>> nodeV,
                 std::span<std::complex<double>> V);

// Reads the network as the factory built it, before any sequence edit (so that one build serves a reader
// that needs the plain network too).
using AsBuilt = std::function<void(const network::Network&)>;

// What the study asks of a positive-sequence solve besides its unit solution.
struct PositiveExtras {
    double E = 0.0;  // in: the equivalent source voltage (V)
    // In: the positions of the inverters that may contribute, which need the voltage at the fault per ampere each
    // injects at its bus, and their buses' pre-fault potentials.
    std::vector<std::size_t> converters;
    // Out: the state before the fault where an element carries a ratio; none without any.
    std::optional<Prefault> prefault;
    // Out, where transfers are asked and the system is not symmetric: the unit solution of the positive-sequence
    // network with every phase shift turned round, whose system is the transpose of the positive one, so that
    // the potential of each bus there is the fault's voltage per ampere injected at that bus. None where the
    // negative-sequence solution is that network's (its phase shifts alone differ), as `negative_transposed`
    // says.
    std::optional<SequenceSolution> transposed;
    bool negative_transposed = false;
};

// What a positive-sequence solve tells of the negative sequence: how its network relates to the positive one
// (read once, on the network as built), and the negative-sequence solution that the positive-sequence solve
// gives on its own network when the two differ by the series elements' phase shifts alone; `ports` (may be
// null) as for solve_sequence.
struct SharedNegative {
    PortPotentials* ports = nullptr;
    NegativeSequence kind = NegativeSequence::Own;
    std::optional<SequenceSolution> solution;
};

// One network from the factory that serves the sequences of one study in turn: each sequence is prepared on
// the network as built and solved for 1 A at the fault, and what the preparation and the solve wrote over the
// network is put back (SequenceEdits) before the next one is prepared. The study's two elements are added
// once, after the elements as built, and stay. The zero sequence's re-ties (groundIn, groundOut) change
// connections, which no record puts back: once the zero sequence is solved the network serves no other.
// Where there are re-ties, the connections as built (the study's elements not yet attached) are kept until
// the zero sequence, so that its connections are made in the order a fresh network's would be: the order of
// a junction's ports is the order of its branches, and so of the sums in the nodal matrix.
class StudyNetwork {
public:
    // Builds the network, judges the settings its sequences read (check_element_settings, a core::ValueError)
    // and finds the neutral and fault ports (a missing one, or a fault on the neutral, is a
    // core::ShortCircuitError); `as_built` (may be empty) reads the network as built, between the two.
    StudyNetwork(const NetworkFactory& build, std::int64_t neutral_id, std::int64_t fault_id, double f,
                 const AsBuilt& as_built = {});
    StudyNetwork(const StudyNetwork&) = delete;
    StudyNetwork& operator=(const StudyNetwork&) = delete;
    ~StudyNetwork();

    // `ports` (may be null) receives port Id → potential for both ports of every request element when the
    // impedance is finite. With `negative` given, a positive-sequence solve records there how the negative
    // sequence relates to the network as built, and where that is NegativeSequence::PhaseShiftsTurned also
    // solves the negative sequence, on the same preparation, into it. `factor` (may be null) is the sparse
    // factorisation the sequence solves of one study share, for the ordering of their common pattern; without
    // it the two solves of one call (positive and negative) still share one. `extras` (may be null) are what a
    // positive-sequence solve gives besides. A sequence asked after the zero sequence is a core::ServerError.
    [[nodiscard]] SequenceSolution solve(int seq, const SequenceSettings& settings, const network::WarningSink& warn,
                                         std::vector<std::string>* missing0, PortPotentials* ports,
                                         SharedNegative* negative = nullptr,
                                         network::ComplexSparseFactor* factor = nullptr,
                                         PositiveExtras* extras = nullptr);

    // The network as the last solve left it (its topology, the order its junctions and branches were traced).
    [[nodiscard]] const network::Network& network() const { return *net_; }
    // Once the zero sequence is solved: (position, F) of every neutral-earthing device, the zero-sequence
    // capacitance of its own zone.
    [[nodiscard]] std::vector<std::pair<std::size_t, double>>& earth_c0() { return earthC0_; }

private:
    // The study's two elements joined to the neutral and the fault port.
    void attach(network::PortIndex fault);
    // The fault port, or where the zero sequence's re-ties have moved it onto the neutral, the first port of its
    // bus as built that they left there; the fault port itself when they left none.
    [[nodiscard]] network::PortIndex faultAfterReties() const;

    std::unique_ptr<network::Network> net_;
    SequenceEdits edits_;
    std::vector<SequenceRole> roles_;  // of the elements as built, the same for every sequence
    std::size_t builtWarnings_;        // the warnings of the network's build
    PortOrder portOrder_;              // of the ports of the elements as built, as every reading lists them
    std::int64_t neutralId_;
    network::PortIndex neutral_{};
    network::PortIndex fault_{};
    NegativeSequence negativeKind_ = NegativeSequence::Own;
    bool ratios_ = false;  // an element as built carries a ratio
    network::DipoleIndex injection_{};
    network::DipoleIndex defaut_{};
    bool attached_ = false;
    bool edited_ = false;      // a sequence was prepared since the network was built or put back
    bool zeroSolved_ = false;  // its re-ties stay
    std::optional<network::ConnectionSets> connectionsAsBuilt_;
    std::vector<network::PortIndex> faultBus_;  // the fault port's connection set as built, where there are re-ties
    std::vector<std::pair<std::size_t, double>> earthC0_;
};

// One sequence on a network of its own (StudyNetwork::solve on a network built for it).
[[nodiscard]] SequenceSolution solve_sequence(const NetworkFactory& build, const SequenceSettings& settings, int seq,
                                              std::int64_t neutral_id, std::int64_t fault_id, double f,
                                              const network::WarningSink& warn, std::vector<std::string>* missing0,
                                              PortPotentials* ports, const AsBuilt& as_built = {},
                                              SharedNegative* negative = nullptr,
                                              network::ComplexSparseFactor* factor = nullptr,
                                              PositiveExtras* extras = nullptr);

}  // namespace tarvolt::shortcircuit
