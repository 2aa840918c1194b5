#pragma once
// Turns a network built from the request, in place, into its positive-, negative- or zero-sequence
// network: sources switched off, generators and machines replaced by their sequence impedances, loads
// and inverter-connected generators opened, transformers given their zero-sequence connection and
// neutral-earthing devices their 3·Zn.
//
// One network serves the positive and negative sequences in turn: a SequenceEdits record keeps what a
// preparation wrote over the network as built (element values, phase shifts) and what the solve after it
// renumbered, and puts it back before the next preparation. The stored settings (Rd … X0 and the others)
// are read, never written, except for the phase shift, which the nodal solution reads. Only the zero
// sequence's re-ties (groundIn, groundOut), which move ports to the neutral, are no value a record puts
// back: on a shared network the zero sequence comes last.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "network/mutual.hpp"
#include "network/port.hpp"

namespace tarvolt::network {
class Dipole;
class Network;
}  // namespace tarvolt::network

namespace tarvolt::shortcircuit {

// Which ports have a path to one another through touching ports and closed elements without current source
// (a current source is no path, whatever it imposes): a union-find over the port slots, read before the
// network is numbered, so that it costs no numbering and no tracing of its own. With `apart` given, no path
// passes through that port's connection set: what is joined then is a zone of the network apart from its
// reference (each port of that set stays alone).
class PortPaths {
public:
    explicit PortPaths(const network::Network& net, std::optional<network::PortIndex> apart = std::nullopt);
    void join(network::PortIndex a, network::PortIndex b);
    [[nodiscard]] bool joined(network::PortIndex a, network::PortIndex b);
    // The same number for every port that a path joins to this one, and another for every other port.
    [[nodiscard]] std::int32_t part(network::PortIndex p) { return root(static_cast<std::int32_t>(p)); }

private:
    [[nodiscard]] std::int32_t root(std::int32_t k);
    std::vector<std::int32_t> parent_;
};

// The study settings that travel beside each network into the preparation.
struct SequenceSettings {
    bool scMin = false;   // the minimum short-circuit current is asked: induction machines are opened
    double scCmax = 1.1;  // cmax of the study's voltage and tolerance, for the generator correction KG
};

// What sequence preparations, and the solves after them, wrote over a network as built, so that the network
// can be put back as it was built: the stored values (R, L, C, Xs, E, J) and the phase shift of every element
// they changed, and the node numbers and port potentials, which every solve writes anew.
class SequenceEdits {
public:
    // What a preparation writes of an element's values, as stored.
    struct Values {
        network::DipoleIndex element{};
        bool hasC = false;  // whether C holds a capacitance
        double R = 0.0;
        double L = 0.0;
        double Xs = 0.0;
        double E = 0.0;
        double J = 0.0;
        double C = 0.0;
    };

