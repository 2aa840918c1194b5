#pragma once
// Microgrid events of a dynamic study: opening the point of common coupling ("island"), reconnecting the
// island through the synchroniser with its synchro-check ("reconnect") and closing a line without any check
// ("line_close"), each turned into the timed event of the simulator on the lines that play the coupling point.

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "der/dynamics/setting_range.hpp"
#include "der/dynamics/simulator.hpp"
#include "der/dynamics/synchronizer.hpp"

namespace tarvolt::bridge {

class Topology;

// An event's attributes and child texts, names with "-" read as "_".
using EventAttributes = std::map<std::string, std::string, std::less<>>;

// Series group of the topology (its position in `series()`) and the index of its line in the RMS network, in
// the order of the model build.
using LineOf = std::vector<std::pair<std::size_t, int>>;

// True when `name` designates the coupling line of this series name: the whole name, one of its "+"-parts, or
// the part of such an element name before " - " (names such as "L1 - poste 2" keep their line's name in front).
[[nodiscard]] bool names_coupling_line(std::string_view series, std::string_view name);

// A number of an event's field: ValueError for a text that is not a number, BridgeError for one outside its
// range (a non-finite time or limit could never be met; a negative limit or time-out never either).
[[nodiscard]] double event_number(std::string_view typ, std::string_view key, std::string_view text,
                                  der::dynamics::Range range = der::dynamics::ANY);

// The events of one "island", "reconnect" or "line_close" element (any other type is read as "reconnect").
// BridgeError when no series element matches `line`; then KeyError "'t'" when `t` is missing; ValueError for a
// number that does not read; BridgeError for a time or limit that is not finite.
[[nodiscard]] std::vector<der::dynamics::Event> island_events(std::string_view typ, const EventAttributes& a,
                                                              const Topology& topo, const LineOf& line_of);

// The synchroniser's settings of a "reconnect": `active` yes unless given and not a yes word, the three
// limits only when df, dv and dphi are all given, `timeout` 30 s by default, and the coupling line's name.
[[nodiscard]] der::dynamics::ReconnectSettings reconnect_settings(std::string_view typ, const EventAttributes& a,
                                                                  const std::string& name);

// The events of one "island", "reconnect" or "line_close" element acting on `lines`, the RMS lines of the circuits
// of its coupling point (the parallel circuits of one group, kept apart or folded into one line; none when its
// `line` designates none): one event at `t` on them all. Several are opened or closed together, and reconnected
// together once the synchroniser, watching the first of them open when the request acts, closes that one.
// Failures as for island_events.
[[nodiscard]] std::vector<der::dynamics::Event> coupling_events(std::string_view typ, const EventAttributes& a,
                                                                std::span<const int> lines);

// The same on the series names already taken from the topology, in `line_of` order.
[[nodiscard]] std::vector<der::dynamics::Event> island_events(
    std::string_view typ, const EventAttributes& a, const std::vector<std::pair<std::string, int>>& named_lines);

}  // namespace tarvolt::bridge
