#pragma once
// Metering study, first stage: the study's settings read from the request, the metering time axis built from
// the daily load profile, and the metered loads (zones) with their customer counts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/ami/comms.hpp"
#include "core/request_tree.hpp"
#include "network/port.hpp"

namespace tarvolt::network {
class Network;
}
namespace tarvolt::der {
struct Feeder;
}

namespace tarvolt::bridge {

class Topology;

struct AmiSettings {
    std::vector<std::uint32_t> seed{1};  // the seed's 32-bit words, least significant first
    std::vector<double> lp{1.0};  // daily load-profile multipliers, one per dt_h
    double dt_h = 1.0;
    double step_min = 15.0;
    double step_h = 0.25;
    int days = 7;
    double fraud_rate = 0.03;
    double fraud_factor = 0.6;
    std::int64_t fraud_start = 3;  // day, counted from 0
    double meter_err = 0.01;       // fraction
    double det_drop = 0.3;
    double zone_thr = 0.03;        // fraction
    std::string tech = "g3plc";
    double old_frac = 0.4;
    double chg = 0.05;
    double peer_low = 0.5;  // inspection threshold, fraction of the expected consumption
    CommsSettings comms;
};

// Every setting of the study, read and checked before any of its work, in the study's reading order (the
// detection's and the communications' last); the first failure met is reported. BridgeError for a range check
// and for a value outside its domain ("<tag> : …"); ValueError for what is not a number.
[[nodiscard]] AmiSettings read_ami_settings(const core::XmlTree& root);

// Number of target steps of `days` days at step_h hours, to the nearest integer (ties to even).
[[nodiscard]] std::size_t ami_step_count(double step_h, int days);
// Metering steps per day, to the nearest integer (ties to even).
[[nodiscard]] int ami_steps_per_day(double step_h);

// The daily profile lp (spaced dt_h hours, period T·dt_h) read every step_h hours over `days` days, linearly
// interpolated on the closed period (its last point is the first value again).
[[nodiscard]] std::vector<double> upsample(std::span<const double> lp, double dt_h, double step_h, int days);

struct CustomerCount {
    int nc = 1;
    bool estimated = false;
};
// Customers behind a load: its "customers" entry, else one per 2 kW of |Pload|; at least 1. BridgeError
// "réglage customers du dipole <name> : …" for a negative or non-finite entry, "réglage Pload du dipole <name> : …"
// for a non-finite load to estimate from.
[[nodiscard]] CustomerCount customers(const network::Network& net, network::DipoleIndex d);

struct AmiZone {
    network::DipoleIndex d{};
    std::string bus;  // feeder bus name
    int nc = 1;
    std::optional<double> fraud_rate;  // the load's own share of fraudsters (amiFraud), else the study's
};

struct AmiZones {
    std::vector<AmiZone> zones;
    bool est = false;
};
// The metered loads in bus-table order: PQ buses with a non-zero Pload that are neither EV nor capacitor bank,
// with their customers and own fraud share checked. BridgeError "aucune charge (bus PQ) : rien à télérelever"
// when there is none.
[[nodiscard]] AmiZones metered_zones(const Topology& topo);

// Feeder bus → positions in the feeder's load list of its loads, shunt loads left out. The conversion adds
// the shunt loads first, one per shunt of the topology, so they are known by position and not by name: a load
// element named "shunt ..." stays a load.
[[nodiscard]] std::unordered_map<std::string, std::vector<std::size_t>> load_map(const der::Feeder& fd,
                                                                               std::size_t shunt_loads);

}  // namespace tarvolt::bridge
