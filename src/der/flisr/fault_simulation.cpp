/*
 * Plays one fault on the grid's normal configuration: it finds the zone and the closed protective
 * device nearest upstream, opens that device, and notes which zones lose supply. A transient fault
 * that recloses ends there; otherwise the automatic sequence and the manual reference each start
 * from the configuration after the trip and hand their switching to the same Restorer. Both
 * sequences track one time per zone, where -1 means still without supply, and whatever is still -1
 * at the end gets the repair time. The index function then turns such times into outage totals.
 */
#include "der/flisr/fault_simulation.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/value.hpp"

namespace tarvolt::der::flisr {

namespace {

// Used for the crew phases, where every switch may be operated by hand.
bool accept_all(const Switch&) { return true; }

// The customer total is written as Python's "%d" writes a real: its integer part, for any magnitude.
std::string whole(double customers) { return fmt::format("{:.0f}", std::trunc(customers)); }

}  // namespace

// Durations split at momentary_s: a longer one counts in CI and CMI, a positive one up to and
// including the threshold in CI_mom, and both in ENS. With a threshold of 180 s, 600 s for a zone
// of 100 customers and 300 kW gives CI 100, CMI 100 * 600 / 60 = 1000 and ENS 300 * 600 / 3600 =
// 50; 30 s would give CI_mom 100 and ENS 2.5.
core::OrderedMap Scenario::indices(const DistGrid& g, const std::vector<double>& durations, double momentary_s) {
    const std::vector<double>& c = g.zone_customers();
    const std::vector<double>& pz = g.zone_p();
    if (!durations.empty() && durations.size() != c.size())
        throw core::ValueError(fmt::format("durées d'interruption : {} valeurs pour {} zones", durations.size(),
                                           c.size()));
    double ci = 0.0, cmi = 0.0, ens = 0.0, ci_mom = 0.0, max_d = 0.0;
    for (std::size_t z = 0; z < durations.size(); ++z) {
        const double d = durations[z];
        if (d > momentary_s) {
            ci += c[z];
            cmi += c[z] * d;
        } else if (d > 0.0) {
            ci_mom += c[z];
        }
        ens += pz[z] * d;
        // Zone 0 sets the maximum whatever its value, so max_d does not depend on its initial 0.0.
        if (z == 0 || d > max_d) max_d = d;
    }
    core::OrderedMap out;
    out.set("CI", ci);
    out.set("CMI", cmi / 60.0);
    out.set("ENS", ens / 3600.0);
    out.set("CI_mom", ci_mom);
    out.set("max_h", durations.empty() ? 0.0 : max_d / 3600.0);
    return out;
}

Scenario simulate_fault(const DistGrid& g, const std::optional<std::string>& fault_node,
                        std::optional<std::int64_t> fault_edge, const FlisrParams& p) {
    // A cache local to this call: trial verdicts are shared between the phases of this one fault
    // and then dropped.
    CheckCache cache;
    return simulate_fault(g, fault_node, fault_edge, p, cache);
}

Scenario simulate_fault(const DistGrid& g, const std::optional<std::string>& fault_node,
                        std::optional<std::int64_t> fault_edge, const FlisrParams& p, CheckCache& cache) {
    int fz = 0;
    int fnode = 0;
    std::string label;
    if (fault_edge) {
        if (*fault_edge < 0 || *fault_edge >= static_cast<std::int64_t>(g.edges.size()))
            throw core::KeyError(std::to_string(*fault_edge));
        const int k = static_cast<int>(*fault_edge);
        const GEdge& e = g.edges[k];
        if (e.switch_)
            throw FlisrError("défaut sur un organe de coupure : placer le défaut sur un tronçon ou un noeud");
        // Either end would do: an edge without a switch joins two nodes of the same zone.
        fnode = g.edge_a(k);
        fz = g.zone(fnode);
        label = fmt::format("tronçon {}", e.name.empty() ? e.a + "-" + e.b : e.name);
    } else if (fault_node) {
        fnode = g.node_index(*fault_node);
        fz = g.zone(fnode);
        label = fmt::format("noeud {}", *fault_node);
    } else {
        throw core::KeyError("None");
    }

    const ClosedSet closed0 = g.normal_closed();
    NodeMarks en0;
    g.energized(closed0, en0);
    const int nz = g.n_zones();
    std::vector<char> zone_en0(nz, 0);
    for (const int i : en0.members()) zone_en0[g.zone(i)] = 1;
    // Must come before the path search, which needs a fault node connected to the source in
    // closed0.
    if (!en0.has(fnode)) throw FlisrError("le défaut est placé dans une partie non alimentée du réseau");

    NodeMarks work;
    const std::vector<int> path = g.path_to(g.nodes[fnode], closed0, work);
    int trip_idx = -1;
    // The path runs from the source to the fault, so scanning it backwards stops at the protective
    // device closest to the fault. With breakers at positions 0 and 3 of a five-edge path,
    // trip_idx is 3 and the one at 0 stays closed.
    for (int pos = static_cast<int>(path.size()) - 1; pos >= 0 && trip_idx < 0; --pos) {
        const int id = g.edge_switch_id(path[pos]);
        if (id >= 0 && is_protective(g.switch_of_edge(path[pos]).kind) && closed0.test(id)) trip_idx = pos;
    }
    if (trip_idx < 0) throw FlisrError("aucun organe de protection fermé en amont du défaut");
    const int trip_id = g.edge_switch_id(path[trip_idx]);
    const std::string& trip = g.switch_name(trip_id);

    ClosedSet closed_trip = closed0;
    closed_trip.reset(trip_id);
    // Reuses work as a scratch set; the path is already extracted, so its former content is no
    // longer needed.
    g.energized(closed_trip, work);
    std::vector<char> zone_en_trip(nz, 0);
    for (const int i : work.members()) zone_en_trip[g.zone(i)] = 1;
    std::vector<char> out(nz, 0);
    double cut_customers = 0.0, cut_kw = 0.0;
    for (int z = 0; z < nz; ++z) {
        // Interrupted means fed before the trip and not after. A zone that was already dead, or
        // that keeps supply by another way, does not count.
        out[z] = zone_en0[z] && !zone_en_trip[z];
        if (!out[z]) continue;
        cut_customers += g.zone_customers()[z];
        cut_kw += g.zone_p()[z];
    }

    // Any other fault_kind is played as a permanent fault.
    const bool transient = p.fault_kind == "transient";
    const std::string fault_zone_label = g.zone_label(fz);
    Scenario sc{.fault_zone = fz, .fault_label = label, .tripped = trip};
    sc.log_auto.push_back({0.0, fmt::format("défaut {} sur {}, zone {}", transient ? "fugitif" : "permanent", label,
                                            fault_zone_label)});
    sc.log_auto.push_back({p.t_trip, fmt::format("déclenchement de {} : {} clients, {:.0f} kW coupés", trip,
                                                 whole(cut_customers), cut_kw)});
    // Copied here so that both logs open with the same fault and trip entries; later entries go to
    // each log separately.
    sc.log_manual = sc.log_auto;
    sc.ops.push_back({p.t_trip, trip, "ouverture"});
    Restorer restorer(g, p, en0, &cache);
    sc.t_auto.assign(nz, 0.0);
    sc.t_manual.assign(nz, 0.0);

    // Without a recloser or the reclose option, a transient fault falls through and is handled
    // like a permanent one, up to the repair.
    if (transient && (g.switch_of(trip_id).kind == "recloser" || p.reclose)) {
        const double t_reclose = p.t_trip + 1.0;
        for (int z = 0; z < nz; ++z)
            if (out[z]) sc.t_auto[z] = sc.t_manual[z] = t_reclose;
        const std::string text = fmt::format("réenclenchement de {} réussi : coupure brève", trip);
        sc.log_auto.push_back({t_reclose, text});
        sc.log_manual.push_back({t_reclose, text});
        sc.final_closed = closed0;
        // Calls check rather than trial because trial drops the load-flow result, which the
        // scenario keeps.
        sc.check_final = restorer.check(closed0);
        return sc;
    }

    // The -1 marks matter to Restorer::run, which writes a time only where the entry is negative.
    // Zones that kept their supply hold 0.0 and are therefore left alone.
    const auto interrupted_times = [&]() {
        std::vector<double> rt(nz, 0.0);
        for (int z = 0; z < nz; ++z)
            if (out[z]) rt[z] = -1.0;
        return rt;
    };
    // Zones that no switching brought back wait for the repair. With t_repair at 7200, times of
    // -1, 300 and 0 become 7200, 300 and 0.
    const auto settle = [&](std::vector<double>& rt, std::vector<double>& target) {
        for (double& v : rt)
            if (v < 0.0) v = p.t_repair;
        for (int z = 0; z < nz; ++z) target[z] = out[z] ? rt[z] : 0.0;
    };
    const std::vector<int> fault_only{fz};

    if (p.automation) {
        ClosedSet closed = closed_trip;
        std::vector<double> rt = interrupted_times();
        // Location uses closed0, the configuration before the trip, because path was traced in it.
        const Location loc = loc_region(g, closed0, path, fz, trip_idx);
        const double t_loc = p.t_trip + p.t_detect;
        std::string lit;
        for (const std::string& name : loc.lit) lit += (lit.empty() ? "" : ", ") + name;
        std::string located;
        for (const int z : loc.region) located += (located.empty() ? "" : " + ") + g.zone_label(z);
        sc.log_auto.push_back(
            {t_loc, fmt::format("IPD allumés : {} ; défaut localisé dans {}", lit.empty() ? "aucun" : lit, located)});
        // The device that tripped counts as operable even when it is not remote controlled, so
        // this phase may close it again.
        const Operable remote = [&trip](const Switch& s) { return s.remote || s.name == trip; };
        const std::vector<int> iso = closure(g, loc.region, closed, remote);
        double t_end = t_loc;
        // If the zones to isolate include the source zone, no remote switch separates the fault
        // from the supply. Nothing is operated then, and the crew starts from the configuration
        // after the trip.
        if (std::find(iso.begin(), iso.end(), g.zone(g.src())) != iso.end()) {
            sc.log_auto.push_back({t_loc, "aucun organe télécommandé ne permet d'isoler le défaut"});
        } else {
            t_end = restorer.run(closed, iso, remote, t_loc, p.t_remote_op, rt, sc.log_auto, sc.ops, "télécommandée");
        }
        // Record the outcome before the crew's run below, which goes on changing closed.
        sc.check_final = restorer.check(closed);
        sc.final_closed = closed;

        // The crew acts once it has arrived and the remote sequence is over: a sequence ending at
        // 400 s with t_crew at 3600 s gives 3600 s.
        const double t_on_site = std::max(t_end, p.t_crew);
        sc.log_auto.push_back({t_on_site, fmt::format("équipe sur place : défaut localisé dans {}", fault_zone_label)});
        // The crew's operations go to a list that is discarded, since ops holds just the trip and
        // the remote operations. Isolation now concerns the fault zone alone, so healthy zones
        // isolated by the remote phase can be restored; rt carries over, and times already set
        // stay.
        std::vector<SwitchOp> crew_ops;
        (void)restorer.run(closed, fault_only, accept_all, t_on_site, p.t_manual_op, rt, sc.log_auto, crew_ops,
                           "manuelle");
        settle(rt, sc.t_auto);
        sc.log_auto.push_back({p.t_repair, fmt::format("réparation terminée : {} réalimentée", fault_zone_label)});
    } else {
        sc.final_closed = closed_trip;
    }

    // The manual reference starts afresh from the trip, with its own switch states and times, so
    // nothing the automatic phase did leaks into it.
    ClosedSet closed = closed_trip;
    std::vector<double> rt2 = interrupted_times();
    sc.log_manual.push_back({p.t_patrol, fmt::format("équipe : défaut trouvé dans {} après recherche",
                                                     fault_zone_label)});
    std::vector<SwitchOp> crew_ops;
    (void)restorer.run(closed, fault_only, accept_all, p.t_patrol, p.t_manual_op, rt2, sc.log_manual, crew_ops,
                       "manuelle");
    settle(rt2, sc.t_manual);
    sc.log_manual.push_back({p.t_repair, fmt::format("réparation terminée : {} réalimentée", fault_zone_label)});

    // With automation off the automatic results are the manual ones, so a comparison of the two
    // shows no gain.
    if (!p.automation) {
        sc.t_auto = sc.t_manual;
        sc.log_auto = sc.log_manual;
    }
    return sc;
}

}  // namespace tarvolt::der::flisr
