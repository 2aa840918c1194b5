#pragma once
// The sizing MILP: five size columns priced at their equivalent annual cost, and an hourly operation over the
// horizon whose every limit is proportional to a size, so the whole model stays linear.

#include <cstdint>

#include "der/economics/milp.hpp"
#include "der/economics/sizing.hpp"

namespace tarvolt::der::economics {

// Equivalent annual cost of 1 F invested in equipment of that life over the problem's analysis period.
[[nodiscard]] double acf(const Costs& c, double life);

// The constraint coefficients the model of a D × H horizon will hold, counted before anything is built.
[[nodiscard]] std::int64_t sizing_coefficients(const SizingProblem& pb, std::int64_t D, std::int64_t H);

struct SizingBuild {
    Model m{"sizing"};
    Block pv, wtn, be, bp, dgn;
    std::optional<Block> g;  // the connection column, with the grid link only
    std::vector<double> PVp, WTp;  // flattened profiles, N values
    std::vector<double> pi, pe;    // import and export price per step, F per kWh (grid link only)
    double E_load = 0.0;           // kWh per year
};

[[nodiscard]] SizingBuild build_sizing_model(const SizingProblem& pb, const SizingHorizon& hz);

// How the sizing model is searched: the time limit and relative gap given and, as the first incumbent, the plan
// with gensets alone (PV, wind and storage at zero where the caller left them free), solved first in a tenth of
// the time, when the gensets can serve the load; the search then runs in the nine tenths left, without CBC's
// primal heuristics. Without such a plan it starts from none, heuristics on, in the whole time.
[[nodiscard]] SolveOptions sizing_solve_options(const SizingProblem& pb, const SizingHorizon& hz, double time_limit,
                                                double gap);

// Each price sequence laid end to end over n steps and cut at n; an empty sequence is a price of 0.
[[nodiscard]] std::vector<double> step_prices(std::span<const double> prices, int n);

}  // namespace tarvolt::der::economics
