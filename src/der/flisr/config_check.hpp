#pragma once
// Whether one switching configuration may be energised: its energised part must be radial, its three-phase
// load flow must converge, and its voltages and loading must stay within limits. A refusal is a value
// (`ok` false with a French reason), never an error: the restoration search passes over it.

#include <limits>
#include <optional>
#include <string>

#include "der/flisr/switching_graph.hpp"
#include "der/load_flow_result.hpp"

namespace tarvolt::der::flisr {

struct Check {
    bool ok = false;
    double v_min = std::numeric_limits<double>::quiet_NaN();  // pu, source bus excluded
    double v_max = std::numeric_limits<double>::quiet_NaN();  // pu, source bus excluded
    double loading = 0.0;    // %, largest finite branch loading
    double losses_kw = 0.0;  // active losses
    std::string msg{};       // reason of a refusal, empty when ok
    bool meshed = false;     // refused because the energised part closes a loop
    std::optional<LoadFlowResult> result{};  // present only when a load flow ran and converged
};

struct CheckLimits {
    double vmin = 0.92;   // pu
    double vmax = 1.08;   // pu
    double lmax = 100.0;  // %
};

// Builds a feeder of the energised part only (buses in `nodes` order) and solves it. `der_nodes`, when given,
// limits the connected DERs to those whose bus it holds. Only a load-flow error becomes a refusal; any other
// failure propagates.
[[nodiscard]] Check check_config(const DistGrid& g, const ClosedSet& closed, const CheckLimits& limits = {},
                                 const NodeMarks* der_nodes = nullptr, double load_scale = 1.0);

}  // namespace tarvolt::der::flisr
