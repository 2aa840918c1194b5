#pragma once
// der/ivvc/: integrated volt/VAR control: the control-state evaluator, these strategies and the central
// optimisation. Uses core, circuits and der with its sub-folders; third party Eigen.
//
// The volt/VAR strategy comparison: each strategy played over a load profile as a quasi-static series, the
// state retained at a step being the starting point of the next, with per-step series and nine indicators.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ordered_map.hpp"
#include "der/feeder.hpp"
#include "der/ivvc/evaluator.hpp"

namespace tarvolt::der::ivvc {

// Series of one strategy. Matrices hold one row per step; every series grows by one row per solved step.
struct StrategyRecord {
    std::vector<double> v_min{};     // pu
    std::vector<double> v_max{};     // pu
    std::vector<double> p_loss{};    // kW
    std::vector<double> p_source{};  // kW
    std::vector<double> q_source{};  // kvar
    std::vector<double> tap{};       // positions
    std::vector<double> p_load{};    // kW
    std::vector<std::vector<double>> cap{};    // steps per bank
    std::vector<std::vector<double>> q_der{};  // kvar per DER
    std::vector<std::vector<double>> v_bus{};  // pu, mean of the present phases, per bus
    std::vector<std::string> bus_names{};
    std::vector<std::vector<double>> p_der{};  // kW per DER
    core::OrderedMap kpi{};
};

struct IvvcResult {
    std::int64_t T = 0;
    std::vector<std::pair<std::string, StrategyRecord>> strategies{};  // in the order of IVVCParams::strategies
    std::int64_t n_eval = 0;  // load flows over all strategies
};

// Active power profiles (kW per step) by DER name.
using DerProfiles = std::unordered_map<std::string, std::vector<double>>;

// ValueError for an empty load profile, a DER profile shorter than the load profile, or (local control) a
// bank bus that is not in the result; load-flow failures pass through.
[[nodiscard]] IvvcResult run_ivvc(const Feeder& fd, std::span<const double> load_profile,
                                  const DerProfiles& der_profiles, const std::vector<CapBank>& caps,
                                  const IVVCParams& p = {}, double dt_h = 1.0);

}  // namespace tarvolt::der::ivvc
