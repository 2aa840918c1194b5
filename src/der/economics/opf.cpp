#include "der/economics/opf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "core/checked.hpp"
#include "core/deadline.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/value.hpp"
#include "der/load_flow_result.hpp"
#include "der/loadflow3ph.hpp"

namespace tarvolt::der::economics {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Solves posed again, each with the losses of the steps that still raise them priced tenfold. A kWh lost in a
// branch lowers the voltages beyond it up to (1 + (X/R)²)/2 times as much as a kWh less injected there: three rises,
// a thousandfold, price losses above any such use on branches of X/R up to about 40.
constexpr int MAX_RISES = 3;

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

double sum(const std::vector<double>& values) { return std::accumulate(values.begin(), values.end(), 0.0); }

// NaN-ignoring reductions; the sum of nothing but NaN is 0, the extremes of it NaN.
double nanSum(const std::vector<double>& values) {
    double total = 0.0;
    for (const double v : values) {
        if (!std::isnan(v)) total += v;
    }
    return total;
}

double nanMin(const std::vector<double>& values) {
    double best = NaN;
    for (const double v : values) {
        if (!std::isnan(v) && (std::isnan(best) || v < best)) best = v;
    }
    return best;
}

double nanMaxOf(const std::vector<double>& values) {
    double best = NaN;
    for (const double v : values) {
        if (!std::isnan(v) && (std::isnan(best) || v > best)) best = v;
    }
    return best;
}

// 100 × the largest relative deviation of a from the AC losses, each AC loss floored at 1e-6 kW.
double worstDeviationPct(const std::vector<double>& a, const std::vector<double>& ac) {
    std::vector<double> ratio(a.size());
    for (std::size_t t = 0; t < a.size(); ++t) ratio[t] = std::fabs(a[t] - ac[t]) / std::max(ac[t], 1e-6);
    return 100.0 * nanMaxOf(ratio);
}

DER heldAt(const std::string& bus, double s_kva, double p_kw, double q_kvar, std::string kind, std::string name) {
    return DER::create(DER{.bus = bus,
                           .s_kva = s_kva,
                           .p_kw = p_kw,
                           .kind = std::move(kind),
                           .control = InverterControl{.mode = "q", .q_kvar = q_kvar},
                           .name = std::move(name)});
}

OPFResult finish(const OPFProblem& pb, const Solution& sol, const OrderedEntries<std::vector<double>>& S,
                 OrderedEntries<std::vector<double>> series, std::vector<double> loss_lin, std::vector<double> vmin_lin,
                 int T, double dt, bool validate, int n_iter, double cost) {
    const auto steps = static_cast<std::size_t>(T);
    AcCheck ac{std::vector<double>(steps, NaN), std::vector<double>(steps, NaN), std::vector<double>(steps, NaN)};
    if (validate) ac = validate_ac(pb, S, T);

    OPFResult result;
    core::OrderedMap& kpi = result.kpi;
    kpi.set("coût (F)", cost);
    kpi.set("énergie achetée (kWh)", sum(S.at("import")) * dt);
    kpi.set("pertes linéarisées (kWh)", sum(loss_lin) * dt);
    kpi.set("pertes AC (kWh)", nanSum(ac.loss_kw) * dt);
    kpi.set("écart max pertes lin./AC (%)", validate ? worstDeviationPct(loss_lin, ac.loss_kw) : NaN);
    kpi.set("écart max pertes DistFlow/AC (%)",
            validate ? worstDeviationPct(series.at("loss_quadratic"), ac.loss_kw) : NaN);
    kpi.set("Vmin AC (pu)", validate ? nanMin(ac.v_min_pu) : NaN);
    kpi.set("Vmax AC (pu)", validate ? nanMaxOf(ac.v_max_pu) : NaN);
    kpi.set("variables", std::int64_t{sol.n_vars});
    kpi.set("contraintes", std::int64_t{sol.n_cons});
    kpi.set("entières", std::int64_t{sol.n_int});
    kpi.set("itérations", std::int64_t{n_iter});

    result.cost = cost;
    result.status = sol.status;
    result.series = std::move(series);
    result.loss_lin_kw = std::move(loss_lin);
    result.loss_ac_kw = std::move(ac.loss_kw);
    result.v_min_lin = std::move(vmin_lin);
    result.v_min_ac = std::move(ac.v_min_pu);
    result.v_max_ac = std::move(ac.v_max_pu);
    return result;
}

// The highest price in the problem at which a kWh is bought, sold or curtailed, in F/kWh.
double dearestEnergyPrice(const OpfContext& ctx) {
    const OPFProblem& pb = *ctx.pb;
    double top = 0.0;
    for (const double p : ctx.price_import) top = std::max(top, std::fabs(p));
    if (pb.p_export_max > 0.0) {
        for (const double p : ctx.price_export) top = std::max(top, std::fabs(p));
    }
    for (const OPFRenewable& r : pb.renewables) top = std::max(top, r.curtail_cost);
    return top;
}

bool collapses(const OpfIteration& it) {
    return std::any_of(it.collapsed.begin(), it.collapsed.end(), [](int branch) { return branch >= 0; });
}

// The steps whose linearised losses stand above what their flows carry at the cuts' own denominators by more than
// the refinement's tolerance: losses that no cut holds there, raised because raising them paid. A step past a
// branch's nose counts too: only losses that pay reach a collapse, and no sound state carries them.
std::vector<std::size_t> uncarriedSteps(const OpfIteration& it, double tol_loss) {
    std::vector<std::size_t> steps;
    for (std::size_t t = 0; t < it.phantom.size(); ++t) {
        if (it.phantom[t] > std::max(tol_loss, 0.0) * it.loss_lin[t] + 1e-6 || it.collapsed[t] >= 0) {
            steps.push_back(t);
        }
    }
    return steps;
}

// What keeps a step's losses from an exact answer, for the refusal.
std::string uncarriedText(const OpfContext& ctx, const OpfIteration& it, std::size_t t) {
    const int j = it.collapsed[t];
    if (j < 0) {
        return fmt::format("au pas {}, {:.3f} kW de pertes linéarisées pour {:.3f} kW portés par les flux", t,
                           it.loss_lin[t], it.exact[t]);
    }
    const auto steps = static_cast<std::size_t>(ctx.T);
    const BranchEntry& e = ctx.data.br[static_cast<std::size_t>(j)];
    const double current2 = it.xL[static_cast<std::size_t>(j) * steps + t];
    const double drop = std::sqrt((e.r * e.r + e.x * e.x) * current2) / ctx.kv;
    const double far = std::sqrt(std::max(it.xV[static_cast<std::size_t>(e.j) * steps + t], 0.0)) / ctx.kv;
    return fmt::format("au pas {}, tension effondrée en bout de la branche {} : {:.4f} pu pour une chute de {:.4f} pu",
                       t, e.name, far, drop);
}

}  // namespace

