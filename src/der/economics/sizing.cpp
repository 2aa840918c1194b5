/*
 * Solves a capacity sizing problem and turns the solver's columns into sizes, yearly costs,
 * indicators and hourly tables. The horizon step comes first: it refuses bad shapes, settings and
 * oversized models, appends the stress day, then flattens the days into step arrays whose
 * day-major order the model builder and the totals share. Yearly figures are sums over steps
 * weighted by the days each one stands for, and costs are recomputed from the solved quantities
 * rather than read from the objective.
 */
#include "der/economics/sizing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "der/economics/finance.hpp"
#include "der/economics/problem_checks.hpp"
#include "der/economics/sizing_model.hpp"

namespace tarvolt::der::economics {
namespace {

using core::ValueError;

// An absent profile passes, and sizing_horizon later replaces it with zeros. A present one must
// match the load's shape exactly, since both are read at the same day and hour.
void checkShape(const std::optional<Eigen::ArrayXXd>& profile, std::string_view what, Eigen::Index D,
                Eigen::Index H) {
    if (profile && (profile->rows() != D || profile->cols() != H)) {
        throw ValueError(fmt::format("{} : {} × {} valeurs au lieu de {} × {}", what, profile->rows(), profile->cols(),
                                     D, H));
    }
}

// W must hold at least as many entries as x, whose size sets the loop. With hourly steps, a power
// in kW weighted by days per year sums to kWh per year: 10 kW in a step of weight 30 adds 300 kWh.
double weightedSum(std::span<const double> W, std::span<const double> x) {
    double s = 0.0;
    for (std::size_t t = 0; t < x.size(); ++t) s += W[t] * x[t];
    return s;
}

// Inverse of the day-major flattening: with H = 24, hour 5 of day 2 is read from x[53]. x must
// hold D·H values.
Eigen::ArrayXXd byDay(std::span<const double> x, int D, int H) {
    Eigen::ArrayXXd out(D, H);
    for (int d = 0; d < D; ++d) {
        for (int h = 0; h < H; ++h) out(d, h) = x[static_cast<std::size_t>(d * H + h)];
    }
    return out;
}

double sizeOf(const OrderedEntries<core::Value>& sizes, std::string_view key) { return sizes.at(key).asReal(); }

}  // namespace

// The first row sets the width. No rows at all gives a 0 × 0 matrix, which sizing_horizon refuses
// when it is the load.
Eigen::ArrayXXd day_matrix(std::span<const std::vector<double>> rows, std::string_view what) {
    const std::size_t H = rows.empty() ? 0 : rows.front().size();
    Eigen::ArrayXXd out(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(H));
    for (std::size_t d = 0; d < rows.size(); ++d) {
        if (rows[d].size() != H) {
            throw ValueError(fmt::format("{} : le jour {} a {} valeurs au lieu de {}", what, d, rows[d].size(), H));
        }
        for (std::size_t h = 0; h < H; ++h) {
            out(static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(h)) = rows[d][h];
        }
    }
    return out;
}

Eigen::ArrayXXd one_day(std::span<const double> hours) {
    Eigen::ArrayXXd out(1, static_cast<Eigen::Index>(hours.size()));
    for (std::size_t h = 0; h < hours.size(); ++h) out(0, static_cast<Eigen::Index>(h)) = hours[h];
    return out;
}

SizingHorizon sizing_horizon(const SizingProblem& pb) {
    const Eigen::Index D0 = pb.load.rows();
    const Eigen::Index H = pb.load.cols();
    if (D0 == 0 || H == 0) throw ValueError("charge vide : aucun pas de temps");
    if (static_cast<Eigen::Index>(pb.weights.size()) != D0) {
        throw ValueError(fmt::format("weights : {} valeurs pour {} jours", pb.weights.size(), D0));
    }
    checkShape(pb.pv_pu, "pv_pu", D0, H);
    checkShape(pb.wt_pu, "wt_pu", D0, H);
    refuse_setting("sizing", sizing_fault(pb));
    // Refused before the hourly arrays are made: the day count comes from the caller and is otherwise unbounded.
    const Eigen::Index D = D0 + (pb.stress_day ? 1 : 0);
    Model("sizing").reserve_coefficients(sizing_coefficients(pb, D, H));

    SizingHorizon hz;
    hz.load = pb.load;
    hz.w = pb.weights;
    // Zeros give the later sums and the model a full array to read. build_sizing_model tests the
    // problem's own optional, not these zeros, to hold an unimposed size at 0.
    hz.pv_pu = pb.pv_pu ? *pb.pv_pu : Eigen::ArrayXXd::Zero(D0, H);
    hz.wt_pu = pb.wt_pu ? *pb.wt_pu : Eigen::ArrayXXd::Zero(D0, H);
    if (pb.stress_day) {
        const auto [kp, kw, wsWanted] = *pb.stress_day;
        Eigen::Index d0 = 0;
        if ((hz.pv_pu != 0.0).any() || (hz.wt_pu != 0.0).any()) {
            // The per-unit sums are added without regard to installed capacity, which is not
            // decided yet. The strict comparison below keeps the earliest day on a tie.
            const Eigen::ArrayXd resource = hz.pv_pu.rowwise().sum() + hz.wt_pu.rowwise().sum();
            for (Eigen::Index d = 1; d < D0; ++d) {
                if (resource(d) < resource(d0)) d0 = d;
            }
        }
        // The source day keeps at least one day of weight; a source day lighter than that leaves the stress day
        // weightless, never negative.
        const std::size_t s = static_cast<std::size_t>(d0);
        // With 10 days wanted, a source day of weight 30 splits into 20 and 10, one of weight 5
        // into 1 and 4, and one of 0.5 stays whole beside a stress day of 0. The total weight is
        // unchanged.
        const double ws = std::max(0.0, std::min(wsWanted, hz.w[s] - 1.0));
        hz.w[s] -= ws;
        hz.w.push_back(ws);
        const auto appendRow = [&](Eigen::ArrayXXd& days, double factor) {
            Eigen::ArrayXXd grown(D0 + 1, H);
            grown.topRows(D0) = days;
            grown.row(D0) = factor * days.row(d0);
            days = std::move(grown);
        };
        // Demand is repeated unscaled, so the stress day sets an ordinary load against the scaled
        // PV and wind. All three arrays must grow together to keep the same number of rows.
        appendRow(hz.load, 1.0);
        appendRow(hz.pv_pu, kp);
        appendRow(hz.wt_pu, kw);
    }
    hz.D = static_cast<int>(hz.load.rows());
    hz.H = static_cast<int>(H);
    hz.N = hz.D * hz.H;
    hz.W.reserve(static_cast<std::size_t>(hz.N));
    hz.Lf.reserve(static_cast<std::size_t>(hz.N));
    // Each day's weight is repeated for its H steps, so W[t] and Lf[t] line up with entry t of the
    // model's hourly blocks.
    for (int d = 0; d < hz.D; ++d) {
        for (int h = 0; h < hz.H; ++h) {
            hz.W.push_back(hz.w[static_cast<std::size_t>(d)]);
            hz.Lf.push_back(hz.load(d, h));
        }
    }
    return hz;
}

SizingResult solve_sizing(const SizingProblem& pb, double time_limit, double gap) {
    const Costs& c = pb.costs;
    const SizingHorizon hz = sizing_horizon(pb);
    const double r = c.discount;
    const double y = static_cast<double>(c.years);
    const SizingBuild b = build_sizing_model(pb, hz);
    // The options are computed first and may themselves solve a model without new PV, wind or
    // battery, to supply a starting plan. With a 120 s limit that first solve gets 12 s, and this
    // one 108 s if a plan was found.
    const Solution X = b.m.solve(sizing_solve_options(pb, hz, time_limit, gap));
    const std::span<const double> W = hz.W;

    SizingResult res;
    // A solver returns integer decisions as reals within a tolerance, such as 2.9999999, so they
    // are rounded before being reported or multiplied into costs.
    const auto count = [](double v) { return std::nearbyint(v); };
    res.sizes.set("pv_kwc", X["pv"][0]);
    res.sizes.set("wt_n", count(X["wt_n"][0]));
    res.sizes.set("wt_unit_kw", pb.wt_unit_kw);
    res.sizes.set("bat_kwh", X["bat_e"][0]);
    res.sizes.set("bat_kw", X["bat_p"][0]);
    res.sizes.set("dg_n", count(X["dg_n"][0]));
    res.sizes.set("dg_unit_kw", pb.dg_unit_kw);
    const bool connected = X.contains("grid") && count(X["grid"][0]) != 0.0;
    res.sizes.set("grid", connected);

    const double pvKwc = sizeOf(res.sizes, "pv_kwc");
    const double wtN = sizeOf(res.sizes, "wt_n");
    const double batKwh = sizeOf(res.sizes, "bat_kwh");
    const double batKw = sizeOf(res.sizes, "bat_kw");
    const double dgN = sizeOf(res.sizes, "dg_n");
    // Differs from connected: the flow columns exist whenever the grid setting is not "none", even
    // if an optional link was declined, in which case the model holds them at zero.
    const bool withGrid = X.contains("gi");

    const double E_load = b.E_load;
    const double served = E_load - weightedSum(W, X["shed"]);
    const std::span<const double> nOn = X["n_on"];
    double fuel = 0.0;
    for (std::size_t t = 0; t < W.size(); ++t) {
        // Fuel has a part for each running unit and a part for output. With the default
        // coefficients, two 50 kW units giving 60 kW burn 8.145 + 14.76 = 22.905 L in the hour.
        fuel += W[t] * (pb.dg_f0 * pb.dg_unit_kw * nOn[t] + pb.dg_f1 * X["p_dg"][t]);
    }
    const double e_pv = weightedSum(W, X["p_pv"]);
    const double e_wt = weightedSum(W, X["p_wt"]);
    const double e_dg = weightedSum(W, X["p_dg"]);
    const double e_gi = withGrid ? weightedSum(W, X["gi"]) : 0.0;
    const double e_ge = withGrid ? weightedSum(W, X["ge"]) : 0.0;
    // Energy the built capacity could have produced. The model lets output stay below it, and the
    // difference becomes the curtailment indicator.
    const double av_pv = weightedSum(W, b.PVp) * pvKwc;
    const double av_wt = weightedSum(W, b.WTp) * wtN * pb.wt_unit_kw;

    res.breakdown.set("PV", pvKwc * (c.pv_capex * acf(c, c.pv_life) + c.pv_om));
    res.breakdown.set("éolien", wtN * pb.wt_unit_kw * (c.wt_capex * acf(c, c.wt_life) + c.wt_om));
    // Energy capacity and converter are annualised apart because they have different lives; the
    // yearly upkeep applies to the kWh alone.
    res.breakdown.set("batteries", batKwh * (c.bat_e_capex * acf(c, c.bat_life) + c.bat_om) +
                                       batKw * c.bat_p_capex * acf(c, c.conv_life));
    res.breakdown.set("groupes (investissement)", dgN * pb.dg_unit_kw * c.dg_capex * acf(c, c.dg_life_years));
    res.breakdown.set("carburant", fuel * c.fuel_price);
    // The weighted sum of running units gives unit-hours per year, which the rating turns into the
    // kW-hours that the hourly rate is charged on.
    res.breakdown.set("E&M groupes", weightedSum(W, nOn) * pb.dg_unit_kw * c.dg_om_hour);
    res.breakdown.set("énergie non distribuée", weightedSum(W, X["shed"]) * c.voll);
    if (withGrid) {
        const std::vector<double> pi = step_prices(c.grid_import, hz.N);
        const std::vector<double> pe = step_prices(c.grid_export, hz.N);
        double bought = 0.0;
        double sold = 0.0;
        for (std::size_t t = 0; t < W.size(); ++t) {
            bought += W[t] * pi[t] * X["gi"][t];
            sold += W[t] * pe[t] * X["ge"][t];
        }
        // Paid once and not renewed, so it is spread with crf over the whole period, whereas
        // equipment goes through acf with its own life. A declined link costs nothing.
        res.breakdown.set("raccordement", (connected ? 1.0 : 0.0) * c.grid_connection * crf(r, y));
        res.breakdown.set("achats réseau", bought);
        // Negative, so that sales reduce the annual total when the items are summed.
        res.breakdown.set("ventes réseau", -sold);
    }
    double annual = 0.0;
    // Every cost item must be set before this loop: the annual cost, and through it the net
    // present cost and the cost per kWh, count only what the breakdown holds.
    for (const auto& [label, value] : res.breakdown) annual += value;
    res.annual_cost = annual;

    res.kpi.set("énergie demandée (kWh/an)", E_load);
    res.kpi.set("énergie servie (kWh/an)", served);
    res.kpi.set("production PV (kWh/an)", e_pv);
    res.kpi.set("production éolienne (kWh/an)", e_wt);
    res.kpi.set("production groupes (kWh/an)", e_dg);
    res.kpi.set("achats réseau (kWh/an)", e_gi);
    res.kpi.set("ventes réseau (kWh/an)", e_ge);
    res.kpi.set("écrêtement (kWh/an)", av_pv + av_wt - e_pv - e_wt);
    res.kpi.set("carburant (L/an)", fuel);
    res.kpi.set("CO2 (t/an)", fuel * 0.00268 + e_gi * 0.0006);
    // Grid purchases are grouped with genset energy, as in the model's minimum renewable
    // constraint.
    res.kpi.set("part renouvelable (%)", renewable_share_pct(served, e_dg + e_gi, e_pv + e_wt));
    res.kpi.set("énergie non distribuée (%)", E_load != 0.0 ? 100.0 * (1.0 - served / E_load) : 0.0);
    res.kpi.set("écart d'optimalité (%)", 100.0 * X.gap.value_or(0.0));

    // Each table has hz.D rows, the stress day included, so its rows match the weights and the
    // load stored below.
    for (const char* key : {"p_pv", "p_wt", "pc", "pd", "soc", "p_dg", "shed"}) {
        res.series.set(key, byDay(X[key], hz.D, hz.H));
    }
    res.series.set("weights", hz.w);
    if (withGrid) {
        res.series.set("gi", byDay(X["gi"], hz.D, hz.H));
        res.series.set("ge", byDay(X["ge"], hz.D, hz.H));
    }
    res.series.set("load", hz.load);

    // Dividing by the factor that spreads a capital sum over the years turns the yearly cost back
    // into a present value.
    res.npc = annual / crf(r, y);
    res.lcoe = served != 0.0 ? annual / served : std::numeric_limits<double>::infinity();
    return res;
}

std::string SizingResult::summary() const {
    // The link is stored as a truth value and read back as a number, nonzero meaning connected.
    const auto grid = sizes.at("grid").asReal() != 0.0;
    return fmt::format(
        "PV {:.1f} kWc, éolien {:.0f} × {:.0f} kW, batteries {:.0f} kWh / {:.0f} kW, groupes {:.0f} × {:.0f} kW, "
        "réseau {} ; coût annuel {:.2f} MF, VAN des coûts {:.1f} MF, LCOE {:.0f} F/kWh, renouvelable {:.1f} %",
        sizeOf(sizes, "pv_kwc"), sizeOf(sizes, "wt_n"), sizeOf(sizes, "wt_unit_kw"), sizeOf(sizes, "bat_kwh"),
        sizeOf(sizes, "bat_kw"), sizeOf(sizes, "dg_n"), sizeOf(sizes, "dg_unit_kw"), grid ? "oui" : "non",
        annual_cost / 1000000.0, npc / 1000000.0, lcoe, kpi.at("part renouvelable (%)"));
}

}  // namespace tarvolt::der::economics
