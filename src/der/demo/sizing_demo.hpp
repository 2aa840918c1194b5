#pragma once
// The sizing demonstration's case, built apart from the printing so that the benchmarks solve the same model.

#include "der/economics/sizing.hpp"

namespace tarvolt::der::demo {

// An off-grid installation for a 100 kW peak load over twelve typical days: with PV, wind, batteries and diesel
// sets free, or with diesel sets alone (the other sizes fixed at zero).
[[nodiscard]] economics::SizingProblem sizing_demo_problem(bool diesel_only);

}  // namespace tarvolt::der::demo
