#pragma once
// Gauss-Seidel load flow on the complex bus voltages.

#include <optional>

#include "loadflow/load_flow.hpp"

namespace tarvolt::loadflow {

// accel multiplies the correction of the PQ nodes only; 1.0 is plain Gauss-Seidel.
[[nodiscard]] LoadFlowOutcome solveGaussSeidel(const BusSystem& system, double precision,
                                               std::optional<int> maxIter = GAUSS_SEIDEL_MAX_ITER,
                                               double accel = GAUSS_SEIDEL_ACCEL);

}  // namespace tarvolt::loadflow
