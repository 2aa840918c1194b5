#pragma once
// A "shortCircuit" request once the dispatcher has built the network and set its frequency: the study on a
// copy of the request network built from the tree (one for the sequences, one more where inverters feed the
// fault), its element results copied onto the network, then the protection, neutral-earthing and
// surge-arrester reports, each adding its section, and the answer.
#include <string>
#include <string_view>

namespace tarvolt::core {
class XmlTree;
}
namespace tarvolt::network {
class Network;
}

namespace tarvolt::protocol {

// The header tags handed to the study, in this order.
inline constexpr std::string_view SC_HEADER_TAGS[] = {"fault-port-Id", "neutral-port-Id", "cc-type",
                                                      "Icc-type",      "cc-tolerance",    "cc-location",
                                                      "grid-voltage",  "grid-frequency",  "cc-voltage"};

// The answer text. A refusal of the study is an error answer "court-circuit : …"; other failures are thrown
// to the dispatcher. The tree is emptied once the study has built its last copy from it: it is several times
// the request's size, and the reports and the answer read nothing more of it.
[[nodiscard]] std::string runShortCircuit(network::Network& net, core::XmlTree&& tree);

}  // namespace tarvolt::protocol
