/*
 * Runs the virtual-power-plant study: it dispatches the feeder's devices, measures the flexibility
 * left and checks the result on the network with one load flow per step. With demand-response
 * events the dispatch is solved twice, first without them to get the baseline exchange, then with
 * the prices and reductions they ask for. Both problems are built from the same plant description,
 * so they differ only by the events. Powers are in kW throughout the calculation and turned into
 * MW for the output series and the elements. Profiles reach the network elements after the last
 * load flow, so an exception before that leaves their output tags as they were.
 */
#include "bridge/smartgrid/vpp_study.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "bridge/der_mapping.hpp"
#include "bridge/smartgrid/dr_events.hpp"
#include "bridge/economics/inputs.hpp"
#include "bridge/feeder_conversion.hpp"
#include "bridge/smartgrid/openadr.hpp"
#include "bridge/topology.hpp"
#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "der/economics/dispatch.hpp"
#include "der/economics/ev_fleet.hpp"
#include "der/loadflow3ph.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::bridge {
namespace {

namespace eco = der::economics;
using Series = eco::OrderedEntries<std::vector<double>>;

std::vector<double> times(std::vector<double> xs, double k) {
    for (double& x : xs) x *= k;
    return xs;
}

// Runs over the length of a, so b must have at least as many entries.
std::vector<double> minus(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] - b[i];
    return out;
}

// The empty case returns 0 instead of dividing by zero, which a study without steps would
// otherwise meet.
double mean(const std::vector<double>& xs) {
    double s = 0.0;
    for (const double x : xs) s += x;
    return xs.empty() ? 0.0 : s / static_cast<double>(xs.size());
}

// The study's own settings, read and refused before the first dispatch: the plant's into `plant`, those of the
// events and of the network check returned. The load multipliers are never negative, as in every dispatch; the
// export limit (+inf for none), the deviation penalty and the reserve price are never negative either; the
// curtailable and shiftable parts of the load are shares; a level's fraction asks for a reduction measured against
// the baseline import, which an export may take beyond it; the voltage limits of the network check are levels,
// the lower one 0 for none, the upper one +inf for none. The programme may ask for an export, so any finite value
// is one.
struct CheckSettings {
    // Reductions as shares of the baseline import, indexed by SIMPLE level: the first entry is
    // level 1.
    std::vector<double> levels;  // only with events
    double vlo = 0.95;           // pu
    double vhi = 1.05;           // pu
};

CheckSettings read_settings(const core::XmlTree& root, const std::vector<double>& load_profile, bool with_events,
                            VppPlant& plant) {
    using core::Domain;
    const std::size_t T = load_profile.size();
    check_dispatch_load_profile(load_profile);
    plant.pxm = export_max(root, Domain::NonNegative);
    if (const core::Value target = hv(root, "vpp-target"); !target.isNone()) {
        std::vector<double> kw = profile(target, T, "vpp-target");
        // The request gives the programme in MW and the plant holds kW, so 2 becomes 2000. The
        // domain is checked on the value as entered, before scaling.
        for (double& x : kw) x = in_domain(x, Domain::Finite, "<vpp-target>") * 1000.0;
        plant.target = std::move(kw);
    }
    plant.curtail_max = request_in(root, "curtail-max", 0.0, Domain::Fraction);
    plant.shift_max = request_in(root, "shift-max", 0.0, Domain::Fraction);
    plant.vpp_penalty = request_in(root, "vpp-penalty", 500.0, Domain::NonNegative);
    // A price of 0 or less offers no reserve.
    plant.reserve_price = request_in(root, "reserve-price", 0.0, Domain::Finite);
    CheckSettings s;
    // Without events the levels are not even read, so a malformed list does not stop a study that
    // has no use for it.
    if (with_events) {
        const core::Value levels =
            hv(root, "dr-simple-levels",
               core::Value(core::Value::List{core::Value(0.1), core::Value(0.2), core::Value(0.4)}));
        // A single number is refused rather than taken as a one-level list, and the message shows
        // the value received.
        if (!levels.isList()) {
            throw core::BridgeError(fmt::format("<dr-simple-levels> : liste de réductions attendue entre crochets ({})",
                                                core::valueText(levels)));
        }
        // No length is passed, because the number of levels is unrelated to the number of steps.
        s.levels = profile(levels, std::nullopt, "dr-simple-levels");
        for (const double x : s.levels) (void)in_domain(x, Domain::NonNegative, "<dr-simple-levels>");
    }
    s.vlo = header_in(root, "v-min", 0.95, Domain::NonNegative);
    s.vhi = header_in(root, "v-max", 1.05, Domain::Positive, core::Infinity::Plus);
    // Compares the two limits with each other, which needs both of them read and individually
    // valid first.
    refuse_inverted_band(root, s.vlo, "v-min", s.vhi, "v-max");
    return s;
}

}  // namespace

