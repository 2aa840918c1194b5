#pragma once
// Small readers and element tests that the short-circuit modules share: settings read from an element's
// extra map, port look-up by identifier, the bus side of a generator, and the limited fault current of an
// inverter-connected generator (IEC 60909 I_skPF).
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.hpp"
#include "network/port.hpp"

namespace tarvolt::network {
class Dipole;
class Network;
}  // namespace tarvolt::network

namespace tarvolt::shortcircuit {

// The extra value under `name` when it is a boolean, an integer or a real, as a real; otherwise `fallback`. The
// road's settings check has refused a word, a list or a complex number where the study reads a number.
[[nodiscard]] double num(const network::Dipole& d, std::string_view name, double fallback = 0.0);
// Whether any of the keys is in the element's extra map, whatever its value.
[[nodiscard]] bool has(const network::Dipole& d, std::initializer_list<std::string_view> names);
// The boolean true, or a text that reads "true" in any letter case (no blank trimmed; numbers never).
[[nodiscard]] bool truthy(const core::Value& v);
[[nodiscard]] bool truthy(const network::Dipole& d, std::string_view name);

// The first port (element order, portIn before portOut) whose Id is `port_id`; else the first port that
// lists it among its connected-port identifiers; else none.
[[nodiscard]] std::optional<network::PortIndex> port_by_id(const network::Network& net, std::int64_t port_id);

// The bus-side port of an element with exactly one port on node 0, on the node numbers it carries now.
[[nodiscard]] std::optional<network::PortIndex> bus_port(const network::Dipole& d);

// "statcom", "svc" or the empty text, from derType trimmed and lower-cased.
[[nodiscard]] std::string var_kind(const network::Dipole& d);

// Whether a generator element feeds a fault as a current source of limited magnitude.
[[nodiscard]] bool is_current_source(const network::Dipole& d);

// The converter's fault current in A rms at U_grid (V, line to line); 0.0 when nothing gives a rating.
[[nodiscard]] double converter_current(const network::Dipole& d, double U_grid);

}  // namespace tarvolt::shortcircuit
