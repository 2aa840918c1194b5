/*
 * Dispatches the same load and the same sources twice, once connected to the grid and once
 * islanded, and reports how the two compare. The settings read from the request go into two
 * problems, both are checked and then solved, and the results become the T6 indicators and pass or
 * fail checks. Unserved energy and battery state of charge are judged on the islanded result
 * alone, while the solver status is judged on both. A separate entry point checks the request's
 * dispatch settings without a network or a solve.
 */
#include "bridge/microgrid/dispatch_trial.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridge/economics/inputs.hpp"
#include "bridge/topology.hpp"
#include "bridge/values.hpp"
#include "core/request_tree.hpp"
#include "core/text_case.hpp"
#include "der/economics/dispatch.hpp"
#include "der/economics/dispatch_records.hpp"
#include "network/network.hpp"

namespace tarvolt::bridge {
namespace {

namespace eco = der::economics;

// The caller chooses what a missing indicator means: NaN where no value can be stated, 0 where
// absence counts as none.
double indicator(const eco::DispatchResult& r, std::string_view key, double absent) {
    const double* value = r.kpi.find(key);
    return value != nullptr ? *value : absent;
}

bool reports_optimal(std::string status) {
    // Case is folded first, so "OPTIMAL" and "Optimal" read alike. "ok" counts only at the start
    // of the status, "optimal" wherever it stands.
    status = core::lowerAscii(status);
    return status.starts_with("optimal") || status.starts_with("ok") || status.find("optimal") != std::string::npos;
}

// The test's own settings. Curtailable and shiftable parts of the load are shares; a spinning reserve is a
// requirement, which may exceed the load or the renewable output it is measured against; the export limit is
// never negative, and +inf is none.
struct DispatchSettings {
    double curtail_max = 0.0;
    double shift_max = 0.0;
    double reserve = 0.1;
    double reserve_ren = 0.2;
    double p_export_max_kw = 0.0;
};

DispatchSettings dispatch_settings(const core::XmlTree& root) {
    using core::Domain;
    DispatchSettings s;
    // The member's initial value is passed as the default, so the defaults of these four settings
    // are kept in the struct alone.
    s.reserve = header_in(root, "reserve", s.reserve, Domain::NonNegative);
    s.reserve_ren = header_in(root, "reserve-ren", s.reserve_ren, Domain::NonNegative);
    s.curtail_max = header_in(root, "curtail-max", s.curtail_max, Domain::Fraction);
    s.shift_max = header_in(root, "shift-max", s.shift_max, Domain::Fraction);
    s.p_export_max_kw = export_max(root, Domain::NonNegative);
    return s;
}

}  // namespace

void check_dispatch_settings(const core::XmlTree& root) {
    // The horizon as the economic header reads it: load multipliers are never negative, as in every dispatch, and
    // prices may be.
    if (const core::Value v = hv(root, "load-profile"); !v.isNone()) {
        check_dispatch_load_profile(profile(v, std::nullopt, "load-profile"));
    }
    // A price profile that is not given is skipped here, not refused.
    for (const std::string_view tag : {"price-import", "price-export"}) {
        if (const core::Value v = hv(root, tag); !v.isNone()) {
            (void)finite_reals(profile(v, std::nullopt, tag), fmt::format("<{}>", tag));
        }
    }
    (void)header_in(root, "time-step", 1.0, core::Domain::Positive);
    (void)dispatch_settings(root);
    // Through its own reader, for which an empty setting means the limit computed from the load.
    (void)import_max(root, {}, EvPairs{}, {});
}

void dispatch_test(network::Network& net, const core::XmlTree& root, const Limits& lim, Checks& checks, Kpi& kpi) {
    const Topology topo(net);
    const EconHeader h = econ_header(root);
    const Components c = components(topo, h.T);

    // One value in kW per step, shared by both problems and by the energy total below.
    const std::vector<double> load_kw = scaled_load(topo, h.load_profile);

    const DispatchSettings s = dispatch_settings(root);

    // Builds the problem for one mode. Gensets, storages and renewables are the same in both, so
    // the results differ only through the grid link and the reserves.
    const auto problem = [&](bool connected) {
        eco::DispatchProblem pb{
            .demand = {.load = load_kw, .curtail_max_frac = s.curtail_max, .shift_max_frac = s.shift_max}};
        for (const GensetEntry& e : c.gen) pb.gensets.push_back(genset_of(e));
        for (const StorageEntry& e : c.sto) pb.storages.push_back(storage_of(e));
        for (const RenewableEntry& e : c.ren) pb.renewables.push_back(renewable_of(e));
        // Only the connected problem is given a grid link; the islanded one must cover the load
        // from its own sources or leave some of it unserved.
        if (connected) {
            pb.grid = eco::GridLink{.price_import = h.price_import,
                                    .price_export = h.price_export,
                                    .p_import_max = import_max(root, load_kw, EvPairs{}, c.sto),
                                    .p_export_max = s.p_export_max_kw};
        }
        pb.dt_h = h.dt_h;
        // The spinning reserve is asked of the island alone; connected, both shares are 0.
        pb.reserve_load_frac = connected ? 0.0 : s.reserve;
        pb.reserve_ren_frac = connected ? 0.0 : s.reserve_ren;
        return pb;
    };
    // Both problems are checked before either is solved, each setting named as the request gives it.
    const std::array<eco::DispatchProblem, 2> problems{problem(true), problem(false)};
    // This test dispatches no EV fleets: the request and the import limit both get an empty set.
    const EvPairs noFleets;
    const EconomicRequest request{"dispatch", topo, root, h, c, noFleets};
    for (const eco::DispatchProblem& pb : problems) check_dispatch_problem(request, pb);
    // Index 0 is the connected run and index 1 the islanded one; problems, results and modes all
    // keep this order.
    const std::array<eco::DispatchResult, 2> results{eco::solve_dispatch(problems[0]),
                                                     eco::solve_dispatch(problems[1])};
    const std::array<std::string_view, 2> modes{"raccordé", "îloté"};

    double e_load = 0.0;
    for (const double p : load_kw) e_load += p;
    // Sum of kW times the step in hours gives kWh: 24 steps of 100 kW at 1 h make 2400 kWh.
    e_load *= h.dt_h;
    // Keeps the percentage below defined for a load of zero energy; without unserved energy it
    // then comes out as 0 %.
    if (e_load == 0.0) e_load = 1.0;

    // Shown for an average cost or renewable share the solver did not report, where a 0 would read
    // as a real result.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t m = 0; m < 2; ++m) {
        kpi.set(fmt::format("T6 coût {} (F)", modes[m]), results[m].cost);
        kpi.set(fmt::format("T6 coût moyen {} (F/kWh)", modes[m]), indicator(results[m], "coût moyen (F/kWh)", nan));
        kpi.set(fmt::format("T6 part renouvelable {} (%)", modes[m]),
                indicator(results[m], "part renouvelable (%)", nan));
    }
    const eco::DispatchResult& isl = results[1];
    const double ens = indicator(isl, "énergie non distribuée (kWh)", 0.0);
    kpi.set("T6 énergie non distribuée îloté (kWh)", ens);
    kpi.set("T6 carburant îloté (L)", indicator(isl, "carburant (L)", 0.0));

