#pragma once
// bridge/: the door from the server's Network to the DER package (topology, feeder conversion, DER mapping,
// values, result tags, static studies) and this routing table. Uses core, network, loadflow, regulation,
// machines, der with its sub-folders, and process; the study families below it only from the routing table.
//
// The one door between the request entry and the DER and smart-grid studies: the problem types it serves,
// the warnings on devices a study leaves out or simplifies, the routing, and the translation of a study's
// run-time failure into a BridgeError whose message reaches the client unchanged.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/request_tree.hpp"

namespace tarvolt::network {
class Network;
}

namespace tarvolt::bridge {

using BridgeError = core::BridgeError;

inline constexpr std::string_view SOLVES[] = {"distributionLoadFlow", "timeSeries", "hostingCapacity", "dynamics",
                                              "opf",        "dispatch", "flisr", "ivvc", "vpp", "microgridTest",
                                              "ami",        "study",    "emt",   "sizing"};

// The problem types answered from a JSON study, before any element is read.
inline constexpr std::string_view JSON_SOLVES[] = {"study", "emt", "sizing"};

// JSON studies nested deeper than this are refused: the reader and writer recurse per level.
inline constexpr int MAX_JSON_DEPTH = 512;

[[nodiscard]] bool is_solve(std::string_view name);
[[nodiscard]] bool is_json_solve(std::string_view name);

// The one text of a calculation that this server does not carry.
[[nodiscard]] inline std::string not_implemented(std::string_view name) {
    return fmt::format("calcul \"{}\" non implémenté", name);
}

// Warnings, routing, then LoadFlowError, InfeasibleError and SimulationError become BridgeError with their
// text; value errors (BridgeError included) and everything else pass unchanged.
[[nodiscard]] std::string dispatch_solve(network::Network& net, const core::XmlTree& root, std::string_view name);
// The same without the translation of failures.
[[nodiscard]] std::string dispatch_solve_raw(network::Network& net, const core::XmlTree& root,
                                             std::string_view name);
// The JSON study of <study-json> for "study", "emt" and "sizing": "<result-json>...</result-json>\n".
[[nodiscard]] std::string solve_study(const core::XmlTree& root, std::string_view name);

}  // namespace tarvolt::bridge
