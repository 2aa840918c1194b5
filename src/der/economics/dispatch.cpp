/*
 * Solves one dispatch problem and turns the solution into priced items, indicators and per-step
 * series. The values of each named block are copied into S, and the later sections look them up by
 * prefix plus device name, so these names must match the ones used when the model was built. Items
 * are priced again from the powers and prices, while the objective supplies the total and the mean
 * cost. Revenues enter the breakdown as negative amounts.
 */
#include "der/economics/dispatch.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "core/checked.hpp"
#include "der/economics/dispatch_model.hpp"
#include "der/economics/milp.hpp"

namespace tarvolt::der::economics {
namespace {

double sum(std::span<const double> values) { return std::accumulate(values.begin(), values.end(), 0.0); }

double dot(std::span<const double> a, std::span<const double> b) {
    double total = 0.0;
    for (std::size_t t = 0; t < a.size(); ++t) total += a[t] * b[t];
    return total;
}

// Searching backwards from position 0 can only match at the very start, so the rest of the text is
// not scanned.
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

DispatchResult solve_dispatch(const DispatchProblem& pb, double time_limit, double gap) {
    const DispatchBuild b = build_dispatch_model(pb);
    const Solution sol = b.m.solve({.time_limit = time_limit, .mip_rel_gap = gap});
    const auto n = static_cast<std::size_t>(b.T);
    const double dt = b.dt;

    OrderedEntries<std::vector<double>> S;
    for (const auto& [name, block] : b.v) {
        const std::span<const double> values = sol.values(block);
        S.set(name, std::vector<double>(values.begin(), values.end()));
    }
    const std::vector<double> zeros(n, 0.0);

    DispatchResult result;
    result.status = sol.status;
    OrderedEntries<double>& br = result.breakdown;
    double fuel_l = 0.0;
    double co2 = 0.0;
    double genEnergy = 0.0;
    for (const Genset& g : pb.gensets) {
        const std::vector<double>& u = S.at("u_" + g.name);
        const std::vector<double>& p = S.at("p_" + g.name);
        const std::vector<double>& s = S.at("s_" + g.name);
        double litres = 0.0;
        double starts = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            // Fuel has a part due whenever the set is on and a part per kWh produced. With f0 =
            // 0.02, f1 = 0.25 and a 100 kW set at 60 kW for half an hour: (2 + 15) × 0.5 = 8.5 L.
            litres += (g.f0 * g.p_rated * u[t] + g.f1 * p[t]) * dt;
            // A start indicator within the solver's tolerance of 1 counts one start; halves go to even.
            starts += std::nearbyint(s[t]);
        }
        fuel_l += litres;
        co2 += g.co2_kg_per_l * litres;
        // This is a sum of kW over the steps; dt is applied only where the total is used, and the
        // same goes for imported below.
        genEnergy += sum(p);
        br.set("carburant " + g.name, g.fuel_price * litres);
        br.set("E&M " + g.name, sum(u) * dt * g.om_per_hour);
        br.set("démarrages " + g.name, g.start_cost * starts);
    }
    for (const Storage& st : pb.storages) br.set("usure " + st.name, sum(S.at("pd_" + st.name)) * dt * st.deg_cost);
    double imported = 0.0;
    if (pb.grid) {
        const std::vector<double>& gi = S.at("grid_import");
        const std::vector<double>& ge = S.at("grid_export");
        br.set("achats réseau", dt * dot(gi, b.pi));
        br.set("ventes réseau", -dt * dot(ge, b.pe));
        if (pb.grid->demand_charge != 0.0) {
            // The peak is read from the imports themselves, because the model's peak variable is
            // not among the named blocks.
            double highest = -INF;
            for (const double x : gi) highest = core::nanMax(highest, x);
            br.set("tarif de puissance", pb.grid->demand_charge * highest);
        }
        imported = sum(gi);
        co2 += dt * imported * pb.grid->co2_kg_per_kwh;
    }
    const std::vector<double>& shed = S.at("shed");
    br.set("délestage", sum(shed) * dt * pb.demand.voll);
    const std::vector<double>* curtail = S.find("curtail");
    if (curtail != nullptr) br.set("effacement", sum(*curtail) * dt * pb.demand.curtail_cost);
    // The fuel and purchase items above use bare prices, so the carbon cost that the model folds
    // into its coefficients appears here once.
    if (pb.carbon_price != 0.0) br.set("CO2", co2 * pb.carbon_price);

    double served = 0.0;
    // Shifted load needs no term: the energy moved down and the energy moved up are equal over the
    // horizon. Uncontrolled fleets are already part of b.D and so count as served.
    for (std::size_t t = 0; t < n; ++t) served += b.D[t] - shed[t] - (curtail != nullptr ? (*curtail)[t] : 0.0);
    served *= dt;
    double renUsed = 0.0;
    for (const Renewable& src : pb.renewables) renUsed += sum(S.at("ren_" + src.name));
    renUsed *= dt;
    const double renAvailable = dt * sum(b.ren_total);
    const double nonRenewable = dt * genEnergy + (pb.grid ? dt * imported : 0.0);

