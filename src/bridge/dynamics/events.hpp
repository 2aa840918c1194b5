#pragma once
// The timed RMS events of a dynamic study: the request's <event> elements (faults, load steps, line trips,
// device parameter changes, and islanding, resynchronisation and closing at the coupling line) and the
// automatic on-load tap changers of the server network, resolved against the RMS model built for the same call.

#include <string>
#include <vector>

#include "der/dynamics/simulator.hpp"

namespace tarvolt::core {
class XmlTree;
}
namespace tarvolt::network {
class Network;
}

namespace tarvolt::bridge {

struct EventLines;
struct RmsModel;

// The lines that the <event> children of the root name (their `line` field), in document order, those of the
// line trips apart from those of the closings and reconnections: the model keeps apart the parallel circuits of
// a group that such an event designates some of. An island's is left out, for it opens its whole group.
[[nodiscard]] EventLines event_line_names(const core::XmlTree& root);

// One or two events per <event> child of the root, in document order. A line trip or closing acts on the circuits
// it names, an island on every circuit of its coupling point, and a reconnection on the circuits it names or, once
// an island of the group has acted before it in the run, on the whole coupling point that the island opened.
// BridgeError for a missing field, an unknown node, line, device, device attribute or event type, a number outside
// its domain and a number given to a device attribute that takes none; ValueError for a number that is not one.
[[nodiscard]] std::vector<der::dynamics::Event> dynamic_events(const core::XmlTree& root, const RmsModel& model);

// The in-service event of one regulator per automatic tap changer, in the topology's order of series groups,
// with the delays <tap-delay> (30 s) and <tap-delay-next> (10 s).
[[nodiscard]] std::vector<der::dynamics::Event> tap_events(const network::Network& net, const core::XmlTree& root,
                                                           const RmsModel& model);

}  // namespace tarvolt::bridge
