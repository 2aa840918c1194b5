#pragma once
// The <dipoles> section of a request as the elements of a Network, and the frequency of the calculation.
//
// Each <dipole> becomes one element of the kind its <type> names; property tags go through the element's
// setters (so the setters' number-only rules apply), every other tag lands in its `extra` dictionary, and
// its two <port> children become its terminals. Connections are resolved once all elements exist, through
// one identifier look-up, then the network numbers its nodes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "network/port.hpp"
#include "protocol/request.hpp"

namespace tarvolt::network {
class Network;
class Dipole;
}  // namespace tarvolt::network

namespace tarvolt::protocol {

// The element of a kind text, appended to the network; an unknown kind (the empty one included) is an open
// resistor, with a warning on the network.
network::DipoleIndex createObject(std::string_view dipoleType, network::Network& network);

// Whether a tag names a settable property of an element (the same set for every kind).
[[nodiscard]] bool settable(std::string_view name);

// Whether a switch's `state` setting opens it.
[[nodiscard]] bool switchOpen(const network::Dipole& dipole);

// Fills the network (whose networkNeutralPortId is already set) from the request. ValueError for a missing
// <dipoles> section, an element without exactly two ports, or a value that cannot be read; the elements
// made before a failure stay in the network.
void create_network(network::Network& network, const XmlTree& tree, std::string_view outerSectionName = "dipole",
                    std::string_view innerSectionName = "port");
void create_network(network::Network& network, std::string_view xmlCode, std::string_view outerSectionName = "dipole",
                    std::string_view innerSectionName = "port");

// Sets the network's frequency for the problem type and the grid-frequency header value (none when
// missing). Returns the reason why a linear circuit cannot be calculated, or the empty text.
[[nodiscard]] std::string setNetworkFrequency(network::Network& network, std::string_view problemToSolve,
                                              const core::Value& gridFrequency);

}  // namespace tarvolt::protocol
