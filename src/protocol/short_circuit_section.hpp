#pragma once
// The <shortCircuit> block and the <earthing> section of a short-circuit answer.
#include <optional>
#include <string>

namespace tarvolt::shortcircuit {
struct ScResult;
struct EarthingResult;
}  // namespace tarvolt::shortcircuit

namespace tarvolt::protocol {

// From "<shortCircuit>" to "</shortCircuit>", every line ended by a line feed; reals through num.
[[nodiscard]] std::string shortCircuitSection(const shortcircuit::ScResult& sc);

// One <earth-device> line per device between "<earthing>" and "</earthing>"; the empty text without result
// or without device. Reals in the shortest form, nan and inf written as such.
[[nodiscard]] std::string earthingSection(const std::optional<shortcircuit::EarthingResult>& result);

}  // namespace tarvolt::protocol
