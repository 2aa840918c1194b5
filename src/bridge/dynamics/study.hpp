#pragma once
// bridge/dynamics/: the dynamic study on the server network with its RMS model, timed and islanding events.
// Uses what bridge/ may, and the door; no other family.
//
// The server's dynamic study: the RMS model of the request network, its events, one run of the simulator,
// the <dynamics> answer section and the result tags of the bus and regulated transformer elements.

#include <string>

namespace tarvolt::core {
class XmlTree;
}
namespace tarvolt::network {
class Network;
}

namespace tarvolt::bridge {

// Returns the section text; leaves Vt/Pt/Qt/It/... in the bus elements' out_tags, their final U and I, the
// tap tags of regulated transformers and stall warnings on the network. BridgeError for a refused setting.
[[nodiscard]] std::string solve_dynamics(network::Network& net, const core::XmlTree& root);

}  // namespace tarvolt::bridge
