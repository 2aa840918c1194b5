#include "der/economics/sizing_model.hpp"

#include <algorithm>
#include <numeric>

#include "core/errors.hpp"
#include "der/economics/finance.hpp"

namespace tarvolt::der::economics {
namespace {

std::vector<double> flattened(const Eigen::ArrayXXd& days) {
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(days.size()));
    for (Eigen::Index d = 0; d < days.rows(); ++d) {
        for (Eigen::Index h = 0; h < days.cols(); ++h) out.push_back(days(d, h));
    }
    return out;
}

std::vector<double> times(std::span<const double> a, std::span<const double> b, double factor = 1.0) {
    std::vector<double> out(a.size());
    for (std::size_t t = 0; t < a.size(); ++t) out[t] = factor * a[t] * b[t];
    return out;
}

std::vector<double> scaled(std::span<const double> a, double factor) {
    std::vector<double> out(a.size());
    std::transform(a.begin(), a.end(), out.begin(), [&](double x) { return factor * x; });
    return out;
}

// An imposed size is both bounds of its decision.
std::pair<double, double> bounds(const SizingProblem& pb, std::string_view name, double hi) {
    if (const double* v = pb.fixed.find(name)) return {*v, *v};
    return {0.0, hi};
}

Block sizeBlock(Model& m, const SizingProblem& pb, std::string_view name, double hi, bool integer, double cost) {
    const auto [lo, up] = bounds(pb, name, hi);
    return m.var(name, 1, {.lb = lo, .ub = up, .integer = integer, .cost = cost});
}

}  // namespace

double acf(const Costs& c, double life) {
    return annualized_capital(1.0, life, static_cast<double>(c.years), c.discount, c.escalation);
}

std::vector<double> step_prices(std::span<const double> prices, int n) {
    std::vector<double> out(static_cast<std::size_t>(n), 0.0);
    if (prices.empty()) return out;
    for (std::size_t t = 0; t < out.size(); ++t) out[t] = prices[t % prices.size()];
    return out;
}

std::int64_t sizing_coefficients(const SizingProblem& pb, std::int64_t D, std::int64_t H) {
    const std::int64_t N = D * H;
    const bool grid = pb.grid != "none";
    std::int64_t perStep = 16 + 4 + 6 + 6 + 3 + 3 + 1;  // rows 1–8, storage, gensets, balance, battery reserve, LPSP
    if (grid) perStep += 2 + 3 + 3 + 2 + (pb.grid_export_max > 0.0 ? 2 : 0);
    if (pb.reserve_frac != 0.0) perStep += grid ? 4 : 3;
    if (pb.min_renewable > 0.0) perStep += grid ? 3 : 2;
    return perStep * N + (pb.firm_margin ? 2 : 0);
}

