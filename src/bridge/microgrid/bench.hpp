#pragma once
// Pieces of the context of one dynamic microgrid test that stand apart from the RMS model they act on: the
// record spacing of a run, the initial exchange across the coupling line, the opening of the coupling point
// and the open-loop ramp by which the island's grid-forming sources take that exchange over.

#include <complex>
#include <span>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "bridge/microgrid/island.hpp"
#include "bridge/dynamics/rms_model.hpp"
#include "der/dynamics/simulator.hpp"

namespace tarvolt::der::dynamics {
class Device;
class RNetwork;
}  // namespace tarvolt::der::dynamics

namespace tarvolt::core {
class XmlTree;
}  // namespace tarvolt::core

namespace tarvolt::network {
class Network;
}  // namespace tarvolt::network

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

// The context of one dynamic test: its own RMS model of the request network, initialised once, the coupling
// line named by <mg-pcc>, the island behind it and what the initial steady state says of it. The events it makes
// act on its own devices, so a bench serves one run and never leaves the process that built it.
class Bench {
public:
    // BridgeError when the model cannot be built, the coupling point is not found or separates no island; the
    // initial power flow's failure passes through.
    Bench(network::Network& net, const core::XmlTree& root);
    Bench(Bench&&) noexcept = default;
    Bench& operator=(Bench&&) noexcept = default;

    [[nodiscard]] const RmsModel& model() const { return c_; }
    [[nodiscard]] std::size_t key() const { return key_; }  // series group of the coupling point
    [[nodiscard]] int k() const { return k_; }              // its RMS line
    [[nodiscard]] const std::vector<int>& island() const { return view_.island; }
    [[nodiscard]] double p_pcc() const { return p_pcc_; }    // pu of sb, positive when the island imports
    [[nodiscard]] double load_pu() const { return load_pu_; }  // pu of sb
    // Device positions in the simulator, device order.
    [[nodiscard]] const std::vector<std::size_t>& forming() const { return forming_; }
    [[nodiscard]] const std::vector<std::size_t>& following() const { return following_; }
    [[nodiscard]] const IslandView& view() const { return view_; }

    [[nodiscard]] std::vector<der::dynamics::Event> events_island(double t) const;
    [[nodiscard]] std::vector<der::dynamics::Event> ramp_events(double t0, double t1, int n = 16);
    // Runs from the initial state with about n_pts + 1 recorded instants.
    [[nodiscard]] der::dynamics::RunResult run(std::vector<der::dynamics::Event> events, double t_end, double dt,
                                               double n_pts);

private:
    RmsModel c_;
    std::size_t key_ = 0;
    int k_ = 0;
    double p_pcc_ = 0.0;
    double load_pu_ = 0.0;
    std::vector<std::size_t> forming_;
    std::vector<std::size_t> following_;
    IslandView view_;
};

}  // namespace tarvolt::bridge
