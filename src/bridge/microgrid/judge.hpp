#pragma once
// The judgement shared by the dynamic microgrid tests: seven indicators of the island frequency and voltages
// after the test's event, each stored as a KPI and checked against the request's limits.

#include <optional>
#include <string_view>
#include <vector>

#include "bridge/microgrid/limits.hpp"

namespace tarvolt::der::dynamics {
struct RunResult;
}  // namespace tarvolt::der::dynamics

namespace tarvolt::bridge {

struct IslandView;

// A duration measured between instants of a run that lasts `span` seconds holds a limit it equals. The instants
// are step counts times the step in floating point, off by a few units in the last place of the run's length
// (1.08 − 1.0 gives 0.08000000000000007): the duration may exceed its limit by a millionth of a millionth of that
// length, far above that rounding and, as a run holds at most 1e7 steps, far below one step.
[[nodiscard]] bool duration_holds(double duration, double limit, double span);

// Appends the test's check rows and sets its KPIs; returns the island frequency (Hz), or nothing when no
// source of the island records one (a single failed row then stands for the test). The extremes and the
// RoCoF look at t ≥ t_ev, the settling time at t ≥ t_settle (t_ev when not given), the voltages at
// t ≥ t_ev + v_window. BridgeError when that voltage window holds no recorded instant.
std::optional<std::vector<double>> judge(std::string_view code, const IslandView& bench,
                                         const der::dynamics::RunResult& out, const Limits& lim, double t_ev,
                                         Checks& checks, Kpi& kpi, std::optional<double> t_settle = std::nullopt);

}  // namespace tarvolt::bridge
