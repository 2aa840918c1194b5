#pragma once
// Turns a network built from the request, in place, into its positive-, negative- or zero-sequence
// network: sources switched off, generators and machines replaced by their sequence impedances, loads
// and inverter-connected generators opened, transformers given their zero-sequence connection and
// neutral-earthing devices their 3·Zn. The edit cannot be undone: every sequence needs a fresh network.
#include <string>
#include <vector>

#include "network/mutual.hpp"
#include "network/port.hpp"

namespace tarvolt::network {
class Dipole;
class Network;
}  // namespace tarvolt::network

namespace tarvolt::shortcircuit {

// The study settings that travel beside each network into the preparation.
struct SequenceSettings {
    bool scMin = false;   // the minimum short-circuit current is asked: induction machines are opened
    double scCmax = 1.1;  // cmax of the study's voltage and tolerance, for the generator correction KG
};

// `neutral` is the network's neutral port; `missing0` (may be null) receives, in sequence 0, the names of
// series elements without zero-sequence data; `shifted` (may be null) the series elements that carry a phase
// shift.
void prepare_sequence(network::Network& net, int seq, network::PortIndex neutral, const network::WarningSink& warn,
                      std::vector<std::string>* missing0, const SequenceSettings& settings,
                      std::vector<network::DipoleIndex>* shifted = nullptr);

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