    OrderedEntries<double>& kpi = result.kpi;
    kpi.set("énergie servie (kWh)", served);
    kpi.set("carburant (L)", fuel_l);
    kpi.set("CO2 (kg)", co2);
    kpi.set("écrêtement renouvelable (kWh)", renAvailable - renUsed);
    kpi.set("part renouvelable (%)", renewable_share_pct(served, nonRenewable, renUsed));
    kpi.set("coût moyen (F/kWh)", served != 0.0 ? sol.objective / served : std::nan(""));
    kpi.set("énergie non distribuée (kWh)", dt * sum(shed));
    for (const Storage& st : pb.storages) {
        // No usable energy gives an infinite (or NaN) count, as the division gives it.
        kpi.set("cycles " + st.name, dt * sum(S.at("pd_" + st.name)) / (st.e_kwh * (st.soc_max - st.soc_min)));
    }

    for (const EVFleet& f : pb.ev_fleets) {
        const EvInfo& info = b.ev_info.at(f.name);
        // A fixed fleet has no variables in the model. Storing its profile and a zero discharge
        // under the usual names lets the indicators and the output series treat all fleets alike.
        if (info.fixed) {
            S.set("evc_" + f.name, info.profile);
            S.set("evd_" + f.name, zeros);
        }
        const std::vector<double>& evc = S.at("evc_" + f.name);
        const std::vector<double>& evd = S.at("evd_" + f.name);
        kpi.set("énergie de recharge " + f.name + " (kWh)", dt * sum(evc));
        if (f.mode == "v2g") {
            kpi.set("énergie V2G " + f.name + " (kWh)", dt * sum(evd));
            br.set("usure V2G " + f.name, sum(evd) * dt * f.deg_cost);
        }
        if (pb.grid) {
            double net = 0.0;
            // Discharge is credited at the import price of its step, and dt cancels in the ratio.
            // Charging 10 kW at 100 and later returning 4 kW at 150 gives (1000 - 600) / 10 = 40
            // per kWh charged.
            for (std::size_t t = 0; t < n; ++t) net += (evc[t] - evd[t]) * b.pi[t];
            // The floor keeps a fleet that never charges at a finite value (0 when it never discharges either).
            kpi.set("coût moyen de recharge " + f.name + " (F/kWh)", net / std::max(sum(evc), 1e-9));
        }
    }

    if (const std::vector<double>* offer = S.find("reserve_offer")) {
        kpi.set("réserve vendue (kWh·h)", dt * sum(*offer));
        br.set("vente de réserve", -dt * sum(*offer) * pb.reserve_price);
    }
    // The model prices delivery at -(incentive + penalty) and leaves out the penalty on the whole
    // request, which is added to the cost at the end. For 10 kWh requested, 8 delivered, incentive
    // 2 and penalty 5, the objective holds -56 and the constant adds 50. That makes -6, the same
    // as the two items below: -16 + 10.
    double drConstant = 0.0;
    if (const std::vector<double>* got = S.find("dr_delivered")) {
        const double requested = sum(b.req);
        const double delivered = sum(*got);
        kpi.set("effacement demandé (kWh)", dt * requested);
        kpi.set("effacement réalisé (kWh)", dt * delivered);
        kpi.set("taux de réalisation de l'effacement (%)", requested != 0.0 ? 100.0 * delivered / requested : 100.0);
        br.set("rémunération de l'effacement", -dt * delivered * pb.dr_incentive);
        br.set("pénalités de non-réalisation", dt * (requested - delivered) * pb.dr_penalty);
        drConstant = dt * pb.dr_penalty * requested;
    }
    if (const std::vector<double>* plus = S.find("vpp_dev_plus")) {
        const std::vector<double>& minus = S.at("vpp_dev_minus");
        // The deviation blocks exist only when a target was given, so the dereference holds
        // whenever this branch runs.
        const std::vector<double> target = pb.vpp_target->broadcast(n, "vpp_target");
        double largest = 0.0;
        for (const double x : target) largest = core::nanMax(largest, std::fabs(x));
        // A step counts as on programme within 0.1 % of the largest absolute target: 0.5 kW for a
        // 500 kW target. The floor of 1 keeps a small or zero target from making the tolerance
        // vanish.
        const double tolerance = 0.001 * std::max(1.0, largest);
        double deviation = 0.0;
        std::size_t onProgramme = 0;
        for (std::size_t t = 0; t < n; ++t) {
            const double dev = (*plus)[t] + minus[t];
            deviation += dev;
            if (dev < tolerance) ++onProgramme;
        }
        kpi.set("écart au programme (kWh)", dt * deviation);
        kpi.set("respect du programme (%)", 100.0 * static_cast<double>(onProgramme) / static_cast<double>(n));
        br.set("pénalités d'écart", dt * deviation * pb.vpp_penalty);
    }

    result.series.set("load", b.D);
    for (const auto& [name, values] : S) {
        // The underscore matters: "s_" drops the start indicators but keeps shed, shift_down and
        // the soc_ series.
        if (startsWith(name, "s_") || startsWith(name, "z_") || startsWith(name, "grid_dir")) continue;
        result.series.set(name, values);
    }
    result.cost = sol.objective + drConstant;
    return result;
}

}  // namespace tarvolt::der::economics
