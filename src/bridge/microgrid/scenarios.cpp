/*
 * Runs one dynamic test on a fresh bench and turns the simulation into log entries, check rows,
 * indicators and curves. The code of the test first selects the events to simulate and the event
 * instant handed to judge, then the bench makes its single run and the result is judged and
 * reduced to series. A test that cannot be set up returns before the run, and a collapse ends it
 * with one failing row. Records go straight into the caller's containers, so a caller that wants
 * nothing left behind by a thrown error has to pass containers of its own.
 */
#include "bridge/microgrid/scenarios.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "bridge/microgrid/judge.hpp"
#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "der/dynamics/device.hpp"
#include "der/dynamics/events.hpp"
#include "der/dynamics/rnetwork.hpp"
#include "der/dynamics/synchronizer.hpp"

namespace tarvolt::bridge {
namespace {

namespace dyn = der::dynamics;

void append(std::vector<dyn::Event>& to, std::vector<dyn::Event> from) {
    for (dyn::Event& e : from) to.push_back(std::move(e));
}

// Falls back to the bus number when the network carries no names, or too few to cover this bus.
std::string bus_name(const dyn::RNetwork& rn, int bus) {
    if (rn.names && static_cast<std::size_t>(bus) < rn.names->size()) return (*rn.names)[static_cast<std::size_t>(bus)];
    return std::to_string(bus);
}

}  // namespace

double load_step_fraction(const core::XmlTree& root) { return header_real(root, "mg-load-step", 0.2); }

ScenarioResult scenario(std::string_view code, network::Network& net, const core::XmlTree& root, const Limits& lim,
                        double t_end, double dt, double n_pts, Checks& checks, Kpi& kpi, std::vector<LogRow>& logs) {
    Bench b(net, root);
    const std::string c(code);
    // m and rn refer into b, so b must stay in place until their last use; the bench is moved into
    // the result only at the very end.
    const RmsModel& m = b.model();
    const dyn::RNetwork& rn = m.rn();
    std::vector<dyn::Event> events;
    double t_ev = T_ISLAND;

    if (code == "T1") {
        append(events, b.events_island(T_ISLAND));
    } else if (code == "T2") {
        // Without a forming source the planned test counts as failed, through this one row, rather
        // than as not applicable, and nothing is simulated.
        if (b.forming().empty()) {
            checks.push_back({"T2", "sources pilotables de l'îlot", "aucune", "au moins une", false});
            return std::monostate{};
        }
        append(events, b.ramp_events(T_PLAN0, T_PLAN1));
        append(events, b.events_island(T_PLAN_OPEN));
        t_ev = T_PLAN_OPEN;
    } else if (code == "T3") {
        append(events, b.events_island(T_ISLAND));
        // The timeout leaves the last half second of the run free, with a floor of 1 s: a run that
        // lasts 4 s beyond T_EVENT gives 3.5 s.
        append(events, dyn::reconnect(b.k(), T_EVENT,
                                      {.active = true,
                                       .timeout = std::max(1.0, t_end - T_EVENT - 0.5),
                                       .name = m.topo.series_name(b.key())}));
    } else if (code == "T4") {
        append(events, b.events_island(T_ISLAND));
        t_ev = T_EVENT;
        const std::pair<int, std::complex<double>>* step = nullptr;
        for (const auto& entry : rn.loads) {
            // The binary search needs island() in ascending order. The strict comparison below
            // keeps the first of several equally loaded buses.
            if (!std::binary_search(b.island().begin(), b.island().end(), entry.first)) continue;
            if (step == nullptr || entry.second.real() > step->second.real()) step = &entry;
        }
        if (step == nullptr) return NotApplicable{"aucune charge dans l'îlot"};
        const double frac = load_step_fraction(root);
        // The step is sized on the load of the whole island but applied at its most loaded bus, in
        // that bus's own ratio of reactive to active power. With frac 0.2, an island load of 2 pu
        // and a bus at 1 + 0.3j, dp is 0.4 and dq is 0.12. The 1e-9 floor keeps the division
        // defined when the bus draws no active power.
        const double dp = frac * b.load_pu();
        const double dq = dp * step->second.imag() / std::max(step->second.real(), 1e-9);
        std::vector<dyn::Event> load = dyn::load_step(step->first, dp, dq, T_EVENT);
        for (dyn::Event& e : load) {
            e.label = fmt::format("échelon de charge de {} MW au bus {} ({} % de la charge de l'îlot)",
                                  fmt_number(dp * m.sb), bus_name(rn, step->first), fmt_number(100.0 * frac));
        }
        append(events, std::move(load));
    } else if (code == "T5") {
        append(events, b.events_island(T_ISLAND));
        t_ev = T_EVENT;
        if (b.following().empty()) return NotApplicable{"aucune production suiveuse (PV, éolien) dans l'îlot"};
        const dyn::Device* largest = nullptr;
        double most = -std::numeric_limits<double>::infinity();
        for (const std::size_t p : b.following()) {
            const dyn::Device& d = m.sim->device(p);
            // Units are ranked by rating times absolute set point, not by rating alone: 5 MVA at
            // 0.8 (4) outranks 10 MVA at 0.3 (3).
            const double mw = d.s_mva() * std::fabs(d.p_set);
            if (largest == nullptr || mw > most) {
                largest = &d;
                most = mw;
            }
        }
        std::vector<dyn::Event> loss = dyn::set_attr(*largest, "p_avail", core::Value(0.0), T_EVENT);
        for (dyn::Event& e : loss) {
            e.label = fmt::format("perte de la production de {} (puissance disponible nulle)", largest->name());
        }
        append(events, std::move(loss));
    } else {
        throw core::ServerError(fmt::format("essai dynamique inconnu : {}", code));
    }

    dyn::RunResult out;
    try {
        out = b.run(std::move(events), t_end, dt, n_pts);
    } catch (const core::SimulationError& e) {
        // A collapse is a verdict on the island, so it becomes a failing row; no log entry or
        // curve comes from such a run.
        checks.push_back({c, "simulation", fmt::format("effondrement : {}", e.what()), "îlot stable", false});
        return std::monostate{};
    }

    std::optional<double> t_close;
    for (const auto& [t, label] : out.events) {
        if (!label.empty()) logs.push_back({c, t, label});
    }
    if (code == "T3") {
        for (const auto& [t, label] : out.events) {
            // The closing instant is recognised by the start of the event's label, so that wording
            // and this test must change together. The first match wins.
            if (label.starts_with("reconnexion par")) {
                t_close = t;
                break;
            }
        }
    }

    std::optional<std::vector<double>> f = judge(code, b.view(), out, lim, t_ev, checks, kpi, t_close);

    const double p_mw = b.p_pcc() * m.sb;
    if (code == "T2") kpi.set("T2 échange au poste avant ouverture (MW)", p_mw);
    if (code == "T1" || code == "T3") kpi.set(c + " échange au poste perdu (MW)", p_mw);
    if (code == "T3") {
        if (t_close) {
            const double d = *t_close - T_EVENT;
            kpi.set("T3 durée de synchronisation (s)", d);
            checks.push_back({"T3", "reconnexion (synchro-check)", fmt::format("à t = {:.2f} s", *t_close),
                              limit_text("en moins de", lim.resync_max, "s"),
                              duration_holds(d, lim.resync_max, t_end)});
        } else {
            checks.push_back(
                {"T3", "reconnexion (synchro-check)", "non réalisée", "fermeture du point de couplage", false});
        }
    }

    std::vector<double> vmin(out.t.size(), std::numeric_limits<double>::infinity());
    for (std::size_t r = 0; r < out.t.size(); ++r) {
        for (const int bus : b.island()) {
            const double v = out.V(static_cast<Eigen::Index>(r), bus);
            // A NaN voltage marks the instant for good. std::min alone could drop it, depending on
            // the order of the buses, and hide it behind a plausible minimum.
            vmin[r] = std::isnan(v) || std::isnan(vmin[r]) ? std::numeric_limits<double>::quiet_NaN()
                                                            : std::min(vmin[r], v);
        }
    }
    // The time axis is copied here, before out is moved away on the next line.
    ScenarioRun result{.t = out.t, .f = std::move(f), .vmin = std::move(vmin), .bench = std::nullopt, .out = {}};
    result.out = std::move(out);
    result.bench.emplace(std::move(b));
    return result;
}

}  // namespace tarvolt::bridge