SizingBuild build_sizing_model(const SizingProblem& pb, const SizingHorizon& hz) {
    const Costs& c = pb.costs;
    const double r = c.discount;
    const double y = static_cast<double>(c.years);
    const int N = hz.N;
    const int H = hz.H;
    SizingBuild b;
    Model& m = b.m;
    // The count is exact, so the refusal names the size the model would have reached.
    m.reserve_coefficients(sizing_coefficients(pb, hz.D, hz.H));

    b.pv = sizeBlock(m, pb, "pv", pb.pv_pu ? pb.pv_max : 0.0, false, c.pv_capex * acf(c, c.pv_life) + c.pv_om);
    b.wtn = sizeBlock(m, pb, "wt_n", pb.wt_pu ? static_cast<double>(pb.wt_max_units) : 0.0, true,
                      pb.wt_unit_kw * (c.wt_capex * acf(c, c.wt_life) + c.wt_om));
    b.be = sizeBlock(m, pb, "bat_e", pb.bat_e_max, false, c.bat_e_capex * acf(c, c.bat_life) + c.bat_om);
    b.bp = sizeBlock(m, pb, "bat_p", pb.bat_p_max, false, c.bat_p_capex * acf(c, c.conv_life));
    b.dgn = sizeBlock(m, pb, "dg_n", static_cast<double>(pb.dg_max_units), true,
                      pb.dg_unit_kw * c.dg_capex * acf(c, c.dg_life_years));

    const std::vector<double>& W = hz.W;
    const std::vector<double>& Lf = hz.Lf;
    const Block ppv = m.var("p_pv", N);
    const Block pwt = m.var("p_wt", N);
    const Block pc = m.var("pc", N);
    const Block pd = m.var("pd", N, {.cost = scaled(W, pb.bat_deg)});
    const Block soc = m.var("soc", N);
    const Block zb = m.var("zb", N, {.binary = true});
    const Block non = m.var("n_on", N,
                            {.ub = static_cast<double>(pb.dg_max_units),
                             .integer = true,
                             .cost = scaled(W, pb.dg_unit_kw * (c.fuel_price * pb.dg_f0 + c.dg_om_hour))});
    const Block pdg = m.var("p_dg", N, {.cost = scaled(W, c.fuel_price * pb.dg_f1)});
    const Block shed = m.var("shed", N, {.ub = Lf, .cost = scaled(W, c.voll)});

    b.PVp = flattened(hz.pv_pu);
    b.WTp = flattened(hz.wt_pu);
    m.add({{ppv, 1.0}, {b.pv, scaled(b.PVp, -1.0)}}, {.hi = 0.0});
    m.add({{pwt, 1.0}, {b.wtn, scaled(b.WTp, -pb.wt_unit_kw)}}, {.hi = 0.0});
    m.add({{pc, 1.0}, {b.bp, -1.0}}, {.hi = 0.0});
    m.add({{pd, 1.0}, {b.bp, -1.0}}, {.hi = 0.0});
    const double Mb = pb.bat_p_max;
    m.add({{pc, 1.0}, {zb, -Mb}}, {.hi = 0.0});
    m.add({{pd, 1.0}, {zb, Mb}}, {.hi = Mb});
    m.add({{soc, 1.0}, {b.be, -pb.soc_max}}, {.hi = 0.0});
    m.add({{soc, 1.0}, {b.be, -pb.soc_min}}, {.lo = 0.0});

    // Each day is cyclic on its own: its first hour follows its own last hour, so days of different weight never
    // pass energy to one another.
    for (int d = 0; d < hz.D; ++d) {
        const int first = d * H;
        std::vector<int> previous(static_cast<std::size_t>(H));
        previous[0] = soc.column(first + H - 1);
        for (int h = 1; h < H; ++h) previous[static_cast<std::size_t>(h)] = soc.column(first + h - 1);
        m.add({{soc.slice(first, H), 1.0},
               {std::move(previous), -1.0},
               {pc.slice(first, H), -pb.eta_ch},
               {pd.slice(first, H), 1.0 / pb.eta_dis}},
              {.rhs = 0.0});
    }

    m.add({{non, 1.0}, {b.dgn, -1.0}}, {.hi = 0.0});
    m.add({{pdg, 1.0}, {non, -pb.dg_unit_kw}}, {.hi = 0.0});
    m.add({{pdg, 1.0}, {non, -pb.dg_p_min_pu * pb.dg_unit_kw}}, {.lo = 0.0});
    std::vector<Term> balance = {{ppv, 1.0}, {pwt, 1.0}, {pd, 1.0}, {pc, -1.0}, {pdg, 1.0}, {shed, 1.0}};
    std::vector<Term> reserve = {{non, pb.dg_unit_kw}, {pdg, -1.0}};

    std::optional<Block> gi;
    if (pb.grid != "none") {
        b.pi = step_prices(c.grid_import, N);
        b.pe = step_prices(c.grid_export, N);
        const double connection = c.grid_connection * crf(r, y);
        b.g = pb.grid == "optional" ? m.var("grid", 1, {.binary = true, .cost = connection})
                                    : m.var("grid", 1, {.lb = 1.0, .ub = 1.0, .cost = connection});
        gi = m.var("gi", N, {.ub = pb.grid_p_max, .cost = times(W, b.pi)});
        const Block ge = m.var("ge", N, {.ub = pb.grid_export_max, .cost = times(W, b.pe, -1.0)});
        m.add({{*gi, 1.0}, {*b.g, -pb.grid_p_max}}, {.hi = 0.0});
        if (pb.grid_export_max > 0.0) m.add({{ge, 1.0}, {*b.g, -pb.grid_export_max}}, {.hi = 0.0});
        m.add({{ge, 1.0}, {ppv, -1.0}, {pwt, -1.0}}, {.hi = 0.0});
        balance.push_back({*gi, 1.0});
        balance.push_back({ge, -1.0});
        const Block rg = m.var("rg", N);
        m.add({{rg, 1.0}, {*gi, 1.0}, {*b.g, -pb.grid_p_max}}, {.hi = 0.0});
        reserve.push_back({rg, 1.0});
    }
    m.add(balance, {.rhs = Lf});

    const Block rb = m.var("rb", N);
    m.add({{rb, 1.0}, {pd, 1.0}, {b.bp, -1.0}}, {.hi = 0.0});
    m.add({{rb, 1.0}, {soc, -pb.eta_dis}, {b.be, pb.soc_min * pb.eta_dis}}, {.hi = 0.0});
    reserve.push_back({rb, 1.0});
    if (pb.reserve_frac != 0.0) m.add(reserve, {.lo = scaled(Lf, pb.reserve_frac)});
    if (pb.firm_margin) {
        const double peak = Lf.empty() ? 0.0 : *std::max_element(Lf.begin(), Lf.end());
        m.add({{b.dgn, pb.dg_unit_kw}, {b.bp, 1.0}}, {.lo = (1.0 + *pb.firm_margin) * peak});
    }

    for (int t = 0; t < N; ++t) b.E_load += W[static_cast<std::size_t>(t)] * Lf[static_cast<std::size_t>(t)];
    m.add_sum(shed, W, {.hi = pb.max_unserved * b.E_load});
    if (pb.min_renewable > 0.0) {
        std::vector<int> columns;
        std::vector<double> coef;
        columns.reserve(static_cast<std::size_t>(3 * N));
        coef.reserve(static_cast<std::size_t>(3 * N));
        const auto append = [&](Block block, double factor) {
            for (int t = 0; t < N; ++t) {
                columns.push_back(block.column(t));
                coef.push_back(factor * W[static_cast<std::size_t>(t)]);
            }
        };
        append(pdg, 1.0);
        if (gi) append(*gi, 1.0);
        append(shed, 1.0 - pb.min_renewable);
        m.add_sum(std::move(columns), coef, {.hi = (1.0 - pb.min_renewable) * b.E_load});
    }
    return b;
}

