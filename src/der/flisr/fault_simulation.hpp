#pragma once
// One fault played from the trip to the repair, with automation (reclosing, location by indicators, remote
// isolation and restoration, then the crew) and in the reference without automation (patrol, manual
// isolation and restoration), compared through the time at which each zone got its supply back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/ordered_map.hpp"
#include "der/flisr/config_check.hpp"
#include "der/flisr/restoration.hpp"
#include "der/flisr/switching_graph.hpp"

namespace tarvolt::der::flisr {

// An invalid argument of the FLISR engine (a fault on a switch, in an unsupplied part, upstream of every
// protective device).
class FlisrError : public core::ValueError {
public:
    using core::ValueError::ValueError;
};

struct Scenario {
    int fault_zone = 0;
    std::string fault_label{};  // "tronçon ..." or "noeud ..."
    std::string tripped{};
    std::vector<LogEntry> log_auto{};
    std::vector<LogEntry> log_manual{};
    std::vector<double> t_auto{};    // s per zone; 0.0 for a zone the trip did not interrupt
    std::vector<double> t_manual{};  // s per zone, without automation
    ClosedSet final_closed{};        // at the end of the automatic phase
    std::optional<Check> check_final{};  // absent without automation
    std::vector<SwitchOp> ops{};         // the trip, then the remote operations

    // The five outage indices "CI", "CMI", "ENS", "CI_mom", "max_h" of per-zone durations (s), one per zone
    // or none; ValueError for any other count.
    [[nodiscard]] static core::OrderedMap indices(const DistGrid& g, const std::vector<double>& durations,
                                                  double momentary_s);
};

// A fault on edge fault_edge (which decides when both are given) or at node fault_node. FlisrError for the
// invalid arguments; KeyError for an unknown node, an edge index out of range, or neither place given.
[[nodiscard]] Scenario simulate_fault(const DistGrid& g, const std::optional<std::string>& fault_node,
                                      std::optional<std::int64_t> fault_edge, const FlisrParams& p = {});
// The same, sharing the verdicts of trial configurations with earlier simulations of the same grid and
// options (whose DER filter, the normal configuration, is the same).
[[nodiscard]] Scenario simulate_fault(const DistGrid& g, const std::optional<std::string>& fault_node,
                                      std::optional<std::int64_t> fault_edge, const FlisrParams& p,
                                      CheckCache& cache);

}  // namespace tarvolt::der::flisr