    // Takes the node numbers of the network as built (every port potential of a network not yet solved is 0).
    explicit SequenceEdits(const network::Network& net);
    // The elements as built: a preparation edits these, and elements added after them are their adder's.
    [[nodiscard]] std::size_t elements() const { return nodes_.size() / 2; }
    // Keeps the element's values as they are now, before they are written, or as they were when `before`
    // was taken.
    void keep(const network::Dipole& d);
    void keep(const Values& before);
    // Keeps the element's phase shift setting, before it is turned or zeroed.
    void keepPhaseShift(const network::Dipole& d);
    // Puts back everything kept, the latest first, so that an element kept twice ends as it was first kept,
    // and the node numbers and potentials of the network as built; the record is then empty again.
    void restore(network::Network& net);

private:
    std::vector<std::int32_t> nodes_;  // by port slot; -1 for a port on no node
    std::vector<Values> kept_;
    std::vector<std::pair<network::DipoleIndex, core::Value>> phaseShifts_;
};

// What the preparation makes of an element, the first that holds: a neutral-earthing device (3·Zn in the zero
// sequence, open otherwise); a static var compensator, an inverter-connected generator or a load bus (open); a
// doubly-fed generator in crowbar mode or an induction machine (its short-circuit impedance, open in the zero
// sequence); a synchronous generator or network infeed (Rd, Xd / Ri, Xi / R0, X0); a voltage or current source
// (switched off); a shunt to the neutral not kept by scKeep (open, but for a capacitance in the zero sequence);
// every other element (series elements and kept shunts) its series rule. `shunt` is whether the element is a
// shunt on the network as built.
enum class SequenceRole {
    Earthing,
    VarCompensator,
    Inverter,
    Dfig,
    Generator,
    Machine,
    Load,
    VoltageSource,
    CurrentSource,
    Shunt,
    Series,
};
[[nodiscard]] SequenceRole sequence_role(const network::Dipole& d, bool shunt);
// The role of every element of a network as built, in element order; the same for every sequence.
[[nodiscard]] std::vector<SequenceRole> sequence_roles(const network::Network& net);

// `neutral` is the network's neutral port; `missing0` (may be null) receives, in sequence 0, the names of
// series elements without zero-sequence data; `shifted` (may be null) the series elements that carry a phase
// shift; `edits` (may be null) what the preparation writes over the elements, which are then those of the
// network as the record was taken (SequenceEdits::elements), the later ones left alone. Every phase shift
// is kept, whether or not this preparation writes it: its caller may turn it before solving.
// `roles` (may be empty) are the elements' sequence_roles on the network as built, taken once for the sequences
// that one network serves. In sequence 0 a neutral-earthing device takes the zero-sequence capacitance of its own
// zone, the capacitances to earth that the zero-sequence network reaches from its bus without passing through
// the neutral (after the re-ties); `earth_c0` (may be null) receives it, (device position, F), in element order.
void prepare_sequence(network::Network& net, int seq, network::PortIndex neutral, const network::WarningSink& warn,
                      std::vector<std::string>* missing0, const SequenceSettings& settings,
                      std::vector<network::DipoleIndex>* shifted = nullptr, SequenceEdits* edits = nullptr,
                      std::span<const SequenceRole> roles = {},
                      std::vector<std::pair<std::size_t, double>>* earth_c0 = nullptr);

// Whether the zero-sequence preparation moves any port to the neutral (a groundIn or groundOut connection),
// an edit of the connections that no SequenceEdits puts back.
[[nodiscard]] bool zero_sequence_reties(const network::Network& net);

// How the negative-sequence preparation of the network as built relates to its positive-sequence one.
enum class NegativeSequence {
    // No element carries negative-sequence data (Ri, Xi) or a phase shift, and no induction machine or
    // doubly-fed generator is there (their model failures are warned once per sequence): the negative-sequence
    // network is the positive one, and so is its solution, bit for bit.
    SameAsPositive,
    // As above but with phase shifts: the negative-sequence network is the positive one with the phase shift
    // of every series element turned round (turn_phase_shift); the other elements are treated alike.
    PhaseShiftsTurned,
    // The negative sequence needs a preparation of its own.
    Own,
};
[[nodiscard]] NegativeSequence negative_sequence_of(const network::Network& net);

// The negative-sequence phase shift of a series element: its own, turned round.
void turn_phase_shift(network::Dipole& d);

// The impedance correction factor KG of a directly connected synchronous generator; 1.0 when scKG is not
// set or its data are missing. Its messages go to `warn` when one is given.
[[nodiscard]] double generator_kg(const network::Dipole& d, const network::Network& net,
                                  const SequenceSettings& settings, const network::WarningSink* warn);

// The element becomes exactly R + jX at any frequency.
void set_impedance(network::Dipole& d, double R, double X);
void open_element(network::Dipole& d);
// Exactly one of the element's ports lies on node 0 (a port on no node does not count as 0).
[[nodiscard]] bool is_shunt(const network::Dipole& d);

}  // namespace tarvolt::shortcircuit
