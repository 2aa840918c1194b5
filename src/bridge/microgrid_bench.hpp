#pragma once
// Pieces of the context of one dynamic microgrid test that stand apart from the RMS model they act on: the
// record spacing of a run, the initial exchange across the coupling line, the opening of the coupling point
// and the open-loop ramp by which the island's grid-forming sources take that exchange over.

#include <complex>
#include <span>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "der/dynamics/simulator.hpp"

namespace tarvolt::der::dynamics {
class Device;
class RNetwork;
}  // namespace tarvolt::der::dynamics

namespace tarvolt::bridge {

// Steps between recorded instants: (t_end / dt) / n_pts to the nearest integer, halves to even, at least 1.
// ValueError for a ratio that is not finite or beyond the integer range.
[[nodiscard]] int record_every(double t_end, double dt, double n_pts);

// Active power (pu of the network base) that enters line k from its grid side, at the voltages V; positive
// when the island imports. Only the series impedance counts: the charging and the ratio do not.
[[nodiscard]] double exchange_power(const der::dynamics::RNetwork& rn, int k, std::span<const int> island,
                                    const Eigen::VectorXcd& V);

// One event at t that takes line k out of service, labelled with the coupling point's series name.
[[nodiscard]] std::vector<der::dynamics::Event> events_island(int k, double t, std::string_view series_name);

// n steps per grid-forming source (a GridForming or SyncGen device), source after source, each adding
// dp / n to its pref at t0 + (t1 − t0)·i / n, where dp is its share of p_pcc by rating in its own per unit.
// Only the first event carries a label. Empty without sources. The devices must outlive the events.
[[nodiscard]] std::vector<der::dynamics::Event> ramp_events(std::span<der::dynamics::Device* const> forming,
                                                            double p_pcc, double sb, double t0, double t1,
                                                            int n = 16);

}  // namespace tarvolt::bridge
