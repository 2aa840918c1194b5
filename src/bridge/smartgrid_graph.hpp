#pragma once
// The server network as the switching graph of the fault location, isolation and restoration studies, and
// the yes/no reading that the smart-grid studies apply to their optional switches and flags.

#include "core/value.hpp"

namespace tarvolt::bridge {

// None gives `fallback`, a boolean itself; any other value is yes exactly when its text form, stripped and
// lower-cased, is one of "true", "1", "1.0", "oui", "yes" (so 2, "" or "non" are no whatever the default).
[[nodiscard]] bool truthy(const core::Value& v, bool fallback = false);

}  // namespace tarvolt::bridge
