#pragma once
// shortcircuit/: the IEC 60909 short circuit on sequence networks, converter contributions, neutral earthing.
// Uses core, network and machines; third party Eigen, and ICU, private to this folder.
//
// One short circuit at one fault point after IEC 60909 (equivalent voltage source at the fault location)
// by symmetrical components.
//
// Each sequence network (1, 2, 0, in this order) is prepared on one network from the factory, put back as
// built between sequences (StudyNetwork), and solved once for 1 A injected at the fault point: its
// fault-point potential is the sequence impedance Z1, Z2, Z0 and every element's current and voltage scale
// with the fault's sequence currents. A negative sequence that differs from the positive one by nothing, or
// by its phase shifts alone, takes the positive solution or the positive preparation (its phase shifts
// turned round) instead of a preparation of its own. Inverter-connected generators are open in those
// networks; their limited currents are added by superposition from one more solve, on a network of its own,
// each phased so that its contribution at the fault point is in phase with E. A fault point that only
// inverters feed (an island) takes the inverters' own solve with the fault shorted as its estimate.
#include <functional>

#include "core/value.hpp"
#include "network/mutual.hpp"
#include "shortcircuit/sc_result.hpp"
#include "shortcircuit/sequence_solve.hpp"

namespace tarvolt::shortcircuit {

// The short-circuit header tags of the request as read (none when missing or blank); grid_frequency holds
// the request network's frequency. The selectivity margin is the protection study's, read after the study's
// own refusals, but judged with the other settings before any work.
struct ScHeader {
    core::Value fault_port_id;    // fault-port-Id
    core::Value neutral_port_id;  // neutral-port-Id
    core::Value cc_type;          // cc-type
    core::Value icc_type;         // Icc-type
    core::Value cc_tolerance;     // cc-tolerance
    core::Value cc_location;      // cc-location
    core::Value grid_voltage;     // grid-voltage, V
    core::Value grid_frequency;   // grid-frequency, Hz
    core::Value cc_voltage;       // cc-voltage, V
    core::Value sel_margin;       // sel-margin, s
};

// Without grid-voltage (missing, zero or false) the nominal voltage is the network's base too: the study and
// its reports refer the machines, the generator correction and the earthing devices to it.
[[nodiscard]] bool nominal_voltage_is_base(const ScHeader& header);

// Raises core::ShortCircuitError for a request it cannot compute; a header number given as a text or a
// list is a core::ValueError. Warnings go to `warn` in the order the steps meet them. `built_last` (may be
// empty) is called once the factory has given its last network, before that network is solved, so that what
// the factory builds from can go first: after the one build of the sequences, or where inverters feed the
// fault, after the build of their own network.
[[nodiscard]] ShortCircuitResult solve_short_circuit(const NetworkFactory& build, const ScHeader& header,
                                                     const network::WarningSink& warn,
                                                     const std::function<void()>& built_last = {});

}  // namespace tarvolt::shortcircuit