// Builds one dispatch problem from the plant. The import price is a separate argument because
// events alter it, and dr is empty for the baseline run. The plant is only read, so one
// description serves both runs.
eco::DispatchProblem problem(const VppPlant& plant, const std::vector<double>& price,
                             const std::optional<DrRequest>& dr) {
    eco::DispatchProblem pb{
        .demand = {.load = plant.load_kw, .curtail_max_frac = plant.curtail_max, .shift_max_frac = plant.shift_max},
        .gensets = plant.gensets,
        .storages = plant.storages,
        .renewables = plant.renewables,
        .grid = eco::GridLink{.price_import = price,
                              .price_export = plant.price_export,
                              .p_import_max = plant.gmax,
                              .p_export_max = plant.pxm},
        .dt_h = plant.dt,
        .reserve_load_frac = 0.0,
        .reserve_ren_frac = 0.0,
        .ev_fleets = plant.fleets,
        .vpp_penalty = plant.vpp_penalty,
        .reserve_price = plant.reserve_price};
    // The target and the four demand-response fields are filled in just when present; otherwise
    // they keep the defaults of the problem type.
    if (plant.target) pb.vpp_target = *plant.target;
    if (dr) {
        pb.dr_baseline = dr->baseline;
        pb.dr_request = dr->request;
        pb.dr_incentive = dr->incentive;
        pb.dr_penalty = dr->penalty;
    }
    return pb;
}

// Turns a SIMPLE level into a share of the baseline import. With levels 0.1, 0.2 and 0.4, level 2
// gives 0.2 and level 5 is held at the last entry, 0.4. An empty list throws even for level 0.
double simple_fraction(double level, const std::vector<double>& levels) {
    if (levels.empty()) throw core::BridgeError("<dr-simple-levels> : liste de réductions vide");
    const double rounded = std::nearbyint(level);
    // The negated test sends NaN to 0 along with zero and negative levels, so the index computed
    // below cannot wrap under zero.
    if (!(rounded > 0.0)) return 0.0;
    const double n = static_cast<double>(levels.size());
    // The clamp is applied in double, before the cast: a huge or infinite level would not fit an
    // integer.
    return levels[static_cast<std::size_t>(std::min(rounded, n)) - 1];
}