AcCheck validate_ac(const OPFProblem& pb, const OrderedEntries<std::vector<double>>& S, int T) {
    const auto steps = static_cast<std::size_t>(std::max(T, 0));
    AcCheck ac{std::vector<double>(steps, 0.0), std::vector<double>(steps, 0.0), std::vector<double>(steps, 0.0)};
    PhaseArray v0;
    for (std::size_t t = 0; t < steps; ++t) {
        Feeder fd = pb.feeder;
        fd.v_source_pu = pb.v_source;
        fd.ders.clear();
        // Ratings a little above the OPF's own, so that set-points inside its polygons are never clipped.
        for (std::size_t i = 0; i < pb.renewables.size(); ++i) {
            const OPFRenewable& r = pb.renewables[i];
            const std::string nm = device_name(r.name, "REN", i);
            const std::vector<double>* q = S.find("q_" + nm);
            fd.add_der(heldAt(r.bus, r.s_kva * 1.01, S.at("p_" + nm)[t], q != nullptr ? (*q)[t] : 0.0, "pv", nm));
        }
        for (std::size_t i = 0; i < pb.gensets.size(); ++i) {
            const OPFGenset& g = pb.gensets[i];
            const std::string nm = device_name(g.name, "DG", i);
            fd.add_der(heldAt(g.bus, g.p_rated * 2.0, S.at("p_" + nm)[t], S.at("q_" + nm)[t], "dg", nm));
        }
        for (std::size_t i = 0; i < pb.storages.size(); ++i) {
            const OPFStorage& b = pb.storages[i];
            const std::string nm = device_name(b.name, "BESS", i);
            fd.add_der(heldAt(b.bus, b.rating_kva() * 1.01, S.at("pd_" + nm)[t] - S.at("pc_" + nm)[t],
                              S.at("q_" + nm)[t], "bess", nm));
        }
        const der::SolveOptions options{.load_scale = pb.load_profile[t]};
        const LoadFlowResult r = t == 0 ? solve(fd, options) : solve(fd, options, v0);
        v0 = r.V;
        ac.loss_kw[t] = r.losses().real();
        const auto [lo, hi] = voltage_range(r);
        ac.v_min_pu[t] = lo;
        ac.v_max_pu[t] = hi;
    }
    return ac;
}

