#pragma once
// Reconnection of an island through its open coupling line: a watcher measures, across the line, the
// frequency, voltage and phase differences between the island and the grid, steers the island's grid-forming
// inverters with two PI loops (phase → frequency bias, voltage → voltage bias) when active, and closes the
// line once all three lie within the synchro-check limits (by island power unless given), or gives up after
// its time-out. A positive phase φ = arg(v_island/v_grid) means the island leads.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "der/dynamics/simulator.hpp"

namespace tarvolt::der::dynamics {

class GridForming;

// (Δf Hz, ΔV %, Δφ degrees) limits by island power in kVA.
using SyncLimits = std::array<double, 3>;
[[nodiscard]] SyncLimits sync_limits(double s_kva);

struct ReconnectSettings {
    bool active = true;
    std::optional<SyncLimits> limits = std::nullopt;  // none: by island power
    double timeout = 30.0;  // s after the request
    std::optional<double> kp = std::nullopt;  // pu frequency per rad; none: 3/wb
    std::optional<double> ki = std::nullopt;  // pu frequency per rad·s; none: 2/wb
    std::string name = "PCC";
};

class Synchronizer final : public Watcher {
public:
    // Finds the island behind line k; SimulationError when the line does not separate one from the grid.
    Synchronizer(RMSSimulator& sim, int k, double t0, ReconnectSettings settings);
    bool operator()(RMSSimulator& sim, double t, const Eigen::VectorXd& x, double dt) override;

    [[nodiscard]] int grid_bus() const { return bg_; }
    [[nodiscard]] int island_bus() const { return bi_; }
    [[nodiscard]] const SyncLimits& limits() const { return lim_; }
    [[nodiscard]] std::size_t inverters() const { return gfm_.size(); }

private:
    void set_biases(double w, double v);

    int k_;
    double t0_;
    ReconnectSettings s_;
    int bg_ = 0;
    int bi_ = 0;
    std::vector<GridForming*> gfm_;  // devices of the simulator, which outlives its watchers
    SyncLimits lim_{};
    double kp_ = 0.0;
    double ki_ = 0.0;
    double int_phi_ = 0.0;
    double int_v_ = 0.0;
    std::optional<double> prev_;
    double df_f_ = 0.0;
    bool done_ = false;
};

// One event at t that starts a synchroniser for line k.
[[nodiscard]] std::vector<Event> reconnect(int k, double t, ReconnectSettings settings = {});

}  // namespace tarvolt::der::dynamics