SolveOptions sizing_solve_options(const SizingProblem& pb, const SizingHorizon& hz, double time_limit, double gap) {
    SolveOptions options{.time_limit = time_limit, .mip_rel_gap = gap};
    SizingProblem gensets = pb;
    bool freed = false;
    for (const std::string_view size : {"pv", "wt_n", "bat_e", "bat_p"}) {
        if (gensets.fixed.find(size) == nullptr) {
            gensets.fixed.set(size, 0.0);
            freed = true;
        }
    }
    if (!freed) return options;
    // The same builder on the same horizon lays out the same columns in the same order: only bounds differ. A
    // tenth of the time is enough for a plan of gensets alone, and a plan stopped short is still a first plan.
    // The search from it has the other nine tenths, so that the whole sizing keeps within the time it was given.
    const double first_plan_limit = time_limit / 10.0;
    const SizingBuild b = build_sizing_model(gensets, hz);
    try {
        options.start = b.m.solve({.time_limit = first_plan_limit, .mip_rel_gap = gap}).x;
    } catch (const core::InfeasibleError&) {
        // No first plan: the gensets alone cannot serve the load, or the first solve found none within its
        // tenth (the clock, numerical trouble). The search then has the whole time, so after a first solve
        // that the clock stopped the sizing may take a tenth more than it was given.
        return options;
    }
    options.time_limit = time_limit - first_plan_limit;
    // With a plan to improve on, CBC's primal heuristics cost more time than they save on this model: on the
    // demonstration's twelve days its search reaches a plan within 0.5 % of its bound in 18 s without them,
    // against 40 s with them.
    options.heuristics = false;
    return options;
}

}  // namespace tarvolt::der::economics
