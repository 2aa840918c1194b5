/*
 * Builds the mixed-integer program of a dispatch: blocks of variables, generally one column per
 * step, with their costs and the rows that tie them. The stages append signed powers to b.bal and
 * spare capacity to b.reserve, and the last stage closes both lists into rows, so a term added
 * after it would be lost. Stages also read what earlier ones left: loads and renewable totals size
 * the grid limits, and the programme rows need the exchange blocks. Blocks passed to enter can be
 * read back by name after the solve; the others serve only inside the model.
 */
#include "der/economics/dispatch_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "core/domain.hpp"
#include "core/errors.hpp"
#include "der/economics/problem_checks.hpp"

namespace tarvolt::der::economics {
namespace {

using core::ValueError;

std::vector<double> scaled(std::span<const double> values, double factor) {
    std::vector<double> out(values.size());
    std::transform(values.begin(), values.end(), out.begin(), [&](double x) { return factor * x; });
    return out;
}

void enter(DispatchBuild& b, const std::string& name, Block block) { b.v.emplace_back(name, block); }

void checkProblem(const DispatchProblem& pb) {
    if (pb.demand.load.empty()) throw ValueError("charge vide : aucun pas de temps");
    if (pb.demand.load.size() > MAX_DISPATCH_STEPS) {
        throw ValueError(
            fmt::format("horizon trop long : {} pas de temps (au plus {})", pb.demand.load.size(), MAX_DISPATCH_STEPS));
    }
    // The demand-response rows dereference dr_baseline under this same grid and request condition,
    // so the two tests must stay in step.
    if (pb.grid && pb.dr_request && !pb.dr_baseline) {
        throw ValueError("dr_baseline manquant : requis avec dr_request");
    }
    refuse_setting("dispatch", dispatch_fault(pb));
    refuse_clash("dispatch", dispatch_name_clash(pb));
}

// Time base, renewable sources and gensets.
void addSourcesAndGensets(DispatchBuild& b, const DispatchProblem& pb,
                          const std::vector<std::vector<double>>& uncontrolled) {
    const int T = b.T;
    const double dt = b.dt;
    const auto n = static_cast<std::size_t>(T);
    b.D = pb.demand.load;
    // Uncontrolled charging joins the demand before anything reads b.D, so the shedding bound, the
    // flexibility caps and the reserve requirement all include it. It must not get a balance term
    // as well, or it would be counted twice.
    for (const auto& profile : uncontrolled) {
        for (std::size_t t = 0; t < n; ++t) b.D[t] += profile[t];
    }
    b.ren_total.assign(n, 0.0);

    for (const Renewable& src : pb.renewables) {
        const std::vector<double> av = src.p_avail.broadcast(n, fmt::format("p_avail de {}", src.name));
        for (std::size_t t = 0; t < n; ++t) b.ren_total[t] += av[t];
        const std::string name = "ren_" + src.name;
        // Curtailed energy costs curtail_cost: −c·dt on what is used, plus c·dt·Σ av in the constant.
        const Block x = b.m.var(name, T, {.ub = av, .cost = src.curtail_cost != 0.0 ? -src.curtail_cost * dt : 0.0});
        if (src.curtail_cost != 0.0) {
            // With 10 kW available for one hour, 7 used and a cost of 2, the variable part gives
            // -14 and the constant 20, which leaves 6 for the 3 kWh curtailed.
            b.m.constant += src.curtail_cost * dt * std::accumulate(av.begin(), av.end(), 0.0);
        }
        enter(b, name, x);
        b.bal.push_back({x, 1.0});
    }

    for (const Genset& g : pb.gensets) {
        const double cfuel = g.fuel_price + pb.carbon_price * g.co2_kg_per_l;  // F per litre, its CO2 included
        const Block p = b.m.var("p_" + g.name, T, {.ub = g.p_rated, .cost = cfuel * g.f1 * dt});
        const Block u =
            b.m.var("u_" + g.name, T, {.binary = true, .cost = (cfuel * g.f0 * g.p_rated + g.om_per_hour) * dt});
        // This is a continuous variable: a positive start cost presses it down onto the bounds its
        // rows set, and those are whole numbers at whole values of u.
        const Block s = b.m.var("s_" + g.name, T, {.ub = 1.0, .cost = g.start_cost});
        enter(b, "p_" + g.name, p);
        enter(b, "u_" + g.name, u);
        enter(b, "s_" + g.name, s);
        b.gensets.push_back({p, u, s});

        // Together with the next row this makes the output 0 when the set is off and keeps it
        // between minimum and rated power when on: 30 to 100 kW for a 100 kW set with p_min_pu =
        // 0.3.
        b.m.add({{p, 1.0}, {u, -g.p_rated}}, {.hi = 0.0});
        b.m.add({{p, 1.0}, {u, -g.p_min_pu * g.p_rated}}, {.lo = 0.0});
        // The first step has no predecessor in the model, so initial_on stands in for it. A set
        // already on gets a bound of -1, which charges no start; otherwise running in step 0
        // forces s to 1.
        b.m.add({{s.slice(0, 1), 1.0}, {u.slice(0, 1), -1.0}}, {.lo = g.initial_on ? -1.0 : 0.0});
        if (T > 1) b.m.add({{s.slice(1), 1.0}, {u.slice(1), -1.0}, {u.slice(0, T - 1), 1.0}}, {.lo = 0.0});

        // Window rows hold up to min_up + 1 columns each, O(T²) in all when the windows approach the horizon:
        // count them first so that a model too large is refused before it is built.
        const std::int64_t up = std::max(g.min_up, 1);
        const std::int64_t down = std::max(g.min_down, 1);
        std::int64_t windowCoefficients = 0;
        for (std::int64_t t = 0; t < T; ++t) {
            // For up = 3 and t = 5 the window covers starts 3, 4 and 5, and the on state adds one:
            // 5 - 3 + 2 = 4. This count must follow the rows built below.
            if (up > 1) windowCoefficients += t - std::max<std::int64_t>(0, t - up + 1) + 2;
            if (down > 1 && t - down >= 0) windowCoefficients += down + 1;
        }
        b.m.reserve_coefficients(windowCoefficients);
        std::vector<int> idx;
        std::vector<double> coef;
        for (std::int64_t t = 0; t < T; ++t) {
            // A start in the last min_up steps forces the set on now: with min_up = 3, a start in
            // step 4 holds it on through step 6. The minimum counts steps, not hours, and the
            // window is cut at step 0, so running time before the horizon is ignored.
            if (up > 1) {
                idx.clear();
                coef.clear();
                for (std::int64_t k = std::max<std::int64_t>(0, t - up + 1); k <= t; ++k) {
                    idx.push_back(s.column(static_cast<int>(k)));
                    coef.push_back(1.0);
                }
                idx.push_back(u.column(static_cast<int>(t)));
                coef.push_back(-1.0);
                b.m.add_sum(idx, coef, {.hi = 0.0});
            }
            // A set on in step t - down may not start in any of the next min_down steps. With
            // min_down = 2, being on in step 3 bars starts in 4 and 5, so a set stopped in 4
            // restarts in 6 at the earliest.
            if (down > 1 && t - down >= 0) {
                idx.clear();
                for (std::int64_t k = t - down + 1; k <= t; ++k) idx.push_back(s.column(static_cast<int>(k)));
                idx.push_back(u.column(static_cast<int>(t - down)));
                b.m.add_sum(idx, 1.0, {.hi = 1.0});
            }
        }
        // A ramp of 0, as an absent one, or of +inf limits nothing.
        const bool ramped = g.ramp_kw_per_h && *g.ramp_kw_per_h != 0.0 &&
                            !core::keptInfinity(*g.ramp_kw_per_h, core::Infinity::Plus);
        if (ramped && T > 1) {
            // The hourly ramp becomes a limit per step: 40 kW/h with quarter-hour steps allows 10
            // kW. Only neighbouring steps are tied, so the ramp does not restrict the first step's
            // output.
            const double ramp = *g.ramp_kw_per_h * dt;
            b.m.add({{p.slice(1), 1.0}, {p.slice(0, T - 1), -1.0}}, {.lo = -ramp, .hi = ramp});
        }
        b.bal.push_back({p, 1.0});
        // Spare capacity is rated power times the on state, less output: a running 100 kW set at
        // 60 kW offers 40, and a stopped one offers nothing.
        b.reserve.push_back({u, g.p_rated});
        b.reserve.push_back({p, -1.0});
    }
}

// kW: the reserve step t requires, measured against its load and the renewable power available there.
double reserve_required(const DispatchBuild& b, const DispatchProblem& pb, std::size_t t) {
    return pb.reserve_load_frac * b.D[t] + pb.reserve_ren_frac * b.ren_total[t];
}

// The balance of a step with no export makes the import at most the load, its upward shift, and every storage and
// controlled fleet charging at full power; every other term only lowers it.
double largest_import(const DispatchBuild& b, const DispatchProblem& pb) {
    double load = 0.0;
    for (const double d : b.D) load = std::max(load, d * (1.0 + pb.demand.shift_max_frac));
    double charging = 0.0;
    for (const Storage& st : pb.storages) charging += st.p_ch_max;
    for (const EVFleet& f : pb.ev_fleets) {
        if (f.mode != "uncontrolled") charging += f.n * f.p_kw;
    }
    return load + charging;
}

// The balance of a step with no import makes the export at most what the renewables, gensets, storages and V2G
// fleets can give at once, with the curtailable load; shedding and the downward shift give at most the load.
double largest_export(const DispatchBuild& b, const DispatchProblem& pb) {
    double step = 0.0;
    for (std::size_t t = 0; t < b.D.size(); ++t) {
        step = std::max(step, b.ren_total[t] + pb.demand.curtail_max_frac * b.D[t]);
    }
    double giving = 0.0;
    for (const Genset& g : pb.gensets) giving += g.p_rated;
    for (const Storage& st : pb.storages) giving += st.p_dis_max;
    for (const EVFleet& f : pb.ev_fleets) {
        if (f.mode == "v2g") giving += f.n * f.p_kw;
    }
    return step + giving;
}

// An exchange limit as the model holds it: as given up to a link's default, else no higher than the most the
// balance can make the exchange carry.
double held_limit(double limit, double most) { return limit > UNLIMITED_EXCHANGE_KW ? std::min(limit, most) : limit; }

void addStoragesAndGrid(DispatchBuild& b, const DispatchProblem& pb) {
    const int T = b.T;
    const double dt = b.dt;
    const auto n = static_cast<std::size_t>(T);
    for (const Storage& st : pb.storages) {
        const double E = st.e_kwh;
        const double ec = st.eta_ch;
        const double ed = st.eta_dis;
        const Block pc = b.m.var("pc_" + st.name, T, {.ub = st.p_ch_max});
        const Block pd = b.m.var("pd_" + st.name, T, {.ub = st.p_dis_max, .cost = st.deg_cost * dt});
        const Block soc = b.m.var("soc_" + st.name, T, {.lb = st.soc_min * E, .ub = st.soc_max * E});
        const Block rb = b.m.var("rb_" + st.name, T);
        enter(b, "pc_" + st.name, pc);
        enter(b, "pd_" + st.name, pd);
        enter(b, "soc_" + st.name, soc);
        b.storages.push_back({pc, pd, soc});
        // With the binary, z = 1 allows only charging and z = 0 only discharging. Without it, both
        // may be non-zero in the same step.
        if (pb.binary_storage) {
            const Block z = b.m.var("z_" + st.name, T, {.binary = true});
            b.m.add({{pc, 1.0}, {z, -st.p_ch_max}}, {.hi = 0.0});
            b.m.add({{pd, 1.0}, {z, st.p_dis_max}}, {.hi = st.p_dis_max});
        }
        // soc_t is the energy at the end of step t; soc0 is the fraction before the horizon.
        b.m.add({{soc.slice(0, 1), 1.0}, {pc.slice(0, 1), -ec * dt}, {pd.slice(0, 1), dt / ed}}, {.rhs = st.soc0 * E});
        if (T > 1) {
            b.m.add({{soc.slice(1), 1.0}, {soc.slice(0, T - 1), -1.0}, {pc.slice(1), -ec * dt}, {pd.slice(1), dt / ed}},
                    {.rhs = 0.0});
        }
        // The final level must be at least the starting one, not equal to it. Without this row a
        // plan could drain the store for free at the end of the horizon.
        if (st.cyclic) b.m.add({{soc.slice(T - 1, 1), 1.0}}, {.lo = st.soc0 * E});
        // This is the power limit on the reserve. Charging that could be stopped counts too, so a
        // store with a 50 kW discharge limit charging at 20 kW can hold up to 70.
        b.m.add({{rb, 1.0}, {pd, 1.0}, {pc, -1.0}}, {.hi = st.p_dis_max});
        // This is the energy limit: discharge and reserve, both sustained for the whole step, may
        // not take the store below soc_min. They draw on the level at the end of the previous
        // step, so charging in the same step does not help; the first step uses soc0 instead.
        if (T > 1) {
            b.m.add({{rb.slice(1), dt / ed}, {pd.slice(1), dt / ed}, {soc.slice(0, T - 1), -1.0}},
                    {.hi = -st.soc_min * E});
        }
        b.m.add({{rb.slice(0, 1), dt / ed}, {pd.slice(0, 1), dt / ed}}, {.hi = (st.soc0 - st.soc_min) * E});
        b.bal.push_back({pd, 1.0});
        b.bal.push_back({pc, -1.0});
        b.reserve.push_back({rb, 1.0});
    }

    // Without a link the price vectors stay empty and the exchange blocks unset, which is why
    // later stages test pb.grid before using them.
    if (!pb.grid) return;
    const GridLink& gl = *pb.grid;
    b.pi = gl.price_import.broadcast(n, "price_import");
    b.pe = gl.price_export.broadcast(n, "price_export");
    std::vector<double> importCost(n), exportCost(n);
    for (std::size_t t = 0; t < n; ++t) {
        // Imports carry the carbon price of the grid's emissions; exports earn their price alone,
        // with no carbon credit.
        importCost[t] = (b.pi[t] + pb.carbon_price * gl.co2_kg_per_kwh) * dt;
        exportCost[t] = -b.pe[t] * dt;
    }
    double required = 0.0;
    for (std::size_t t = 0; t < n; ++t) required = std::max(required, reserve_required(b, pb, t));
    // The limit is also the coefficient of the direction binary, where size matters: at 1e9, a
    // binary left at 1e-7 by the solver's tolerance would still let 100 kW through.
    const double importLimit = held_limit(gl.p_import_max, largest_import(b, pb));
    const double exportLimit = held_limit(gl.p_export_max, largest_export(b, pb));
    // The reserve the link holds is the import it leaves unused, which never needs to pass a step's requirement.
    const double reserveLimit = held_limit(gl.p_import_max, importLimit + required);
    const Block gi = b.m.var("grid_import", T, {.ub = importLimit, .cost = importCost});
    const Block ge = b.m.var("grid_export", T, {.ub = exportLimit, .cost = exportCost});
    enter(b, "grid_import", gi);
    enter(b, "grid_export", ge);
    b.gi = gi;
    b.ge = ge;
    // Without the binary, a step whose export price exceeds its import price would profit from
    // buying and selling at once. A link that cannot export does not need it.
    if (gl.p_export_max > 0.0) {
        // The direction holds each exchange to its limit or to nothing.
        const Block y = b.m.var("grid_dir", T, {.binary = true});
        b.m.add({{gi, 1.0}, {y, -importLimit}}, {.hi = 0.0});
        b.m.add({{ge, 1.0}, {y, exportLimit}}, {.hi = exportLimit});
        b.y = y;
    }
    if (gl.demand_charge != 0.0) {
        // A single column must cover the import of every step, and its cost pulls it down to the
        // highest one. The charge applies once to the horizon, so it is not multiplied by dt.
        const Block peak = b.m.var("peak", 1, {.ub = importLimit, .cost = gl.demand_charge});
        b.m.add({{gi, 1.0}, {peak, -1.0}}, {.hi = 0.0});
        b.peak = peak;
    }
    b.bal.push_back({gi, 1.0});
    b.bal.push_back({ge, -1.0});
    const Block rg = b.m.var("rg", T);
    // Cutting an export frees power just as unused import does, so the reserve may reach the limit
    // less the net import.
    b.m.add({{rg, 1.0}, {gi, 1.0}, {ge, -1.0}}, {.hi = reserveLimit});
    b.rg = rg;
    b.reserve.push_back({rg, 1.0});
}

void addFleetsAndFlexibility(DispatchBuild& b, const DispatchProblem& pb,
                             const std::vector<std::vector<double>>& uncontrolled) {
    const int T = b.T;
    const double dt = b.dt;
    const auto n = static_cast<std::size_t>(T);
    b.ev_load.assign(n, 0.0);
    std::size_t nextProfile = 0;
    for (const EVFleet& f : pb.ev_fleets) {
        if (f.mode == "uncontrolled") {
            // The profiles were stored in fleet order with uncontrolled fleets only. This loop
            // must apply the same order and test, or a fleet would receive another one's profile.
            const std::vector<double>& profile = uncontrolled[nextProfile++];
            for (std::size_t t = 0; t < n; ++t) b.ev_load[t] += profile[t];
            b.ev_info.set(f.name, EvInfo{.fixed = true, .profile = profile});
            continue;
        }
        const std::vector<std::vector<int>> windows = ev_windows(T, dt, f.arrival_h, f.departure_h);
        // Charging is bounded by the whole fleet's power inside its windows and by 0 elsewhere.
        // The value is assigned, not added, so a step found in two windows does not double the
        // bound.
        std::vector<double> plugged(n, 0.0);
        for (const auto& w : windows) {
            for (const int t : w) plugged[static_cast<std::size_t>(t)] = f.n * f.p_kw;
        }
        const Block pc = b.m.var("evc_" + f.name, T, {.ub = plugged});
        // A fleet that cannot discharge still gets its column, bounded at 0, so the energy rows
        // and the results need no separate case.
        const Block pd =
            b.m.var("evd_" + f.name, T, {.ub = f.mode == "v2g" ? Reals(plugged) : Reals(0.0), .cost = f.deg_cost * dt});
        enter(b, "evc_" + f.name, pc);
        enter(b, "evd_" + f.name, pd);
        for (std::size_t wi = 0; wi < windows.size(); ++wi) {
            const std::vector<int>& w = windows[wi];
            const int nw = static_cast<int>(w.size());
            const auto [e0, e1] = ev_targets(f, nw, dt);
            // Each window has its own energy block, starting from e0, so no energy carries over
            // from one stay to the next. The floor is the lower of soc_min and soc_arr: a fleet
            // arriving at 0.1 with a minimum of 0.2 would otherwise have no feasible first step.
            const Block e = b.m.var(fmt::format("eve_{}_{}", f.name, wi), nw,
                                    {.lb = f.n * f.e_kwh * std::min(f.soc_min, f.soc_arr), .ub = f.n * f.e_kwh});
            for (int k = 0; k < nw; ++k) {
                const int t = w[static_cast<std::size_t>(k)];
                if (k == 0) {
                    b.m.add({{e.column(0), 1.0}, {pc.column(t), -f.eta * dt}, {pd.column(t), dt / f.eta}}, {.rhs = e0});
                } else {
                    b.m.add({{e.column(k), 1.0},
                             {e.column(k - 1), -1.0},
                             {pc.column(t), -f.eta * dt},
                             {pd.column(t), dt / f.eta}},
                            {.rhs = 0.0});
                }
            }
            // The departure target is a minimum at the last plugged step, so the fleet may leave
            // with more.
            b.m.add({{e.column(nw - 1), 1.0}}, {.lo = e1});
        }
        b.bal.push_back({pd, 1.0});
        b.bal.push_back({pc, -1.0});
        b.ev_info.set(f.name, EvInfo{});
    }

    const Demand& dm = pb.demand;
    // Up to the whole load can go unserved at the price voll, so a shortage of supply gives a plan
    // with shedding instead of an infeasible balance.
    const Block ls = b.m.var("shed", T, {.ub = b.D, .cost = dm.voll * dt});
    enter(b, "shed", ls);
    b.bal.push_back({ls, 1.0});
    if (dm.curtail_max_frac > 0.0) {
        const Block e = b.m.var("curtail", T, {.ub = scaled(b.D, dm.curtail_max_frac), .cost = dm.curtail_cost * dt});
        enter(b, "curtail", e);
        b.curtail = e;
        b.bal.push_back({e, 1.0});
    }
    if (dm.shift_max_frac > 0.0) {
        const std::vector<double> cap = scaled(b.D, dm.shift_max_frac);
        // Only the downward move is priced, so each kWh shifted pays once.
        const Block dn = b.m.var("shift_down", T, {.ub = cap, .cost = dm.shift_cost * dt});
        const Block up = b.m.var("shift_up", T, {.ub = cap});
        enter(b, "shift_down", dn);
        enter(b, "shift_up", up);
        // The energy moved away returns within the horizon, at any step, earlier or later.
        std::vector<int> idx(2 * n);
        std::vector<double> coef(2 * n);
        for (int t = 0; t < T; ++t) {
            idx[static_cast<std::size_t>(t)] = dn.column(t);
            idx[n + static_cast<std::size_t>(t)] = up.column(t);
            coef[static_cast<std::size_t>(t)] = 1.0;
            coef[n + static_cast<std::size_t>(t)] = -1.0;
        }
        b.m.add_sum(idx, coef, {.rhs = 0.0});
        b.bal.push_back({dn, 1.0});
        b.bal.push_back({up, -1.0});
        // Load moved away cannot also be shed: with 10 kW of demand and 3 shifted, at most 7 can
        // be shed.
        b.m.add({{dn, 1.0}, {ls, 1.0}}, {.hi = b.D});
    }
}

void addProgrammeReserveAndBalance(DispatchBuild& b, const DispatchProblem& pb) {
    const int T = b.T;
    const double dt = b.dt;
    const auto n = static_cast<std::size_t>(T);
    if (pb.vpp_target && pb.grid) {
        const std::vector<double> tg = pb.vpp_target->broadcast(n, "vpp_target");
        const Block dp = b.m.var("vpp_dev_plus", T, {.cost = pb.vpp_penalty * dt});
        const Block dm = b.m.var("vpp_dev_minus", T, {.cost = pb.vpp_penalty * dt});
        // Net import less the target is split into two parts: a target of 50 and a net import of
        // 60 give plus 10 and minus 0. Both parts cost the same, so a positive penalty keeps them
        // from growing together.
        b.m.add({{*b.gi, 1.0}, {*b.ge, -1.0}, {dp, -1.0}, {dm, 1.0}}, {.rhs = tg});
        enter(b, "vpp_dev_plus", dp);
        enter(b, "vpp_dev_minus", dm);
    }
    if (pb.dr_request && pb.grid) {
        b.req = pb.dr_request->broadcast(n, "dr_request");
        const std::vector<double> base = pb.dr_baseline->broadcast(n, "dr_baseline");
        // Each kWh delivered earns the incentive and avoids the penalty; the penalty on the whole request is a
        // constant added to the cost after the solve.
        const Block r = b.m.var("dr_delivered", T, {.ub = b.req, .cost = -(pb.dr_incentive + pb.dr_penalty) * dt});
        for (int t = 0; t < T; ++t) {
            // Delivery is what net import leaves below the baseline: with a baseline of 100 and an
            // import of 80, at most 20 counts. Steps without a request get no row, because it
            // would cap their import at the baseline.
            if (b.req[static_cast<std::size_t>(t)] > 0.0) {
                b.m.add({{b.gi->column(t), 1.0}, {b.ge->column(t), -1.0}, {r.column(t), 1.0}},
                        {.hi = base[static_cast<std::size_t>(t)]});
            }
        }
        enter(b, "dr_delivered", r);
    }
    if (pb.reserve_price > 0.0) {
        std::vector<Block> roff;
        // The index pairs each genset with its blocks, and likewise for storages below, so the
        // earlier stages must append exactly one entry per device in problem order.
        for (std::size_t k = 0; k < pb.gensets.size(); ++k) {
            const Genset& g = pb.gensets[k];
            const Block x = b.m.var("rog_" + g.name, T, {.ub = g.p_rated});
            // Only the unused capacity of a running set can be sold; when u is 0 the offer is 0 as
            // well.
            b.m.add({{x, 1.0}, {b.gensets[k].u, -g.p_rated}, {b.gensets[k].p, 1.0}}, {.hi = 0.0});
            roff.push_back(x);
        }
        for (std::size_t k = 0; k < pb.storages.size(); ++k) {
            const Storage& st = pb.storages[k];
            const StorageBlocks& sb = b.storages[k];
            const double E = st.e_kwh;
            const double ed = st.eta_dis;
            const Block x = b.m.var("rob_" + st.name, T, {.ub = st.p_dis_max});
            // The offer obeys the same power and energy limits as the storage's rb variable:
            // stopping a charge counts, and the energy must last the step without passing soc_min.
            b.m.add({{x, 1.0}, {sb.pd, 1.0}, {sb.pc, -1.0}}, {.hi = st.p_dis_max});
            b.m.add({{x.slice(0, 1), dt / ed}, {sb.pd.slice(0, 1), dt / ed}}, {.hi = (st.soc0 - st.soc_min) * E});
            if (T > 1) {
                b.m.add({{x.slice(1), dt / ed}, {sb.pd.slice(1), dt / ed}, {sb.soc.slice(0, T - 1), -1.0}},
                        {.hi = -st.soc_min * E});
            }
            roff.push_back(x);
        }
        if (b.curtail) {
            const std::vector<double> cap = scaled(b.D, pb.demand.curtail_max_frac);
            const Block x = b.m.var("rod", T, {.ub = cap});
            // Curtailable load can be sold as reserve only as far as it is not already curtailed.
            b.m.add({{x, 1.0}, {*b.curtail, 1.0}}, {.hi = cap});
            roff.push_back(x);
        }
        for (const EVFleet& f : pb.ev_fleets) {
            // Uncontrolled fleets have no charging block and are skipped. The others offer the
            // charging they could interrupt, so the offer is at most the present charge, even for
            // a fleet able to discharge.
            if (!b.m.has_block("evc_" + f.name)) continue;
            const Block x = b.m.var("roe_" + f.name, T, {.ub = f.n * f.p_kw});
            b.m.add({{x, 1.0}, {b.m.block("evc_" + f.name), -1.0}}, {.hi = 0.0});
            roff.push_back(x);
        }
        if (!roff.empty()) {
            const Block tot = b.m.var("reserve_offer", T, {.cost = -pb.reserve_price * dt});
            std::vector<Term> terms{{tot, 1.0}};
            for (const Block& x : roff) terms.push_back({x, -1.0});
            // The total may not exceed the devices' offers; since it earns the reserve price, the
            // solver raises it to their sum.
            b.m.add(terms, {.hi = 0.0});
            enter(b, "reserve_offer", tot);
        }
    }
    // Supplies enter with +1 and draws with -1, and their sum equals the demand of each step.
    b.m.add(b.bal, {.rhs = b.D});
    if (!b.reserve.empty() && (pb.reserve_load_frac != 0.0 || pb.reserve_ren_frac != 0.0)) {
        std::vector<double> required(n);
        for (std::size_t t = 0; t < n; ++t) required[t] = reserve_required(b, pb, t);
        b.m.add(b.reserve, {.lo = required});
    }
}

}  // namespace

DispatchBuild build_dispatch_model(const DispatchProblem& pb) {
    // This runs first because it bounds the step count before the conversion to int and rejects
    // faulty settings before any variable is created.
    checkProblem(pb);
    DispatchBuild b;
    b.T = static_cast<int>(pb.demand.load.size());
    b.dt = pb.dt_h;
    // Uncontrolled fleets are fixed loads, known before any device is modelled; each profile is computed once.
    std::vector<std::vector<double>> uncontrolled;
    for (const EVFleet& f : pb.ev_fleets) {
        if (f.mode == "uncontrolled") uncontrolled.push_back(ev_uncontrolled(f, b.T, b.dt));
    }
    addSourcesAndGensets(b, pb, uncontrolled);
    addStoragesAndGrid(b, pb);
    addFleetsAndFlexibility(b, pb, uncontrolled);
    addProgrammeReserveAndBalance(b, pb);
    return b;
}

}  // namespace tarvolt::der::economics
