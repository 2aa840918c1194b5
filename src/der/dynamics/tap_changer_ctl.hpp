#pragma once
// On-load tap changer with definite-time delays, acting on the ratio at end i of one line during a run: once
// the regulated voltage has stayed outside [vset − band/2, vset + band/2] for delay seconds the tap moves one
// step, then one step every delay_next seconds while it stays outside. Position p gives the ratio
// (1 + p·pct/100)·e^(jφ), φ the angle of the line's ratio when the controller was created. A low voltage lowers
// the position (primary reverses every move). The voltage is measured at most every 0.05 s.

#include <complex>
#include <optional>
#include <string>
#include <vector>

#include "der/dynamics/simulator.hpp"

namespace tarvolt::der::dynamics {

struct TapSettings {
    double vset = 1.0;  // pu
    double band = 0.02;  // pu, full width
    double delay = 30.0;  // s before the first move
    double delay_next = 10.0;  // s between moves
    double pct = 1.25;  // % of the nominal ratio per step
    int pos = 0;
    int pmin = -8;
    int pmax = 8;
    std::string name = "OLTC";
    bool primary = false;
};

class TapChangerCtl final : public Watcher {
public:
    // Checks the line and bus, reads the ratio's phase and opens this controller's own history in sim.taps.
    TapChangerCtl(RMSSimulator& sim, int k, int bus, TapSettings settings);
    bool operator()(RMSSimulator& sim, double t, const Eigen::VectorXd& x, double dt) override;

    [[nodiscard]] int pos() const { return s_.pos; }
    [[nodiscard]] std::complex<double> phase() const { return phase_; }

private:
    int k_;
    int bus_;
    TapSettings s_;
    std::complex<double> phase_;
    std::optional<double> t_out_;
    double t_last_ = -1e9;
    double t_sample_ = -1e9;
    std::size_t history_;  // index of this controller's history in the simulator's taps
};

// One event at 0 that starts a controller as a watcher of the run.
[[nodiscard]] std::vector<Event> tap_control(int k, int bus, TapSettings settings = {});

}  // namespace tarvolt::der::dynamics