    // 12 kWh unserved out of 2400 kWh gives 0.5 %.
    const double pct = 100.0 * ens / e_load;
    // The margin of 1e-06 lets a result that sits on the limit pass despite rounding.
    checks.push_back({"T6", "énergie non distribuée en îlotage", fmt::format("{:.2f} %", pct),
                      limit_text("≤", lim.ens_max, "%"), pct <= lim.ens_max + 1e-06});
    // One run that is not optimal fails the check for both, and the text shows the two statuses in
    // the order connected, islanded.
    checks.push_back({"T6", "résolution du dispatch", fmt::format("{}, {}", results[0].status, results[1].status),
                      "optimale", reports_optimal(results[0].status) && reports_optimal(results[1].status)});
    for (const StorageEntry& e : c.sto) {
        const std::vector<double>& stored = isl.series.at("soc_" + e.name);  // kWh per step
        double lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        for (const double kwh : stored) {
            // Stored energy over capacity: 20 kWh in a 200 kWh battery is 0.10, the lower bound of
            // the check.
            const double soc = kwh / e.e_kwh;
            // NaN is carried along by hand, because std::min(lo, soc) returns lo when soc is NaN
            // and would hide it. Once lo or hi is NaN it stays so, and the comparisons below are
            // false, which fails the check.
            lo = std::isnan(lo) || std::isnan(soc) ? nan : std::min(lo, soc);
            hi = std::isnan(hi) || std::isnan(soc) ? nan : std::max(hi, soc);
        }
        // The bounds are widened by 1e-6, so a battery driven exactly to 10 % or 95 % still
        // passes.
        checks.push_back({"T6", fmt::format("SOC de {} dans [10 ; 95] %", e.name),
                          fmt::format("{:.0f} … {:.0f} %", 100.0 * lo, 100.0 * hi), "10 … 95 %",
                          lo >= 0.099999 && hi <= 0.950001});
    }
    // Renewables do not count as controllable sources: with neither a genset nor a battery this
    // check is added as failed, and otherwise it does not appear.
    if (c.gen.empty() && c.sto.empty()) {
        checks.push_back({"T6", "sources pilotables", "aucune", "groupe ou batterie", false});
    }
}

}  // namespace tarvolt::bridge
