#pragma once
// The "vpp" study: everything behind the substation dispatched as one virtual power plant against the
// upstream grid, once without and once with the request's demand-response events, the delivered reduction
// and the remaining flexibility measured, the set-points replayed on the three-phase network step by step,
// and the events written as an OpenADR 2.0b payload.

#include <optional>
#include <string>
#include <vector>

#include "core/request_tree.hpp"
#include "der/economics/dispatch_records.hpp"

namespace tarvolt::network {
class Network;
}

namespace tarvolt::bridge {

// The demand-response terms of an event run: baseline exchange and requested reduction per step (kW), the
// largest incentive and penalty (F/kWh).
struct DrRequest {
    std::vector<double> baseline;
    std::vector<double> request;
    double incentive = 0.0;
    double penalty = 0.0;
};

// The plant as the dispatch sees it, fixed once per study; `problem` makes each run's record from it.
struct VppPlant {
    std::vector<double> load_kw;
    std::vector<der::economics::Genset> gensets;
    std::vector<der::economics::Storage> storages;
    std::vector<der::economics::Renewable> renewables;
    std::vector<der::economics::EVFleet> fleets;
    std::vector<double> price_export;
    double gmax = 0.0;  // kW
    double pxm = 0.0;   // kW
    double dt = 1.0;    // h
    std::optional<std::vector<double>> target;  // kW of exchange
    double curtail_max = 0.0;
    double shift_max = 0.0;
    double vpp_penalty = 500.0;
    double reserve_price = 0.0;
};

// One dispatch record of the plant: no spinning-reserve requirement, reserve offers valued at reserve_price.
[[nodiscard]] der::economics::DispatchProblem problem(const VppPlant& plant, const std::vector<double>& price,
                                                      const std::optional<DrRequest>& dr = std::nullopt);

// The fraction of the baseline import that a SIMPLE event of that level asks for: the level rounded half to
// even, levels beyond the list taking its last fraction, none at or below 0. BridgeError for an empty list.
[[nodiscard]] double simple_fraction(double level, const std::vector<double>& levels);

// The <vpp> section; replaces the out_tags of the plant's elements and of the slack element.
[[nodiscard]] std::string solve_vpp(network::Network& net, const core::XmlTree& root);

}  // namespace tarvolt::bridge