OPFResult solve_opf(const OPFProblem& pb, const OpfOptions& options) {
    const OpfContext ctx = prepare_opf(pb, options.time_limit, options.gap);
    const int T = ctx.T;
    const int nb = ctx.nb;
    const auto steps = static_cast<std::size_t>(T);
    const int budget = std::max(1, options.iterations);
    // The model's size is set by the request (steps times branches times cut rows): refuse the call before any
    // solve when its first or its last, largest, solve would pass the model's cap.
    for (const int n_extra : {0, budget - 1}) {
        const std::int64_t coefficients = opf_model_size(ctx, n_extra).coefficients;
        if (coefficients > MAX_COEFFICIENTS) {
            throw core::ValueError(fmt::format("modèle trop grand : {} coefficients", coefficients));
        }
    }

    std::vector<double> vden(static_cast<std::size_t>(nb) * steps, ctx.kv * ctx.kv);
    std::vector<FlowPoint> extra;
    std::vector<double> loss_price(steps, pb.loss_penalty);  // F/kWh per step
    // Where nothing else costs anything a loss must still cost something to be held on its cuts.
    const double first_rise = std::max(pb.loss_penalty + dearestEnergyPrice(ctx), 1.0);
    std::optional<OpfIteration> last;
    // The last solve whose losses were all carried, with the loss prices it was solved at and without its model:
    // each refinement only sharpens the losses of such a solve, which is the answer where the call's deadline or
    // its budget of solves leaves the refinement unfinished.
    std::optional<OpfIteration> carried;
    std::vector<double> carried_price;
    std::vector<std::size_t> sunk;
    int rises = 0;
    int solved = 0;
    for (;;) {
        // Once the calculation's deadline leaves no time for another solve, the answer is the iterate at hand rather
        // than none. An iterate whose losses are not carried is no answer: its solve is posed again, and fails as
        // any solve without time.
        if (carried && sunk.empty() && !core::solver_time_limit(options.time_limit, core::remaining_seconds())) {
            break;
        }
        last.reset();  // the previous model and solution are not needed any more
        last = solve_once(ctx, vden, extra, loss_price);
        ++solved;
        double err = 0.0;
        for (std::size_t t = 0; t < steps; ++t) {
            err = core::nanMax(err, std::fabs(last->loss_lin[t] - last->exact[t]) / std::max(last->exact[t], 1e-9));
        }
        sunk.clear();
        if (err < options.tol_loss && !collapses(*last)) break;
        sunk = uncarriedSteps(*last, options.tol_loss);
        // Every solve counts against the budget, those posed again at dearer losses as those with more cuts: the
        // call makes at most `budget` solves of at most its time limit each.
        if (solved == budget) break;
        if (!sunk.empty()) {
            if (rises == MAX_RISES) break;
            ++rises;
            // The cuts hold ℓ from below only, which is exact while a loss costs at the margin. Where one paid
            // instead (its energy had only dearer outlets: a curtailment dearer than the penalty, an import paid
            // for, an export that costs; or it held a voltage down that only dearer means would hold), the same
            // solve is posed again with that step's losses priced above every energy price of the problem, then
            // tenfold at each solve that still raises them; every other step keeps the penalty and its weight
            // against the other costs. Its flows and voltages, shaped by losses that do not exist, place no cut.
            for (const std::size_t t : sunk) loss_price[t] = std::max(first_rise, 10.0 * loss_price[t]);
            continue;
        }
        for (int j = 0; j < nb; ++j) {
            const auto from = static_cast<std::size_t>(ctx.data.br[static_cast<std::size_t>(j)].i) * steps;
            std::copy_n(last->xV.begin() + static_cast<std::ptrdiff_t>(from), steps,
                        vden.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(j) * steps));
        }
        extra.push_back(FlowPoint{last->xP, last->xQ});
        carried = std::move(last);
        last.reset();
        carried->build.m = Model("opf");  // its coefficients are not needed any more
        carried_price = loss_price;
    }
    const int nIter = solved;
    // Where the deadline left no time for another solve, or the budget of solves ran out on one whose losses are not
    // carried, the answer is the last solve whose losses were; only a call that made none is refused.
    const bool earlier = !last || (!sunk.empty() && solved == budget && carried);
    const OpfIteration& res = earlier ? *carried : *last;
    if (earlier) {
        sunk.clear();
        loss_price = carried_price;
    }
    if (!sunk.empty()) {
        const std::size_t t = sunk.front();
        const std::string losses = uncarriedText(ctx, res, t);
        if (rises == MAX_RISES) {
            throw core::InfeasibleError(fmt::format("opf : pas de solution exacte ({}, même à {} F/kWh de pertes)",
                                                    losses, core::numberText(loss_price[t])));
        }
        // Dearer losses might still have held them: the budget of solves ran out first.
        throw core::InfeasibleError(fmt::format(
            "opf : pas de solution exacte en {} résolution{} ({}, à {} F/kWh de pertes)", solved,
            solved > 1 ? "s" : "", losses, core::numberText(loss_price[t])));
    }
    std::vector<double> vmin_lin(steps);
    for (std::size_t t = 0; t < steps; ++t) {
        double lowest = res.xV[t];
        for (std::size_t bus = 1; bus < static_cast<std::size_t>(ctx.n); ++bus) {
            lowest = std::min(lowest, res.xV[bus * steps + t]);
        }
        vmin_lin[t] = std::sqrt(lowest) / ctx.kv;
    }

    OrderedEntries<std::vector<double>> S;
    for (const auto& [name, block] : res.build.out) {
        std::vector<double> values = get(res.sol, block);
        if (!startsWith(name, "u_")) {
            for (double& v : values) v *= 1000.0;
        }
        S.set(name, std::move(values));
    }
    OrderedEntries<std::vector<double>> series;
    const double pTotal = std::accumulate(ctx.pl0.begin(), ctx.pl0.end(), 0.0);
    std::vector<double> load(steps);
    for (std::size_t t = 0; t < steps; ++t) load[t] = pTotal * ctx.lp[t] * 1000.0;
    series.set("load_kw", std::move(load));
    series.set("import", S.at("import"));
    series.set("export", S.at("export"));
    series.set("q_source", S.at("q_source"));
    series.set("loss_lin", res.loss_lin);
    series.set("loss_quadratic", res.exact);
    for (const auto& [name, values] : S) {
        if (!series.contains(name)) series.set(name, values);
    }
    // The loss prices are the model's own: the reported cost leaves out the penalty and what any step's rise added.
    double risen = 0.0;
    for (std::size_t t = 0; t < steps; ++t) risen += (loss_price[t] - pb.loss_penalty) * res.loss_lin[t];
    const double cost = res.sol.objective - pb.loss_penalty * sum(res.loss_lin) * ctx.dt - risen * ctx.dt;
    return finish(pb, res.sol, S, std::move(series), res.loss_lin, std::move(vmin_lin), T, ctx.dt, options.validate,
                  nIter, cost);
}

}  // namespace tarvolt::der::economics
