#pragma once
// The "ivvc" study: the drawn network as a radial feeder with its capacitor banks, DER and EV stations and
// at most one on-load tap changer, the volt/VAR strategies compared over the request's load profile, and
// the retained strategy's tap, voltages, powers and bank steps left on the elements.

#include <string>

#include "core/request_tree.hpp"

namespace tarvolt::network {
class Network;
}

namespace tarvolt::bridge {

// The <ivvc> section; appends its warnings to the network. Elements are written once the section is complete.
[[nodiscard]] std::string solve_ivvc(network::Network& net, const core::XmlTree& root);

}  // namespace tarvolt::bridge
