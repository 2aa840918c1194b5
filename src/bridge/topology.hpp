#pragma once
// The server network as a single-line diagram for the DER studies: node names, the slack node and element,
// the nominal voltage, series groups keyed by node pair (smaller node first) and the shunt admittance per
// node in siemens. Building it is the gate that refuses what those studies cannot represent.
//
// Groups and shunts keep the order in which their first branch comes in the network's branch list, with a
// hash index beside them; every pass is linear in the network's size.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "network/bus_tables.hpp"
#include "network/port.hpp"

namespace tarvolt::network {
class Branch;
class Dipole;
class Network;
}  // namespace tarvolt::network

namespace tarvolt::bridge {

struct SeriesGroup {
    int a = 0;  // smaller node
    int b = 0;  // larger node
    std::vector<std::size_t> branches;  // positions in the network's branch list, in that order
};

// The tapped branch of a group oriented from the source: nodes, voltages (kV) and impedance referred to
// the downstream side (ohm).
struct FeederTransformer {
    int up = 0;
    int dn = 0;
    double kv1 = 0.0;
    double kv2 = 0.0;
    std::complex<double> z{};
};

class Topology {
public:
    // BridgeError for no slack, an unknown or unusable nominal voltage, a source inside a branch, a branch of
    // zero impedance. Renumbers the network and retraces its branches; rebuilds its admittance matrices too
    // unless their assembly is silent (network::assemblyIsSilent), in which case it is left pending.
    explicit Topology(network::Network& net, std::optional<double> kv = std::nullopt);

    // True when the network's matrices were not built with this numbering: a reader of them assembles them
    // first (Network::assembleAdmittanceMatrices), before anything changes the network.
    [[nodiscard]] bool matrices_pending() const { return matricesPending_; }

    [[nodiscard]] network::Network& net() const { return *net_; }
    [[nodiscard]] int n() const { return n_; }
    [[nodiscard]] const network::BusTable& table() const { return table_; }
    [[nodiscard]] int slack() const { return slack_; }
    [[nodiscard]] network::DipoleIndex slack_dipole() const { return slackDipole_; }
    [[nodiscard]] double kv() const { return kv_; }
    // names()[k] for k = 1 .. n-1; entry 0 (the neutral) is empty. Names are distinct.
    [[nodiscard]] const std::vector<std::string>& names() const { return names_; }
    [[nodiscard]] const std::vector<SeriesGroup>& series() const { return series_; }
    [[nodiscard]] const std::vector<std::pair<int, std::complex<double>>>& shunt() const { return shunt_; }
    // Node -> upstream node along the series groups from the slack, breadth first; none for the slack and
    // for nodes no group joins to it.
    [[nodiscard]] const std::vector<std::optional<int>>& parents() const { return parents_; }

    [[nodiscard]] std::optional<int> node_of(const network::Dipole& d) const;
    [[nodiscard]] std::vector<network::DipoleIndex> bus_dipoles() const;

    // Parallel combination of the group, ohm; BridgeError when its admittances cancel.
    [[nodiscard]] std::complex<double> series_impedance(std::size_t group) const;
    // The group's tapped branch, none without; BridgeError when it has parallel branches.
    [[nodiscard]] const network::Branch* series_tap(std::size_t group) const;
    [[nodiscard]] static std::optional<network::DipoleIndex> changer(const network::Branch& br);
    // Whether element d of the group's tapped branch has its ratio at the downstream side, so that a higher
    // ratio raises the downstream voltage instead of lowering it.
    [[nodiscard]] bool ratio_downstream(std::size_t group, const network::Branch& br, network::DipoleIndex d) const;
    [[nodiscard]] std::string series_name(std::size_t group) const;
    // Smallest non-zero Imax setting of the group's elements, A; +inf without. ValueError for a text.
    [[nodiscard]] double ampacity(std::size_t group) const;
    // Appends the phase-shift warning to the network when the ratio has an angle.
    [[nodiscard]] FeederTransformer feeder_transformer(std::size_t group, const network::Branch& br) const;

    // BridgeError "noeud non indiqué" for none, "noeud "%s" introuvable" for no hit.
    [[nodiscard]] int find_node(const core::Value& ref, bool ports = false) const;

private:
    [[nodiscard]] int upstream(const SeriesGroup& g) const;  // the end of the group nearer the slack

    network::Network* net_;  // never owned: the topology lives within one calculation on its network
    bool matricesPending_ = false;
    int n_ = 0;
    network::BusTable table_;
    int slack_ = 0;
    network::DipoleIndex slackDipole_{};
    double kv_ = 0.0;
    std::vector<std::string> names_;
    std::unordered_map<std::string, int> nodeByName_;
    std::vector<SeriesGroup> series_;
    std::unordered_map<std::uint64_t, std::size_t> groupOf_;
    std::vector<std::pair<int, std::complex<double>>> shunt_;
    std::vector<std::optional<int>> parents_;
};

// The name, or name#2, name#3 ... the first one not in `taken`; the result is added to it.
[[nodiscard]] std::string unique_name(std::string name, std::unordered_map<std::string, int>& taken, int value = 0);

}  // namespace tarvolt::bridge
