/*
 * Turns a lasting voltage excursion at one bus into single-step changes of a line's ratio. Each
 * sampled call solves the network for the given state and compares the voltage magnitude with the
 * band; once the wait has run out, it writes the new ratio into the line and adds a log entry and
 * a history row. Every path returns false, since the moves are made as side effects on the
 * simulator.
 */
#include "der/dynamics/tap_changer_ctl.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tarvolt::der::dynamics {

TapChangerCtl::TapChangerCtl(RMSSimulator& sim, int k, int bus, TapSettings settings)
    : k_(k), bus_(bus), s_(std::move(settings)) {
    sim.net.check_line(k);
    sim.net.check_bus(bus, fmt::format("régulateur de prise {}", s_.name));
    const std::complex<double> t = sim.net.lines[static_cast<std::size_t>(k)].tap;
    phase_ = std::abs(t) > 0.0 ? t / std::abs(t) : std::complex<double>(1.0);
    sim.taps.push_back(TapHistory{s_.name, k, {{0.0, static_cast<double>(s_.pos)}}});
    history_ = sim.taps.size() - 1;
}

bool TapChangerCtl::operator()(RMSSimulator& sim, double t, const Eigen::VectorXd& x, double) {
    if (t - t_sample_ < 0.05) return false;
    t_sample_ = t;
    const double v = std::abs(sim.solve_network(x, t).V[bus_]);
    const double lo = s_.vset - s_.band / 2.0;
    const double hi = s_.vset + s_.band / 2.0;
    if (lo <= v && v <= hi) {
        t_out_.reset();
        t_last_ = -1e9;
        return false;
    }
    if (!t_out_) t_out_ = t;
    // A negative t_last_ means no move since the voltage was last in the band. With the default
    // delays, an excursion first sampled at 100 s moves at about 130, 140 and 150 s.
    const bool first = t_last_ < 0.0;
    const double reference = first ? *t_out_ : t_last_;
    const double wait = first ? s_.delay : s_.delay_next;
    if (t - reference < wait) return false;
    int step = v < lo ? -1 : 1;
    if (s_.primary) step = -step;
    const int next = s_.pos + step;
    if (next < s_.pmin || next > s_.pmax) {
        t_out_ = t;
        return false;
    }
    const int old = s_.pos;
    s_.pos = next;
    // Computed from the position, not from the previous ratio, so rounding does not build up:
    // position 2 at 1.25 % gives a magnitude of 1.025.
    sim.net.lines[static_cast<std::size_t>(k_)].tap = (1.0 + next * s_.pct / 100.0) * phase_;
    sim.dirty = true;
    t_last_ = t;
    sim.log_extra.emplace_back(t, fmt::format("{} : prise {} -> {} (V = {:.3f} pu)", s_.name, old, next, v));
    if (history_ < sim.taps.size()) sim.taps[history_].rows.push_back({t, static_cast<double>(next)});
    return false;
}

std::vector<Event> tap_control(int k, int bus, TapSettings settings) {
    std::string label = fmt::format("régulateur de prise {} actif", settings.name);
    return {Event{0.0,
                  [k, bus, settings](RMSSimulator& sim) {
                      sim.watchers.push_back(std::make_unique<TapChangerCtl>(sim, k, bus, settings));
                  },
                  std::move(label)}};
}

}  // namespace tarvolt::der::dynamics
