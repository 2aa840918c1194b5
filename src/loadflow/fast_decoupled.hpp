#pragma once
// Fast decoupled load flow with constant susceptance matrices.

#include <optional>

#include "loadflow/load_flow.hpp"
#include "loadflow/sparse_factor.hpp"

namespace tarvolt::loadflow {

[[nodiscard]] LoadFlowOutcome solveFastDecoupled(const BusSystem& system, double precision,
                                                 std::optional<int> maxIter = FAST_DECOUPLED_MAX_ITER,
                                                 FactorBackend backend = FactorBackend::klu);

}  // namespace tarvolt::loadflow
