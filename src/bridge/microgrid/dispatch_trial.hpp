#pragma once
// The dispatch test of the microgrid bench: the network's resources dispatched over the request's horizon once
// connected to the grid and once islanded with spinning reserve, the islanded run judged on energy not served,
// solver status and battery states of charge.

#include "bridge/microgrid/limits.hpp"

namespace tarvolt::core {
class XmlTree;
}  // namespace tarvolt::core

namespace tarvolt::network {
class Network;
}  // namespace tarvolt::network

namespace tarvolt::bridge {

// Sets the test's eight indicators and appends its rows. Both problems are checked, then solved, before anything
// is written, so a refusal (BridgeError, ValueError) or an infeasible problem leaves kpi and checks unchanged. A
// setting of the network's devices outside its domain is a BridgeError named as the dispatch study names it.
void dispatch_test(network::Network& net, const core::XmlTree& root, const Limits& lim, Checks& checks, Kpi& kpi);

// BridgeError naming the first of the test's request settings that lies outside its domain: not finite, a
// negative load multiplier (saying why a dispatch takes none) or export limit, a time step that is not positive, a
// reserve, curtailable or shiftable share outside [0, 1]. The bench calls it before any test runs: the test books
// its own refusals as its verdict, and no verdict can come from such a value.
void check_dispatch_settings(const core::XmlTree& root);

}  // namespace tarvolt::bridge
