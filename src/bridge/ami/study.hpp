#pragma once
// bridge/ami/: the metering study: settings, customer fleet, zone balances, fraud detection, communications.
// Uses what bridge/ may, and the door; no other family.
//
// The metering study on the server network: a seeded smart-meter fleet with fraud on the load buses, a
// distribution load flow per metering step, zone balances, three fraud-detection strategies and the sizing of
// the meter communications, answered as the <ami> section and five result tags per metered load.

#include <string>

#include "core/request_tree.hpp"

namespace tarvolt::network {
class Network;
}

namespace tarvolt::bridge {

// The <ami> section text. Tags and the customer-estimate warning are written only once the whole section is
// built, so a failure leaves nothing of the study on the network.
[[nodiscard]] std::string solve_ami(network::Network& net, const core::XmlTree& root);

}  // namespace tarvolt::bridge
