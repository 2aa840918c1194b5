/*
 * Prepares and runs one dynamic test of an island behind its coupling line. The constructor builds
 * the RMS model, finds the line and the island, initialises the simulator and derives from that
 * steady state the exchange and the lists of sources. The event makers then turn these into an
 * opening of the line and a ramp of the forming sources' power references, and run hands the
 * events to the same simulator. The free functions do the work on plain arguments, and the members
 * of the same name supply the bench's own state.
 */
#include "bridge/microgrid/bench.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "bridge/values.hpp"
#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "der/dynamics/device.hpp"
#include "der/dynamics/events.hpp"
#include "der/dynamics/grid_following.hpp"
#include "der/dynamics/grid_forming.hpp"
#include "der/dynamics/rnetwork.hpp"
#include "der/dynamics/sync_gen.hpp"

namespace tarvolt::bridge {
namespace {

// The set-point a ramp moves: both forming kinds keep their power reference in their own per unit.
double& pref_of(der::dynamics::Device& dev) {
    // Returned by reference because the ramp events write through it into the device while the
    // simulation runs.
    if (auto* gf = dynamic_cast<der::dynamics::GridForming*>(&dev)) return gf->pref;
    if (auto* sg = dynamic_cast<der::dynamics::SyncGen*>(&dev)) return sg->pref;
    throw core::ServerError(fmt::format("rampe d'échange : {} n'est pas une source formant le réseau", dev.name()));
}

}  // namespace

int record_every(double t_end, double dt, double n_pts) {
    // A run of 10 s at dt = 0.001 with 500 points gives 10000 / 500 = 20 steps per record.
    const double ratio = (t_end / dt) / n_pts;
    // Also catches n_pts or dt of zero, which make the ratio infinite or NaN. The bound of 2e9
    // lies just under the largest 32-bit int, so the cast below cannot overflow.
    if (!std::isfinite(ratio) || std::fabs(ratio) > 2e9) {
        throw core::ValueError(fmt::format("espacement des enregistrements : {} pas par point, hors limites",
                                           core::numberText(ratio)));
    }
    // When there are fewer steps than points the ratio can round to 0; the floor of 1 then records
    // every step.
    return static_cast<int>(std::max<std::int64_t>(1, core::roundHalfEven(ratio)));
}

double exchange_power(const der::dynamics::RNetwork& rn, int k, std::span<const int> island,
                      const Eigen::VectorXcd& V) {
    // Must come before the line is indexed with k.
    rn.check_line(k);
    const der::dynamics::RLine& line = rn.lines[static_cast<std::size_t>(k)];
    // The search needs the island's buses in ascending order. It settles which end is inside, so
    // the sign of the result does not depend on the direction in which the line was entered.
    const bool j_in = std::binary_search(island.begin(), island.end(), line.j);
    const int g = j_in ? line.i : line.j;
    const int o = j_in ? line.j : line.i;
    const std::complex<double> z(line.r, line.x);
    // Current from the grid end g to the island end o. With z = 0.01, V(g) = 1 and V(o) = 0.99 it
    // is 1, and the power is +1 pu, an import.
    const std::complex<double> current = (V(g) - V(o)) / z;
    return (V(g) * std::conj(current)).real();
}

std::vector<der::dynamics::Event> events_island(int k, double t, std::string_view series_name) {
    std::vector<der::dynamics::Event> events = der::dynamics::line_trip(k, t);
    for (der::dynamics::Event& e : events) e.label = fmt::format("ouverture du point de couplage {}", series_name);
    return events;
}

std::vector<der::dynamics::Event> ramp_events(std::span<der::dynamics::Device* const> forming, double p_pcc,
                                              double sb, double t0, double t1, int n) {
    std::vector<der::dynamics::Event> events;
    if (forming.empty()) return events;
    double s_tot = 0.0;
    for (const der::dynamics::Device* d : forming) s_tot += d->s_mva();
    events.reserve(forming.size() * static_cast<std::size_t>(std::max(n, 0)));
    for (der::dynamics::Device* d : forming) {
        // Ratings of 3 and 1 MVA split an exchange of 0.2 into 0.15 and 0.05, each then divided by
        // the device's own sr.
        const double share = d->s_mva() / s_tot;
        const double dp = p_pcc * share / d->sr;
        double& pref = pref_of(*d);
        // The capture refers to the device's field itself, not to the loop's local name, so it
        // stays valid after the loop for as long as the device lives. Each step adds to pref and
        // does not overwrite it.
        const auto act = [&pref, dp, n](der::dynamics::RMSSimulator&) { pref += dp / n; };
        // Counting from 1 puts the last step exactly at t1: for t0 = 1, t1 = 2 and n = 4 the steps
        // fall at 1.25, 1.5, 1.75 and 2. With n of 0 or less no event is made and dp / n is never
        // evaluated.
        for (int i = 1; i <= n; ++i) events.push_back({t0 + (t1 - t0) * i / n, act, ""});
    }
    std::string names;
    for (const der::dynamics::Device* d : forming) {
        if (!names.empty()) names += ", ";
        names += d->name();
    }
    if (!events.empty()) {
        events.front().label =
            fmt::format("contrôleur : reprise de l'échange au poste ({} MW) par {}", fmt_number(p_pcc * sb), names);
    }
    return events;
}

Bench::Bench(network::Network& net, const core::XmlTree& root) : c_(build_rms(net, root)) {
    const LineOf pcc = find_line(c_.topo, c_.line_of, hv(root, "mg-pcc", core::Value("")));
    key_ = pcc.group;
    k_ = pcc.line;
    const der::dynamics::RNetwork& rn = c_.rn();
    view_.island = bridge::island(rn, c_.sim->devices(), k_);
    view_.f = rn.f();
    (void)c_.sim->initialize();
    // Read after initialize, since V0 has to hold the initial steady state.
    p_pcc_ = exchange_power(rn, k_, view_.island, c_.sim->V0);
    const auto& devs = c_.sim->devices();
    const auto inside = [&](const der::dynamics::Device& d) {
        return std::binary_search(view_.island.begin(), view_.island.end(), d.bus());
    };
    for (std::size_t p = 0; p < devs.size(); ++p) {
        const der::dynamics::Device& d = *devs[p];
        const bool forms = dynamic_cast<const der::dynamics::GridForming*>(&d) != nullptr ||
                           dynamic_cast<const der::dynamics::SyncGen*>(&d) != nullptr;
        if (forms && inside(d)) {
            // Positions in the device list, which ramp_events later turns back into devices
            // through the simulator.
            forming_.push_back(p);
            view_.sources.forming.push_back({d.name(), d.s_mva()});
        }
    }
    for (std::size_t p = 0; p < devs.size(); ++p) {
        const der::dynamics::Device& d = *devs[p];
        if (dynamic_cast<const der::dynamics::GridFollowing*>(&d) != nullptr && inside(d)) {
            following_.push_back(p);
            view_.sources.following.push_back({d.name(), d.s_mva()});
        }
    }
    for (const auto& [bus, s] : rn.loads) {
        if (std::binary_search(view_.island.begin(), view_.island.end(), bus)) load_pu_ += s.real();
    }
}

std::vector<der::dynamics::Event> Bench::events_island(double t) const {
    return bridge::events_island(k_, t, c_.topo.series_name(key_));
}

std::vector<der::dynamics::Event> Bench::ramp_events(double t0, double t1, int n) {
    std::vector<der::dynamics::Device*> devices;
    for (const std::size_t p : forming_) devices.push_back(&c_.sim->device(p));
    // The qualifier is needed: inside the class the plain name finds only the member, which hides
    // the free function.
    return bridge::ramp_events(devices, p_pcc_, c_.sb, t0, t1, n);
}

der::dynamics::RunResult Bench::run(std::vector<der::dynamics::Event> events, double t_end, double dt,
                                    double n_pts) {
    return c_.sim->run(t_end, dt, std::move(events), record_every(t_end, dt, n_pts));
}

}  // namespace tarvolt::bridge
