#pragma once
// Fast decoupled load flow with constant susceptance matrices.

#include <optional>

#include "loadflow/load_flow.hpp"
#include "network/sparse_factor.hpp"

namespace tarvolt::loadflow {

// The sparse factorisation lives in network/, which the nodal solution shares with the load flow.
using network::FactorBackend;
using network::RealSparse;
using network::SparseFactor;

[[nodiscard]] LoadFlowOutcome solveFastDecoupled(const BusSystem& system, double precision,
                                                 std::optional<int> maxIter = FAST_DECOUPLED_MAX_ITER,
                                                 FactorBackend backend = FactorBackend::klu);

}  // namespace tarvolt::loadflow
