#pragma once
// Every number a short circuit reads is judged before any network is prepared: a value outside the domain where
// it means something (NaN, an infinity where none means an open element, a negative frequency or tolerance,
// …) would otherwise go on into the calculation and come back as a singular system that names
// nothing, as a silent default, or as a plausible answer (a generator's Xd negative enough to make its KG factor
// negative or infinite among them). The refusal is a core::ValueError that names the setting: "<tag> : …" for a
// header tag, "réglage <key> du dipole <name> (<type><Id>) : …" for an element.
//
// What a setting means decides what is refused. Zero, false or an absent header tag asks for its default. An
// infinite part of an element's sequence impedance (Rd … X0 of a generator, but the Xd that a KG factor reads;
// Ri … X0 of a series element; its own R, L, X) opens the element, and an infinite capacitance is a short: both
// are kept, as is a negative series R or X. So are an earthing resistor, reactor or coil of +inf (open) and an
// earth-fault current limit of +inf (none: a resistor of 0 Ω), a voltage tolerance of any width and a
// selectivity margin of any length. A converter enters the study only by its limited fault current: an infinity
// that would make that current infinite is refused where the current's rule reads it, and a setting that rule
// does not read is not judged but for being a number. Finite values outside a range for which the study has a
// message of its own keep that message: a fault port not above 0, a nominal voltage not above 0, KG data that do
// not apply (the "facteur KG non appliqué" warning), a converter's Isk, Imax or Sn not above 0 (the next rule
// gives its current), an earthing coil of 0 H or less (tuned automatically), a parallel resistor or an
// earth-fault current limit not above 0 (none); −inf is one more such value where its reader takes it as one
// (a doubly-fed machine's record takes an infinite Sn as no rating). A tapRatio of 0 is no ratio, as an absent
// one. A number setting written as a word ("1,5"), a list or a complex number, which the readers take as absent,
// is refused; an empty one is left unwritten. The settings that are words (derType, scModel, dfScMode,
// earthMode, zeroSequence) and the flags (scKG, scKeep, isolatedNeutral) keep any text.
// Machine models are judged by their own checks: a doubly-fed generator's here, since the preparation would turn
// its record's refusal into the warning of a machine left out; only a missing rating and a magnetising reactance
// that is not positive keep that warning.
#include <span>

namespace tarvolt::network {
class Network;
}

namespace tarvolt::shortcircuit {

struct ScHeader;
enum class SequenceRole;

// The header tags: identifiers, voltages, frequency, tolerance and the selectivity margin.
void check_header_settings(const ScHeader& header);

// The settings of every element that the sequence networks and the converter scan read, each as its role in
// the preparation (`roles`, the elements' sequence_roles) reads it, on the network as built.
void check_element_settings(const network::Network& net, std::span<const SequenceRole> roles);

}  // namespace tarvolt::shortcircuit
