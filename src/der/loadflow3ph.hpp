#pragma once
// Unbalanced backward/forward sweep load flow of a radial three-phase feeder with ZIP loads and
// inverter-connected DERs whose control laws are evaluated again, and relaxed, at every iteration.

#include <array>
#include <complex>

#include "der/feeder.hpp"
#include "der/load_flow_result.hpp"

namespace tarvolt::der {

using Phasors = std::array<std::complex<double>, 3>;

struct SolveOptions {
    double tol = 1e-8;        // pu of each bus's v_nom; the DER set-point tolerance is 10 tol
    int max_iter = 200;       // at least 1
    double relax = 0.6;       // share of the step towards a DER's new target taken per iteration
    double load_scale = 1.0;  // multiplies the power of every load
};

// Phase currents (A, drawn from the bus) of a ZIP load at the bus voltages Vb (V phase to neutral), the bus's
// nominal phase voltage vnom and a power multiplier. A phase or pair whose voltage is exactly zero draws
// nothing. KeyError on a star key outside a, b, c or a delta key outside ab, bc, ca.
[[nodiscard]] Phasors load_current(const Load& l, const Phasors& Vb, double vnom, double scale);

// Flat start: the source voltage carried down through the transformer ratios. LoadFlowError for a feeder that
// is not radial, a DER on a phase its bus lacks, or voltages that end non-finite; KeyError for a load or DER on
// an unknown bus; ValueError for max_iter below 1. Non-convergence is reported by `converged`, not raised.
[[nodiscard]] LoadFlowResult solve(const Feeder& fd, const SolveOptions& options = {});
// Warm start from v0, one row per bus in the feeder's bus order (an earlier result's V fits).
[[nodiscard]] LoadFlowResult solve(const Feeder& fd, const SolveOptions& options, const PhaseArray& v0);

}  // namespace tarvolt::der
