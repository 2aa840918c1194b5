#pragma once
// One element of the server network as a record of the DER side: a generator or a STATCOM/SVC as a DER
// with its inverter control, an EV load as a fleet and its charging DER. Powers cross from MW to kW.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain.hpp"
#include "der/economics/ev_fleet.hpp"
#include "der/feeder.hpp"

namespace tarvolt::network {
class Dipole;
}

namespace tarvolt::bridge {

class Topology;

// A number of the element (Pload, V ...) held to the domain where it means something: a BridgeError naming
// "réglage <key> du dipole <element>" otherwise.
[[nodiscard]] double element_real(const network::Dipole& d, std::string_view key, double x, core::Domain domain);
// derType, trimmed and lower-cased, is "statcom" or "svc".
[[nodiscard]] bool var_comp(const network::Dipole& d);
// "ev" or "capbank" for a PQ bus whose lower-cased derType says so; none otherwise.
[[nodiscard]] std::optional<std::string> special(const network::Dipole& d);
// The DER of a PV bus element, bus left empty. ValueError naming element and key for a setting that is
// not a number, BridgeError for one outside its domain.
[[nodiscard]] der::DER der_of(const network::Dipole& d);
[[nodiscard]] der::economics::EVFleet ev_fleet(const network::Dipole& d);
// The charging DER of an EV load and its profile (kW, negative while charging): the fleet's uncontrolled
// charging over T steps of dt hours, or p_kw when given.
[[nodiscard]] std::pair<der::DER, std::vector<double>> ev_der(const Topology& topo, const network::Dipole& d,
                                                             std::size_t T, double dt,
                                                             const std::optional<std::vector<double>>& p_kw = {});

}  // namespace tarvolt::bridge
