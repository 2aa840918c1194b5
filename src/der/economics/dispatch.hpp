#pragma once
// The economic dispatch: one mixed-integer program over the horizon (dispatch_model), one solve, and the plan
// priced item by item, its indicators and its per-step series.

#include "der/economics/dispatch_records.hpp"

namespace tarvolt::der::economics {

// time_limit is in seconds of wall-clock time: a caller running under a calculation deadline passes the smaller of
// its own limit and the time left less a margin, so that a large model answers with its best plan and the
// time-limit status. No solution is an InfeasibleError "dispatch : pas de solution (...)".
[[nodiscard]] DispatchResult solve_dispatch(const DispatchProblem& pb, double time_limit = 120.0, double gap = 1e-4);

}  // namespace tarvolt::der::economics
