#pragma once
// Surge-arrester insulation coordination after a fault: the earth-fault factor at each arrester's node from
// the healthy phases' voltages, the temporary overvoltage it gives, the arrester's continuous operating
// voltage and TOV capability against it, and the protective margins of the protected equipment for
// lightning impulses (with the travelling-wave rise over the separation distance) and switching impulses.
//
// kV for the arrester data, V phase to neutral for the fault voltages, m and kV/µs for the surge.
#include <optional>
#include <string>
#include <vector>

#include "core/ordered_map.hpp"
#include "shortcircuit/sc_result.hpp"

namespace tarvolt::network {
class Dipole;
class Network;
}  // namespace tarvolt::network

namespace tarvolt::protection::insulation {

inline constexpr double V_WAVE = 300.0;  // m/µs, travelling-wave speed on a line

// A PQbus whose derType, lower-cased, is "arrester".
[[nodiscard]] bool is_arrester(const network::Dipole& d);

// The arrester's name in records and messages: the element's name, or "PF" and its Id when it has none.
[[nodiscard]] std::string arrester_name(const network::Dipole& d);

struct Margins {
    double Ueq = 0.0;            // kV, equivalent lightning overvoltage at the equipment
    std::optional<double> m_li;  // LIWV / Ueq
    std::optional<double> m_si;  // SIWV / Ups
};
[[nodiscard]] Margins margins(const core::OrderedMap& ex);

struct ArresterRecord {
    std::string name;
    double k = 0.0;    // earth-fault factor; NaN when it cannot be formed
    double tov = 0.0;  // kV phase to earth; NaN when k is not finite
    double Uc = 0.0;   // kV
    double Ur = 0.0;   // kV
    double ueq = 0.0;  // kV
    std::optional<double> m_li;
    std::optional<double> m_si;
    bool ok = true;
};

struct InsulationResult {
    std::vector<ArresterRecord> arresters;  // network order
    std::vector<std::string> warnings;
};

// Nothing when the network holds no arrester. Writes the arr- result tags of every arrester; un_kv is the
// nominal line-to-line voltage (kV). Every arrester's settings are checked first (check_arrester_settings).
[[nodiscard]] std::optional<InsulationResult> evaluate(network::Network& net, const shortcircuit::ScResult& sc,
                                                       double un_kv);

// The <insulation> section, one line per arrester.
[[nodiscard]] std::string section(const InsulationResult& res);

}  // namespace tarvolt::protection::insulation
