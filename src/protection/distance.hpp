#pragma once
// Distance protection: an impedance relay with three forward zones of circular (mho) characteristic,
// measuring at its switch's portIn with the switch's own phase currents.
//
// Zone k is the closed disc whose diameter runs from the origin to zr = dZ1 · pct / 100: every disc passes
// through the origin on the side of the line angle, so the zones see forward faults only. The fault loop
// follows the fault type: phase a to earth with residual compensation k0 = (Z0 − Z1) / (3·Z1) for "1ph",
// the a-b loop for "3ph", the b-c loop for the two-phase faults (no earth compensation, "2ph_to_ground"
// included). Primary values: V phase to neutral, A, ohm.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "protection/device.hpp"

namespace tarvolt::protection {

using Phasors = std::array<Complex, 3>;

// The settings of the three zones, tested in this order: reach (% of dZ1; 0 or less switches the zone off)
// and time (s), with their defaults.
struct DistanceZone {
    std::string_view pct, t;
    double pctDefault, tDefault;
};
inline constexpr DistanceZone DISTANCE_ZONES[] = {
    {"dZ1pct", "dT1", 80.0, 0.0}, {"dZ2pct", "dT2", 120.0, 0.3}, {"dZ3pct", "dT3", 200.0, 1.0}};

// Phase quantities a, b, c from the sequence quantities 0, 1, 2.
[[nodiscard]] Phasors phase(const Phasors& seq);

struct DistanceTrip {
    double t = INF;            // s, breaker included
    std::string info;          // "zone k", empty, or "dZ1 manquant"
    std::optional<Complex> z;  // measured loop impedance, ohm; none without dZ1
};

[[nodiscard]] DistanceTrip distance_time(const Device& dev, std::string_view fault_type, const Phasors& Vabc,
                                         const Phasors& Iabc);

}  // namespace tarvolt::protection
