#pragma once
// How the coupling point of a microgrid request meets the RMS model of the network: the line that represents
// it, the buses that opening it separates from the upstream grid, and one frequency for that island.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace tarvolt::der::dynamics {
class Device;
class RNetwork;
struct RunResult;
}  // namespace tarvolt::der::dynamics

namespace tarvolt::bridge {

class Topology;

// A series element of the topology (its group position) and the RMS line that represents it.
struct LineOf {
    std::size_t group = 0;
    int line = 0;
};

// A source of the island as the frequency reads it: the name its series are recorded under, its rating.
struct IslandSource {
    std::string name;
    double s_mva = 0.0;  // MVA
};

struct IslandSources {
    std::vector<IslandSource> forming;    // grid-forming inverters and synchronous machines
    std::vector<IslandSource> following;  // grid-following inverters
};

// What the judgement of a test reads of its bench: the island (bus indexes, increasing), its sources, and the
// nominal frequency of the RMS network.
struct IslandView {
    std::vector<int> island;
    IslandSources sources;
    double f = 50.0;  // Hz
};

// The coupling point's name as it is looked up: a real in its shortest text (a request number 12 arrives as
// 12.0 and designates the element named 12), blanks trimmed, and a ".0" after digits only dropped.
[[nodiscard]] std::string coupling_name(const core::Value& name);

// Position of the first series name (dipole names joined by "+") that the name designates: one of its dipole
// names, the whole name, or a dipole name followed by " - " and a remark.
[[nodiscard]] std::optional<std::size_t> match_series(std::span<const std::string> series_names,
                                                      std::string_view name);

// The first series group, in topology order, that the name designates, with its line (line_of: group → RMS
// line). BridgeError without one.
[[nodiscard]] LineOf find_line(const Topology& topo, std::span<const int> line_of, const core::Value& name);

// Buses of the RMS network, increasing, that no in-service line other than k_pcc links to a bus of the
// upstream grid. BridgeError without a grid device, or when the island is empty or lies off the coupling line.
[[nodiscard]] std::vector<int> island(const der::dynamics::RNetwork& rn,
                                      std::span<const std::unique_ptr<der::dynamics::Device>> devs, int k_pcc);

// The rating-weighted mean, in Hz, of the frequency series "f" (pu) of the forming sources, or of the following
// units when there is no forming source; nothing when none of the chosen group has such a series.
[[nodiscard]] std::optional<std::vector<double>> f_island(const IslandSources& sources, double f_nom,
                                                          const der::dynamics::RunResult& out);

}  // namespace tarvolt::bridge
