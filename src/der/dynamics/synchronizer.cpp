/*
 * Watches an open line between an island and the grid and closes it once frequency, voltage and
 * phase differences are all within limits. Construction finds which end is on the grid side and
 * gathers the island's grid-forming units; each later call measures the two ends, then closes the
 * line, gives up after the timeout or steers those units through their biases. Both endings clear
 * the biases and set done_, after which calls do nothing. reconnect packages this as an event that
 * installs the watcher.
 */
#include "der/dynamics/synchronizer.hpp"

#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "der/dynamics/grid.hpp"
#include "der/dynamics/grid_forming.hpp"

namespace tarvolt::der::dynamics {

// The three values are the largest differences in Hz, in percent of voltage and in degrees, the
// order in which the closing test reads lim_. Each bound belongs to the lower class: 500 kVA still
// gets 0.3 Hz, while 1200 kVA gets 0.2 Hz, 5 % and 15°.
SyncLimits sync_limits(double s_kva) {
    if (s_kva <= 500.0) return {0.3, 10.0, 20.0};
    if (s_kva <= 1500.0) return {0.2, 5.0, 15.0};
    return {0.1, 3.0, 10.0};
}

namespace {

// Buses reachable from the seeds over the in-service lines other than `skip`.
std::vector<char> reachable(const RNetwork& net, int skip, const std::vector<int>& seeds) {
    const auto n = static_cast<std::size_t>(net.n());
    std::vector<std::vector<int>> adj(n);
    for (std::size_t l = 0; l < net.lines.size(); ++l) {
        const RLine& line = net.lines[l];
        // The skipped line counts as open whatever its status, so the answer describes the network
        // without it.
        if (static_cast<int>(l) == skip || !line.in_service) continue;
        net.check_bus(line.i, fmt::format("ligne {}", line.name));
        net.check_bus(line.j, fmt::format("ligne {}", line.name));
        adj[static_cast<std::size_t>(line.i)].push_back(line.j);
        adj[static_cast<std::size_t>(line.j)].push_back(line.i);
    }
    std::vector<char> seen(n, 0);
    std::vector<int> stack;
    for (const int s : seeds) {
        if (!seen[static_cast<std::size_t>(s)]) {
            // Marking a bus when it is pushed, not when it is popped, keeps it from entering the
            // stack twice in a meshed network or with repeated seeds.
            seen[static_cast<std::size_t>(s)] = 1;
            stack.push_back(s);
        }
    }
    while (!stack.empty()) {
        const int b = stack.back();
        stack.pop_back();
        for (const int o : adj[static_cast<std::size_t>(b)]) {
            if (!seen[static_cast<std::size_t>(o)]) {
                seen[static_cast<std::size_t>(o)] = 1;
                stack.push_back(o);
            }
        }
    }
    return seen;
}

constexpr double RAD_TO_DEG = 180.0 / std::numbers::pi;

}  // namespace

Synchronizer::Synchronizer(RMSSimulator& sim, int k, double t0, ReconnectSettings settings)
    : k_(k), t0_(t0), s_(std::move(settings)) {
    sim.net.check_line(k);
    const RLine& line = sim.net.lines[static_cast<std::size_t>(k)];
    std::vector<int> grid_buses;
    for (const auto& d : sim.devices()) {
        if (dynamic_cast<const Grid*>(d.get()) != nullptr) grid_buses.push_back(d->bus());
    }
    const std::vector<char> grid = reachable(sim.net, k, grid_buses);
    const bool gi = grid[static_cast<std::size_t>(line.i)] != 0;
    const bool gj = grid[static_cast<std::size_t>(line.j)] != 0;
    // Exactly one end may reach a grid device. If a parallel path joins the ends both do, and with
    // no grid device neither does; in both cases there is no island to synchronise.
    if (gi && !gj) {
        bg_ = line.i;
        bi_ = line.j;
    } else if (gj && !gi) {
        bg_ = line.j;
        bi_ = line.i;
    } else {
        throw core::SimulationError(
            fmt::format("reconnexion par {} : la ligne ne sépare pas un îlot du réseau", s_.name));
    }
    const std::vector<char> island = reachable(sim.net, k, {bi_});
    double s_mva = 0.0;
    for (const auto& d : sim.devices()) {
        if (!island[static_cast<std::size_t>(d->bus())]) continue;
        // The rating that selects the limits is the sum over every device on the island, not only
        // the grid-forming ones.
        s_mva += d->s_mva();
        // These pointers do not own the units, so the simulator's devices must outlive this
        // object.
        if (auto* g = dynamic_cast<GridForming*>(d.get())) gfm_.push_back(g);
    }
    lim_ = s_.limits ? *s_.limits : sync_limits(1000.0 * s_mva);
    const double wb = 2.0 * std::numbers::pi * sim.net.f();
    // Dividing by wb expresses the gains per unit of nominal speed. At 50 Hz kp_ is about 0.0095,
    // so a phase error of 1 rad alone nearly reaches the 0.01 bound on the frequency bias.
    kp_ = s_.kp ? *s_.kp : 3.0 / wb;
    ki_ = s_.ki ? *s_.ki : 2.0 / wb;
    // With no unit to steer, set_biases loops over nothing and closing depends on the two sides
    // drifting into agreement.
    if (gfm_.empty() && s_.active) {
        sim.log_extra.emplace_back(
            t0_, fmt::format("{} : aucun onduleur formant le réseau dans l'îlot (synchronisation passive)", s_.name));
    }
}

void Synchronizer::set_biases(double w, double v) {
    for (GridForming* g : gfm_) {
        g->w_bias = w;
        g->v_bias = v;
    }
}

bool Synchronizer::operator()(RMSSimulator& sim, double t, const Eigen::VectorXd& x, double dt) {
    if (done_) return true;
    const Eigen::VectorXcd& V = sim.solve_network(x, t).V;
    const std::complex<double> vg = V[bg_];
    const std::complex<double> vi = V[bi_];
    // A voltage near zero has no meaningful angle, so phi is then taken as 0. Otherwise it is
    // positive when the island leads the grid.
    const double phi = (std::abs(vg) > 1e-6 && std::abs(vi) > 1e-6) ? std::arg(vi / vg) : 0.0;
    const double dv = std::abs(vi) - std::abs(vg);
    if (prev_) {
        // Floor modulo, so the step of the phase lies in [−π, π) whatever its sign.
        double m = std::fmod(phi - *prev_ + std::numbers::pi, 2.0 * std::numbers::pi);
        // fmod keeps the sign of its dividend, hence this shift. From 3.1 to −3.1 rad, m goes from
        // −3.058 to 3.225 and dphi is 0.083 rad, the short way round, instead of −6.2.
        if (m < 0.0) m += 2.0 * std::numbers::pi;
        const double dphi = m - std::numbers::pi;
        const double df = dphi / dt / (2.0 * std::numbers::pi);
        // A first-order filter of 50 ms smooths the differentiated phase. Capping the weight at 1
        // makes a step longer than that take the new value outright instead of overshooting it.
        df_f_ += (df - df_f_) * std::min(1.0, dt / 0.05);
    }
    prev_ = phi;
    const double phi_deg = phi * RAD_TO_DEG;
    // The 0.05 s wait gives the frequency estimate time to build up, since the first call has no
    // previous phase to compare with.
    if (std::abs(df_f_) <= lim_[0] && 100.0 * std::abs(dv) <= lim_[1] && std::abs(phi_deg) <= lim_[2] &&
        t - t0_ > 0.05) {
        sim.net.lines[static_cast<std::size_t>(k_)].in_service = true;
        sim.dirty = true;
        // The biases serve only the approach; left in place, they would keep shifting the units
        // after the line is closed.
        set_biases(0.0, 0.0);
        sim.log_extra.emplace_back(
            t, fmt::format("reconnexion par {} (synchro-check : Δf = {:.3f} Hz, ΔV = {:.2f} %, Δφ = {:.1f}°)", s_.name,
                           df_f_, 100.0 * dv, phi_deg));
        done_ = true;
        return true;
    }
    // Tested after the closing condition, so a step that meets the limits still closes the line
    // even when the timeout has passed.
    if (t - t0_ > s_.timeout) {
        set_biases(0.0, 0.0);
        sim.log_extra.emplace_back(
            t, fmt::format("{} : synchronisation impossible en {:.0f} s (Δf = {:.3f} Hz, ΔV = {:.2f} %, Δφ = {:.1f}°)",
                           s_.name, s_.timeout, df_f_, 100.0 * dv, phi_deg));
        done_ = true;
        return true;
    }
    if (s_.active) {
        int_phi_ += phi * dt;
        int_v_ += dv * dt;
        // The minus signs slow an island that leads and lower a voltage that is too high. With dv
        // = 0.02 and int_v_ = 0.02, the voltage bias would be −0.06 and is held at −0.05.
        set_biases(clip(-kp_ * phi - ki_ * int_phi_, -0.01, 0.01), clip(-dv - 2.0 * int_v_, -0.05, 0.05));
    }
    return false;
}

// The watcher is built when the event runs, not when it is scheduled, so the island is determined
// from the network as it stands at that moment, and a line that separates no island throws only
// then. t also becomes the origin of the timeout.
std::vector<Event> reconnect(int k, double t, ReconnectSettings settings) {
    std::string label = fmt::format("demande de reconnexion par {}", settings.name);
    return {Event{t,
                  [k, t, settings](RMSSimulator& sim) {
                      sim.watchers.push_back(std::make_unique<Synchronizer>(sim, k, t, settings));
                  },
                  std::move(label)}};
}

}  // namespace tarvolt::der::dynamics
