#pragma once
// The five dynamic microgrid tests: unplanned and planned islanding, resynchronisation and reconnection, load
// step in the island and loss of its largest grid-following unit. Each builds its own bench, runs once, and is
// judged on the island frequency and voltages.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/microgrid/bench.hpp"
#include "bridge/microgrid/limits.hpp"

namespace tarvolt::bridge {

struct NotApplicable {
    std::string reason;
};

// A test run to its end. bench and out stay in the process that ran the test.
struct ScenarioRun {
    std::vector<double> t;                 // s
    std::optional<std::vector<double>> f;  // Hz; none without an island source
    std::vector<double> vmin;              // pu, lowest island bus voltage per instant, whole run
    std::optional<Bench> bench;
    std::optional<der::dynamics::RunResult> out;
};

// Nothing: the test stopped early and its single row says why.
using ScenarioResult = std::variant<std::monostate, NotApplicable, ScenarioRun>;

// T4's load step as a fraction of the island's load (`mg-load-step`, 0.2 when absent); a BridgeError for a
// value that is not finite.
[[nodiscard]] double load_step_fraction(const core::XmlTree& root);

// Appends the test's log entries, then its judgement, indicators and rows. Only a simulation failure of the
// run is caught (a collapse of the island); every other failure passes through.
[[nodiscard]] ScenarioResult scenario(std::string_view code, network::Network& net, const core::XmlTree& root,
                                      const Limits& lim, double t_end, double dt, double n_pts, Checks& checks,
                                      Kpi& kpi, std::vector<LogRow>& logs);

}  // namespace tarvolt::bridge
