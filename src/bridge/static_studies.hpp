#pragma once
// The three static DER studies run on the server network (distribution load flow, time series, hosting
// capacity) and the write-back of one three-phase load flow onto the network, shared with later studies.

#include <string>
#include <utility>
#include <vector>

#include "core/request_tree.hpp"
#include "network/port.hpp"

namespace tarvolt::network {
class Network;
}
namespace tarvolt::der {
struct LoadFlowResult;
}

namespace tarvolt::bridge {

class Topology;

// Above this many step × bus values the series would not fit in memory: refused.
inline constexpr double MAX_SERIES_VALUES = 1e7;
// Largest first upper trial size of the hosting-capacity search, kW.
inline constexpr double MAX_HOSTING_TRIAL_KW = 1e7;

// Node voltages (phase a, pu of kv) and angles into the network's load-flow results, then the DER outputs
// into the Pgen/Qgen of their elements.
void write_lf_results(network::Network& net, const Topology& topo, const der::LoadFlowResult& r,
                      const std::vector<std::pair<std::string, network::DipoleIndex>>& ders);

[[nodiscard]] std::string solve_distribution_lf(network::Network& net, const core::XmlTree& root);
[[nodiscard]] std::string solve_time_series(network::Network& net, const core::XmlTree& root);
[[nodiscard]] std::string solve_hosting_capacity(network::Network& net, const core::XmlTree& root);

}  // namespace tarvolt::bridge
