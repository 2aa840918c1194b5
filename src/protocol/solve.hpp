#pragma once
// protocol/: this request entry (solve), the XML request to a Network, the regulated load-flow chain, the
// short-circuit run and the answer writer. Uses core, network, loadflow, regulation, machines, shortcircuit,
// protection, bridge (with its families) and process; third party pugixml, which only this folder includes.
//
// The request entry: one request text in, one answer text out. It never throws: every failure becomes an
// error answer. The network it built is handed back for the command line's one-shot printout.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/large_block.hpp"

namespace tarvolt::network {
class Network;
}

namespace tarvolt::core {
class XmlTree;
}

namespace tarvolt::protocol {

// One bus element as the one-shot printout lists it, with the values stored in the network.
struct BusRow {
    std::int64_t id = 0;
    std::string type;
    double V = 0.0;      // kV line to line
    double phase = 0.0;  // rad
    double Pgen = 0.0;   // MW
    double Qgen = 0.0;   // Mvar
    double Pload = 0.0;  // MW
    double Qload = 0.0;  // Mvar
};

struct SolveResult {
    std::unique_ptr<network::Network> network;  // as far as the request got; null only if memory ran out first
    std::string answer;
    std::string problemType;        // the network's problemType, empty when there is no network
    std::optional<int> iterations;  // of the last load flow, none when no load flow ran
    std::optional<bool> converged;  // likewise

    SolveResult();
    SolveResult(SolveResult&&) noexcept;
    SolveResult& operator=(SolveResult&&) noexcept;
    ~SolveResult();
};

// The per-unit mismatch tolerance of every load flow; no request tag changes it.
inline constexpr double DEFAULT_PRECISION = 1e-6;

[[nodiscard]] SolveResult solve(std::string_view text, double precision = DEFAULT_PRECISION);
// The same for a text handed over, which is let go as soon as it is read: a large request then does not hold
// its text through the calculation.
[[nodiscard]] SolveResult solve(core::LargeText text, double precision = DEFAULT_PRECISION);

// Builds the request's network on `net`, whose problem type is already set: the neutral port, the grid
// voltage, the elements and their devices, the frequency. Returns the refusal of the frequency, empty when
// it is accepted; a helper process that computes part of a study rebuilds its network the same way.
[[nodiscard]] std::string buildNetwork(network::Network& net, const core::XmlTree& tree);

// One row per bus element of the network, in element order.
[[nodiscard]] std::vector<BusRow> extractNetworkBusData(const network::Network& network);

}  // namespace tarvolt::protocol
