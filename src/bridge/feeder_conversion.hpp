#pragma once
// The topology of the server network as a balanced radial feeder: one bus per node at the nominal voltage,
// a balanced line per series group (a YNyn transformer for a tapped one), constant-impedance loads for the
// shunts and capacitor banks, constant-power loads for the bus loads, one DER per PV bus element.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "der/feeder.hpp"
#include "network/port.hpp"

namespace tarvolt::bridge {

class Topology;

// The name a hosting-capacity search gives its trial PV: never a DER name of a converted network.
inline constexpr std::string_view TRIAL_PV_NAME = "HC";

struct FeederConversion {
    der::Feeder feeder;
    // DER name -> the element it stands for, in order of conversion. Names are distinct: a taken name is
    // suffixed ("PV#2") so that no result is lost or given to another element.
    std::vector<std::pair<std::string, network::DipoleIndex>> ders;
    std::unordered_map<std::string, int> taken;  // DER names in use, the trial PV's included
};

// The numbers of the elements that to_feeder takes as they are, held to the domain where they mean something:
// the slack's voltage (0 is none given) and angle, and the powers of the loads it converts with the same
// options. BridgeError "réglage <key> du dipole <element> : …". The settings of the generators and the lines'
// limits are held to theirs where the DER mapping and the topology read them. to_feeder runs it first; a study
// that reads these numbers without converting the network runs it itself, so that each reads alike everywhere.
void check_feeder_elements(const Topology& topo, bool ev_as_der = false, bool caps_as_load = true);

// The elements checked first (check_feeder_elements with the same options), so that no study converts a number
// outside its domain. BridgeError for a loop that the group count does not show (a loop beside an unsupplied
// node), naming the branch that closes it.
[[nodiscard]] FeederConversion to_feeder(const Topology& topo, bool ev_as_der = false, bool caps_as_load = true);

}  // namespace tarvolt::bridge