std::string solve_vpp(network::Network& net, const core::XmlTree& root) {
    const Topology topo(net);
    // Converted first, as every feeder study converts: the elements' numbers are checked before the dispatch reads
    // the loads. The network check replaces the feeder's DERs by the plant's set-points.
    der::Feeder fd = to_feeder(topo, /*ev_as_der=*/true).feeder;
    const EconHeader h = econ_header(root);
    const std::size_t T = h.T;
    const double dt = h.dt_h;
    const Components c = components(topo, T);
    const network::Dipole& slack = net.dipole(topo.slack_dipole());
    // An absent derType counts as "grid". A diesel slack is refused because the study prices and
    // limits an exchange with an upstream network at that bus.
    if (name_text(slack.extra().get("derType", core::Value("grid"))) == "diesel") {
        throw core::BridgeError("centrale virtuelle : le bus balancier doit être le réseau amont (poste source)");
    }

    VppPlant plant;
    double pload = 0.0;
    EvPairs evs;
    for (const network::DipoleIndex di : topo.bus_dipoles()) {
        const network::Dipole& d = net.dipole(di);
        const std::optional<std::string> kind = special(d);
        // A dipole without a special kind is ordinary load and adds to one total; EV stations
        // become fleets. The remaining special kinds do not enter this load.
        if (!kind) {
            pload += d.Pload();
        } else if (*kind == "ev") {
            evs.emplace_back(di, ev_fleet(d));
        }
    }
    plant.load_kw.resize(T);
    // The load follows one total scaled by the multiplier of each step: 2 MW at a multiplier of
    // 0.5 gives 1000 kW.
    for (std::size_t t = 0; t < T; ++t) plant.load_kw[t] = pload * 1000.0 * h.load_profile[t];
    // Needs the load series, the fleets and the storages, so it comes after they are collected.
    plant.gmax = import_max(root, plant.load_kw, evs, c.sto);
    // The events are read before the settings, since their presence decides whether the SIMPLE
    // levels are required.
    const std::vector<DrEvent> events = dr_events(root, T, dt);
    const CheckSettings settings = read_settings(root, h.load_profile, !events.empty(), plant);
    plant.dt = dt;
    plant.price_export = h.price_export;
    for (const GensetEntry& e : c.gen) plant.gensets.push_back(genset_of(e));
    for (const StorageEntry& e : c.sto) plant.storages.push_back(storage_of(e));
    for (const RenewableEntry& e : c.ren) plant.renewables.push_back(renewable_of(e));
    for (const auto& [di, fleet] : evs) plant.fleets.push_back(fleet);

    const EconomicRequest request{"dispatch", topo, root, h, c, evs};
    // Both runs go through this lambda, so no problem reaches the solver without
    // check_dispatch_problem having seen it.
    const auto dispatched = [&request](const eco::DispatchProblem& pb) {
        check_dispatch_problem(request, pb);
        return eco::solve_dispatch(pb);
    };
    eco::DispatchResult r;
    std::string drBlock;
    std::vector<double> r0;
    std::vector<double> req(T, 0.0);
    if (events.empty()) {
        r = dispatched(problem(plant, h.price_import));
    } else {
        const eco::DispatchResult base = dispatched(problem(plant, h.price_import));
        // Net exchange of the run without events, positive for import and negative for export. It
        // is the reference for the reductions requested and obtained.
        r0 = minus(base.series.at("grid_import"), base.series.at("grid_export"));
        std::vector<double> price = h.price_import;
        // Brings the price to exactly T entries by repeating the last one, or 0 if there is none,
        // so that an event can add to any step.
        price.resize(T, price.empty() ? 0.0 : price.back());
        double inc = 0.0;
        double pen = 0.0;
        const std::vector<double>& levels = settings.levels;
        // Where events overlap, price changes add up but reductions do not: requests of 300 and
        // 500 kW on one step leave 500. The incentive and penalty are the largest of all the
        // events and apply to the whole request.
        for (const DrEvent& ev : events) {
            const double fraction = ev.signal == "SIMPLE" ? simple_fraction(ev.value, levels) : 0.0;
            for (std::size_t t = 0; t < T; ++t) {
                if (!ev.mask[t]) continue;
                if (ev.signal == "ELECTRICITY_PRICE") {
                    price[t] += ev.value;
                } else if (ev.signal == "SIMPLE") {
                    // The share is taken of the import alone: a baseline of 2000 kW and a fraction
                    // of 0.2 request 400 kW, while a step that exports requests nothing.
                    req[t] = std::max(req[t], fraction * std::max(r0[t], 0.0));
                } else {
                    // Remaining signals carry a reduction in MW, brought to kW here.
                    req[t] = std::max(req[t], ev.value * 1000.0);
                }
            }
            inc = std::max(inc, ev.incentive);
            pen = std::max(pen, ev.penalty);
        }
        // Without any requested reduction, as with price events alone, no DrRequest is passed and
        // the events act through the prices only.
        const bool asks = std::any_of(req.begin(), req.end(), [](double x) { return x != 0.0; });
        r = dispatched(
            problem(plant, price, asks ? std::optional<DrRequest>(DrRequest{r0, req, inc, pen}) : std::nullopt));

        const std::vector<double> ex = minus(r.series.at("grid_import"), r.series.at("grid_export"));
        std::vector<double> red(T, 0.0);
        double sumRed = 0.0;
        std::size_t inWindow = 0;
        for (std::size_t t = 0; t < T; ++t) {
            // A step under several events is counted once, so overlaps do not inflate the energy
            // or the average.
            const bool covered = std::any_of(events.begin(), events.end(), [t](const DrEvent& e) { return e.mask[t]; });
            if (!covered) continue;
            // Positive when the plant imports less than in the baseline: 800 kW falling to 500
            // gives 300. Four such steps of 0.25 h make 300 kWh in the sum below.
            red[t] = r0[t] - ex[t];
            sumRed += red[t];
            ++inWindow;
        }
        // Held back until the section exists. The baseline is written in MW, whereas
        // openadr_payload takes the request in kW and does its own conversion.
        drBlock = fmt::format("<dr-baseline>{}</dr-baseline>\n", list(times(r0, 0.001))) +
                  openadr_payload(events, T, dt, req, r0);
        r.kpi.set("réduction pendant les évènements (kWh)", sumRed * dt);
        r.kpi.set("réduction moyenne pendant les évènements (MW)", sumRed / static_cast<double>(inWindow) / 1000.0);
        r.kpi.set("coût sans évènement (F)", base.cost);
        r.kpi.set("gain net de la VPP sur l'évènement (F)", base.cost - r.cost);
        // Stored with the dispatch's own series so that the output stage can read them back by
        // name; they exist only when there are events.
        r.series.set("dr_baseline", r0);
        r.series.set("dr_request", req);
    }

    // A renewable's series keeps the dispatch's own prefix: a genset may bear the same name under "p_".
    const Series& S = r.series;

    // Margins in kW per step: up is how much more the plant could give the network, dn how much
    // less. They are taken from power limits around the dispatched point; the energy held in
    // storages and vehicles does not enter.
    std::vector<double> up(T, 0.0), dn(T, 0.0);
    for (const RenewableEntry& e : c.ren) {
        const std::vector<double>& p = S.at("ren_" + e.name);
        for (std::size_t t = 0; t < T; ++t) {
            dn[t] += p[t];
            up[t] += e.p_avail[t] - p[t];
        }
    }
    for (const StorageEntry& e : c.sto) {
        const std::vector<double>& pd = S.at("pd_" + e.name);
        const std::vector<double>& pc = S.at("pc_" + e.name);
        for (std::size_t t = 0; t < T; ++t) {
            // Going up means ending the charge and then discharging at full power. A 100 kW
            // storage charging at 40 offers 140 up and 60 down.
            up[t] += e.p_kw - pd[t] + pc[t];
            dn[t] += e.p_kw - pc[t] + pd[t];
        }
    }
    for (const GensetEntry& e : c.gen) {
        const std::vector<double>& p = S.at("p_" + e.name);
        const std::vector<double>& u = S.at("u_" + e.name);
        for (std::size_t t = 0; t < T; ++t) {
            // The on/off state u multiplies both limits, so a stopped set offers nothing. A
            // running one rated 500 kW with a minimum of 0.3, at 200 kW, offers 300 up and 50
            // down.
            up[t] += e.p_rated * u[t] - p[t];
            dn[t] += p[t] - e.p_min_pu * e.p_rated * u[t];
        }
    }
    for (const auto& [di, f] : evs) {
        // An uncontrolled fleet cannot change its charging, so it has no margin to offer.
        if (f.mode == "uncontrolled") continue;
        const std::vector<double>& pc = S.at("evc_" + f.name);
        const std::vector<double>& pdis = S.at("evd_" + f.name);
        // Marks with 1 the steps where the vehicles are connected; the full power below is zero
        // elsewhere.
        std::vector<double> plug(T, 0.0);
        for (const std::vector<int>& w : eco::ev_windows(static_cast<int>(T), dt, f.arrival_h, f.departure_h)) {
            for (const int k : w) plug[static_cast<std::size_t>(k)] = 1.0;
        }
        for (std::size_t t = 0; t < T; ++t) {
            const double pmax = f.n * f.p_kw * plug[t];
            // Any controlled fleet can stop charging, but only v2g can also discharge. Ten
            // vehicles at 7 kW charging at 30 in total offer 30 up, or 100 with v2g, and 40 down
            // in both cases.
            up[t] += pc[t] + (f.mode == "v2g" ? pmax - pdis[t] : 0.0);
            dn[t] += pmax - pc[t] + pdis[t];
        }
    }
    if (plant.curtail_max > 0.0) {
        const std::vector<double>* curtail = S.find("curtail");
        for (std::size_t t = 0; t < T; ++t) {
            // Load curtailment acts upwards only, and what the dispatch already curtails is
            // deducted. The series is looked up with find because it may be absent, which counts
            // as nothing curtailed.
            up[t] += plant.curtail_max * plant.load_kw[t] - (curtail == nullptr ? 0.0 : (*curtail)[t]);
        }
    }

    // The network check: the plant's devices as fixed set-points on the feeder, one load flow per step.
    fd.ders.clear();
    // Points at the series of one device inside r.series instead of copying them, so that
    // container must not be modified until the load flows are done. minusP is null for devices
    // that do not absorb power.
    struct Entry {
        const std::vector<double>* p;
        const std::vector<double>* minusP;
    };
    // Runs parallel to fd.ders: entry k drives DER k. The list of DERs is emptied first and both
    // grow only through add, which keeps the indices aligned.
    std::vector<Entry> entries;
    // Devices exchange active power alone in the check, with the reactive set-point at zero. The
    // very large s_kva given below keeps the rating from playing a part; p_kw is a placeholder
    // overwritten at each step.
    const der::InverterControl fixedQ{.mode = "q", .q_kvar = 0.0};
    const auto add = [&](network::DipoleIndex element, const std::string& name, const std::vector<double>* p,
                         const std::vector<double>* m) {
        const network::Dipole& d = net.dipole(element);
        fd.add_der(der::DER::create({.bus = topo.names()[static_cast<std::size_t>(topo.node_of(d).value_or(0))],
                                     .s_kva = 1e9,
                                     .p_kw = 0.0,
                                     .control = fixedQ,
                                     .name = name}));
        entries.push_back({p, m});
    };
    for (const RenewableEntry& e : c.ren) add(e.element, e.name, &S.at("ren_" + e.name), nullptr);
    for (const GensetEntry& e : c.gen) add(e.element, e.name, &S.at("p_" + e.name), nullptr);
    for (const StorageEntry& e : c.sto) add(e.element, e.name, &S.at("pd_" + e.name), &S.at("pc_" + e.name));
    // Uncontrolled fleets are included here, unlike in the flexibility: their charging still loads
    // the network.
    for (const auto& [di, f] : evs) add(di, f.name, &S.at("evd_" + f.name), &S.at("evc_" + f.name));
    const double vlo = settings.vlo;
    const double vhi = settings.vhi;
    std::vector<double> vminS(T), vmaxS(T), loadS(T);
    // Voltages of the step before, used as the starting point of the next load flow; the first
    // step has none and starts from the solver's own. The steps therefore run in time order.
    std::optional<der::PhaseArray> previous;
    for (std::size_t t = 0; t < T; ++t) {
        for (std::size_t k = 0; k < entries.size(); ++k) {
            // Positive is injection: a storage discharging 0 and charging 40 becomes -40 kW.
            fd.ders[k].p_kw = (*entries[k].p)[t] - (entries[k].minusP == nullptr ? 0.0 : (*entries[k].minusP)[t]);
        }
        // Same multiplier as for the dispatched load, so the feeder's loads and the devices'
        // set-points describe the same step.
        const der::SolveOptions options{.load_scale = h.load_profile[t]};
        der::LoadFlowResult res = previous ? der::solve(fd, options, *previous) : der::solve(fd, options);
        double lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        for (Eigen::Index i = 0; i < res.v_pu.size(); ++i) {
            const double v = res.v_pu.data()[i];
            // NaN entries carry no voltage and are left out explicitly, so the extremes rest on
            // the entries that hold a number.
            if (std::isnan(v)) continue;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        double loading = 0.0;
        for (Eigen::Index i = 0; i < res.loading_pct.size(); ++i) {
            // Non-finite loadings are ignored as well, and the maximum starts from 0, the value
            // kept if no branch gives a usable figure.
            if (std::isfinite(res.loading_pct[i])) loading = std::max(loading, res.loading_pct[i]);
        }
        vminS[t] = lo;
        vmaxS[t] = hi;
        loadS[t] = loading;
        // Moved out last, once the voltages and loadings of this step have been read.
        previous = std::move(res.V);
    }

    core::OrderedMap kpi;
    for (const auto& [k, v] : r.kpi) kpi.set(k, core::Value(v));
    // The prefix keeps the cost items apart from the indicators already in the map.
    for (const auto& [k, v] : r.breakdown) kpi.set("coût " + k, core::Value(v));
    double voltageSteps = 0.0;
    double overloadSteps = 0.0;
    for (std::size_t t = 0; t < T; ++t) {
        // The margins absorb solver rounding, so a voltage sitting on its limit is not counted. A
        // step that breaks both limits counts once; three such steps of 0.25 h give 0.75 h.
        if (vminS[t] < vlo - 1e-06 || vmaxS[t] > vhi + 1e-06) voltageSteps += 1.0;
        if (loadS[t] > 100.000001) overloadSteps += 1.0;
    }
    kpi.set("heures avec contrainte de tension (h)", core::Value(voltageSteps * dt));
    kpi.set("heures avec surcharge (h)", core::Value(overloadSteps * dt));
    // With no steps there is no element to dereference, hence the guard and the value 0.
    kpi.set("Vmin réseau (pu)", core::Value(T == 0 ? 0.0 : *std::min_element(vminS.begin(), vminS.end())));
    kpi.set("Vmax réseau (pu)", core::Value(T == 0 ? 0.0 : *std::max_element(vmaxS.begin(), vmaxS.end())));
    kpi.set("flexibilité à la hausse moyenne (MW)", core::Value(mean(up) / 1000.0));
    kpi.set("flexibilité à la baisse moyenne (MW)", core::Value(mean(dn) / 1000.0));

    Series out;
    for (const auto& [key, values] : r.series) {
        // Only these plant-wide series go into the section, in the order the dispatch returned
        // them. The device series are given to the elements further down.
        for (const std::string_view k :
             {"load", "grid_import", "grid_export", "curtail", "reserve_offer", "dr_delivered"}) {
            if (key == k) out.set(key, times(values, 0.001));
        }
    }
    if (!events.empty()) {
        out.set("échange sans évènement (référence)", times(r.series.at("dr_baseline"), 0.001));
        out.set("effacement demandé", times(r.series.at("dr_request"), 0.001));
    }
    if (plant.target) out.set("programme demandé", times(*plant.target, 0.001));
    const std::vector<double> exchange = times(minus(S.at("grid_import"), S.at("grid_export")), 0.001);
    out.set("échange au poste", exchange);
    out.set("flexibilité à la hausse", times(up, 0.001));
    out.set("flexibilité à la baisse", times(dn, 0.001));
    // Voltages in pu and loadings in percent are written unscaled, unlike the powers around them.
    out.set("V-min réseau", vminS);
    out.set("V-max réseau", vmaxS);
    out.set("charge max des branches (%)", loadS);

    // Every step has been checked: only now do the elements receive their profiles.
    set_profiles(net, S, c, "ren_");
    for (const auto& [di, fleet] : evs) {
        core::OrderedMap tags;
        // Discharge minus charge in MW, so a station that charges shows a negative Pt.
        tags.set("Pt", as_series(times(minus(S.at("evd_" + fleet.name), S.at("evc_" + fleet.name)), 0.001)));
        net.dipole(di).out_tags() = std::move(tags);
    }
    // The slack carries the net exchange, positive when the plant imports, in contrast to the
    // devices, whose positive sign is power given to the network.
    core::OrderedMap slackTags;
    slackTags.set("Pt", as_series(exchange));
    net.dipole(topo.slack_dipole()).out_tags() = std::move(slackTags);

    std::string section = kpi_section("vpp", r.cost, kpi, out, r.status);
    constexpr std::string_view close = "</vpp>\n";
    // Places the baseline and the message inside the section, just before its closing tag. Without
    // events the block is empty and the text is unchanged.
    if (section.ends_with(close)) section.insert(section.size() - close.size(), drBlock);
    return section;
}

}  // namespace tarvolt::bridge
