#pragma once
// Metering study, third stage: one distribution load flow per metering step with the customers' true
// consumption on the zones' loads and the DERs on their profiles, then the period's energies and the loss
// balance of each zone.

#include <cstddef>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/ami/fleet.hpp"

namespace tarvolt::der {
struct Feeder;
}

namespace tarvolt::bridge {

// One metered zone as the step loop sees it: its feeder bus and reactive-to-active ratio.
struct StepZone {
    std::string bus;
    double q_ratio = 0.0;  // Qload / Pload, 0 for Pload 0
};

// DER name → requested output at each step, kW, in the order of the conversion.
using DerSteps = std::vector<std::pair<std::string, std::vector<double>>>;

struct StepSeries {
    std::vector<double> p_src;   // kW delivered by the source
    std::vector<double> p_loss;  // kW series losses
    std::vector<double> v_min;   // pu, NaN when no phase is defined
    std::vector<double> gen_kw;  // kW requested of the DERs
};

// Runs the n load flows on fd in place, each warm-started from the last. Zones on one bus add their
// consumption there; each zone's share is spread equally over the bus's loads (lmap, positions in fd.loads).
// BridgeError "balayage non convergé au pas %d" for a step that does not converge.
[[nodiscard]] StepSeries run_metering_steps(der::Feeder& fd, std::span<const StepZone> zones,
                                            const std::unordered_map<std::string, std::vector<std::size_t>>& lmap,
                                            const AmiTable& bus_real, const DerSteps& prof_der);

struct AmiBalance {
    double e_src = 0.0, e_loss = 0.0, e_gen = 0.0, e_supplied = 0.0;
    double e_real = 0.0, e_meter = 0.0, ntl = 0.0;  // kWh
    std::vector<double> meter_sum;  // kW, all meters at each step
    std::vector<double> zone_gap;   // fraction of the zone's true energy after t_start that no meter recorded
    std::vector<bool> zone_flag;    // gap above the threshold
};

// Energy of a power series, kWh: its sum (in NumPy's pairwise order) times the step.
[[nodiscard]] double energy(std::span<const double> p_kw, double step_h);

[[nodiscard]] AmiBalance balance(const StepSeries& steps, const AmiFleet& fleet, std::size_t zones, double step_h,
                                 double zone_thr);

}  // namespace tarvolt::bridge
