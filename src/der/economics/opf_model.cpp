/*
 * Turns a feeder problem into a mixed-integer linear program, solves it once and measures how far
 * the losses in the answer lie from those its flows carry. prepare_opf runs first: it checks the
 * data and fills the OpfContext that the sizing, building and solving steps read. build_opf_model
 * lays out columns and rows from that context, and solve_once builds, solves and reads the values
 * back. The caller supplies the squared voltages, flow points and loss prices, so repeated solves
 * can differ in these alone. Inside the model, powers are in MW and Mvar, squared voltages in kV²
 * and squared currents in kA², with impedances in ohms, so r·l is directly in MW.
 */
#include "der/economics/opf_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <numbers>
#include <numeric>
#include <span>
#include <string>

#include "core/checked.hpp"
#include "core/domain.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "der/economics/problem_checks.hpp"

namespace tarvolt::der::economics {
namespace {

using core::ValueError;

// Tables are flat with the T steps of one branch or bus stored together, so entry (j, t) sits at
// j·T + t. With T = 24, row 2 covers entries 48 to 71. The span refers to the table's own storage
// and must not outlive it.
std::span<const double> row(const std::vector<double>& table, int j, int T) {
    return std::span<const double>(table).subspan(static_cast<std::size_t>(j) * static_cast<std::size_t>(T),
                                                  static_cast<std::size_t>(T));
}

// Row j of a flat nb × T (or n × T) block.
Block rowBlock(Block block, int j, int T) { return block.slice(j * T, T); }

// The topology reports an unknown bus with a sentinel, which would become a huge subscript once
// cast to size_t. Throwing here stops it before the load and balance tables are indexed.
int busIndex(const Topology& topo, const std::string& bus) {
    const int k = topo.idx(bus);
    if (k == Topology::none) throw core::KeyError(fmt::format("'{}'", bus));
    return k;
}

// A single value stands for the whole horizon. With T = 24, lengths 1 and 24 pass and 12 is
// refused.
void checkLength(std::size_t size, std::size_t T, std::string_view what) {
    if (size != 1 && size != T) {
        throw ValueError(fmt::format("OPF : {} : {} valeurs au lieu de 1 ou {}", what, size, T));
    }
}

// Evenly spaced angles over one turn from 0, the turn itself excluded.
double turnAngle(int k, int count) { return 2.0 * std::numbers::pi / count * k; }

// MW: the most a step can export while it imports nothing, every renewable at its available power, every genset
// at its rating, every battery discharging at its limit and every load that a negative multiplier (or a negative
// power) turns into generation; the loads that draw and the losses only lower it.
double largestExport(const OpfContext& ctx) {
    const OPFProblem& pb = *ctx.pb;
    double step = 0.0;
    for (std::size_t t = 0; t < static_cast<std::size_t>(ctx.T); ++t) {
        double given = 0.0;
        for (const OPFRenewable& r : pb.renewables) given += r.p_avail[t] / 1000.0;
        // pl0 holds the net load of a bus, and the same multiplier applies to its loads, so
        // netting them first loses nothing. A 0.2 MW load under a multiplier of -0.5 gives 0.1 MW;
        // under +0.5 it gives 0.
        for (const double p : ctx.pl0) given += std::max(0.0, -p * ctx.lp[t]);
        step = std::max(step, given);
    }
    for (const OPFGenset& g : pb.gensets) step += g.p_rated / 1000.0;
    for (const OPFStorage& b : pb.storages) step += b.p_max / 1000.0;
    return step;
}

// kVA: the limit on a branch's flow; none where the problem gives none for it. A limit of +inf holds nothing,
// and its rows would hold nothing either.
std::optional<double> branchLimit(const OPFProblem& pb, const std::string& branch) {
    if (!pb.s_line_max) return std::nullopt;
    const auto limit = pb.s_line_max->find(branch);
    if (limit == pb.s_line_max->end() || core::keptInfinity(limit->second, core::Infinity::Plus)) return std::nullopt;
    return limit->second;
}

}  // namespace

// Lists the branches in topology order, leaving out position 0, the root, which has no parent. The
// position of an entry in br is the branch's row in the P, Q and l tables, whereas its i and j are
// the parent and child bus numbers, which index the voltage table.
BranchData branch_data(const Feeder& fd) {
    BranchData data{Topology(fd), {}};
    if (!fd.transformers.empty()) {
        throw ValueError("OPF : réseau sans transformateur (ramener les impédances à une seule tension)");
    }
    // The loop below uses ref.index directly as a position in fd.lines, which relies on the
    // refusal of transformers just above.
    const Topology& topo = data.topo;
    const std::vector<int>& order = topo.order();
    data.br.reserve(order.size() > 0 ? order.size() - 1 : 0);
    for (std::size_t pos = 1; pos < order.size(); ++pos) {
        const int j = order[pos];
        const BranchRef ref = topo.branches()[static_cast<std::size_t>(topo.parent_branch()[static_cast<std::size_t>(j)])];
        const Line& line = fd.lines[ref.index];
        // One impedance represents the three phases: the mean of the diagonal of the line's
        // matrix. Diagonal terms of 0.3, 0.3 and 0.36 ohm give 0.32 ohm.
        const std::complex<double> z = line.z.trace() / 3.0;
        data.br.push_back(BranchEntry{topo.parent()[static_cast<std::size_t>(j)], j, z.real(), z.imag(),
                                      line.name.empty() ? line.frm + "-" + line.to : line.name});
    }
    return data;
}

// Replaces the disc p² + q² ≤ s² by a polygon of nseg sides drawn inside it, so a point that meets
// the rows also respects the rating. The corners lie on the circle at multiples of 2π/nseg and
// each side faces halfway between two corners, at distance s·cos(π/nseg). With 12 sides that
// distance is 0.966·s, so an output pointing at the middle of a side stops 3.4 % short of the
// rating. opf_model_size counts twelve rows per step for this.
void capability(Model& m, Block p, Block q, double s, int nseg) {
    const double h = s * std::cos(std::numbers::pi / nseg);
    for (int k = 0; k < nseg; ++k) {
        const double theta = turnAngle(k, nseg) + std::numbers::pi / nseg;
        m.add({Term{p, std::cos(theta)}, Term{q, std::sin(theta)}}, {.hi = h});
    }
}

// Reads a block of columns out of the solution in the order of idx, which keeps the flat
// branch-by-step or bus-by-step layout of the block.
std::vector<double> get(const Solution& sol, const Index& idx) {
    std::vector<double> values(idx.size());
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = sol.x[static_cast<std::size_t>(idx[k])];
    return values;
}

// Checks the data before any model exists, then converts loads to MW and Mvar and spreads the
// prices over the horizon. The context keeps a pointer to pb, so pb must stay alive and in place
// for as long as the context is used.
OpfContext prepare_opf(const OPFProblem& pb, double time_limit, double gap) {
    OpfContext ctx{.pb = &pb, .data = branch_data(pb.feeder)};
    const Topology& topo = ctx.data.topo;
    ctx.n = static_cast<int>(topo.names().size());
    ctx.nb = static_cast<int>(ctx.data.br.size());
    if (pb.load_profile.empty()) throw ValueError("OPF : profil de charge vide");
    // Steps, and the block offsets j·T, are counted in int, so the length is tested before the
    // narrowing cast.
    if (pb.load_profile.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw ValueError(fmt::format("modèle trop grand : {} pas de temps", pb.load_profile.size()));
    }
    ctx.T = static_cast<int>(pb.load_profile.size());
    const auto T = static_cast<std::size_t>(ctx.T);
    checkLength(pb.price_import.size(), T, "price_import");
    checkLength(pb.price_export.size(), T, "price_export");
    for (std::size_t i = 0; i < pb.renewables.size(); ++i) {
        const OPFRenewable& r = pb.renewables[i];
        if (r.p_avail.size() != T) {
            throw ValueError(fmt::format("OPF : p_avail de {} : {} valeurs au lieu de {}",
                                         device_name(r.name, "REN", i), r.p_avail.size(), T));
        }
    }
    refuse_setting("opf", opf_fault(pb));
    refuse_clash("opf", opf_name_clash(pb));
    if (pb.n_angles < 0) throw ValueError(fmt::format("OPF : n_angles négatif ({})", pb.n_angles));
    ctx.price_import = pb.price_import.broadcast(T, "price_import");
    ctx.price_export = pb.price_export.broadcast(T, "price_export");
    ctx.dt = pb.dt_h;
    ctx.kv = pb.feeder.buses.at(pb.feeder.source).kv_ll;
    // Every squared voltage and loss cut is scaled by the source voltage; without one the losses divide by zero.
    if (!(ctx.kv > 0.0) || !std::isfinite(ctx.kv)) {
        throw ValueError(fmt::format("OPF : tension du noeud source {} nulle, négative ou non finie ({} kV)",
                                     pb.feeder.source, core::numberText(ctx.kv)));
    }
    ctx.lp = pb.load_profile;
    ctx.pl0.assign(static_cast<std::size_t>(ctx.n), 0.0);
    ctx.ql0.assign(static_cast<std::size_t>(ctx.n), 0.0);
    for (const Load& load : pb.feeder.loads) {
        // The entries of a load are summed into one complex power, since the model has a single
        // balance per bus. Several loads at one bus add up in the same slot.
        std::complex<double> s = 0.0;
        for (const auto& [key, value] : load.s) s += value;
        s /= 1000.0;
        const auto k = static_cast<std::size_t>(busIndex(topo, load.bus));
        ctx.pl0[k] += s.real();
        ctx.ql0[k] += s.imag();
    }
    double lpMax = ctx.lp.front();
    for (const double v : ctx.lp) lpMax = core::nanMax(lpMax, v);
    const double pTotal = std::accumulate(ctx.pl0.begin(), ctx.pl0.end(), 0.0);
    const double qTotal = std::accumulate(ctx.ql0.begin(), ctx.ql0.end(), 0.0);
    // Estimates the largest flow; it scales the points where the loss cuts touch and bounds the
    // import when export is allowed. Loads totalling 4 + 3j MVA with a peak multiplier of 1.2 give
    // 1.5 · 6 = 9; a 500 kVA renewable and a 1000 kW battery raise it to 10.5. The 0.001 floor
    // keeps the estimate above zero on a feeder without load, where the cuts would otherwise all
    // touch at the origin.
    ctx.smax_est = 1.5 * core::nanMax(std::abs(std::complex<double>(pTotal, qTotal)) * lpMax, 0.001);
    for (const OPFRenewable& r : pb.renewables) ctx.smax_est += r.s_kva / 1000.0;
    for (const OPFStorage& b : pb.storages) ctx.smax_est += b.p_max / 1000.0;
    ctx.time_limit = time_limit;
    ctx.gap = gap;
    return ctx;
}

// Predicts the size of the model without building it. The tally follows build_opf_model block by
// block, so a column, row or term added there has to be counted here too; build_opf_model reserves
// its coefficients from this result.
OpfModelSize opf_model_size(const OpfContext& ctx, std::int64_t n_extra) {
    // Counted in long double, exact for every integer below 2^64, so that an absurd request (a huge horizon times
    // a huge cut count) saturates instead of overflowing.
    using Count = long double;
    const OPFProblem& pb = *ctx.pb;
    const Count T = ctx.T;
    const Count nb = ctx.nb;
    Count columns = (3 * nb + ctx.n) * T + 3 * T;
    Count rows = 0;
    Count coefficients = 0;
    Count integers = 0;
    Count pgen = 0;  // device blocks injecting into a bus balance
    Count qgen = 0;
    for (const OPFRenewable& r : pb.renewables) {
        columns += r.reactive ? 2 * T : T;
        ++pgen;
        if (r.reactive) {
            ++qgen;
            rows += 12 * T;
            coefficients += 24 * T;
        }
    }
    const auto nGen = static_cast<Count>(pb.gensets.size());
    const auto nBat = static_cast<Count>(pb.storages.size());
    columns += 4 * T * nGen + 6 * T * nBat;
    integers += T * (nGen + nBat);
    rows += 5 * T * nGen + (16 * T + 1) * nBat;
    // Genset: four two-term commitment rows give 8T, the first start row 2 and the later ones 3(T
    // - 1), so 11T - 1 in all. Battery: 4T for the direction rows, 4T - 1 for the energy rows, 1
    // for the final level, 3T for the net power and 24T for the polygon, so 35T.
    coefficients += (11 * T - 1) * nGen + 35 * T * nBat;
    pgen += nGen + nBat;
    qgen += nGen + nBat;
    if (pb.p_export_max > 0.0) {
        columns += T;
        integers += T;
        rows += 2 * T;
        coefficients += 4 * T;
    }
    // Loss cuts per branch and step. With 16 angles, 3 magnitudes and 2 refinement points this is
    // 50, so 32 branches over 24 steps take 38,400 rows and 115,200 coefficients.
    const Count cuts = static_cast<Count>(pb.n_angles) * static_cast<Count>(pb.mags.size()) + static_cast<Count>(n_extra);
    Count limited = 0;
    for (const BranchEntry& b : ctx.data.br) limited += branchLimit(pb, b.name) ? 1 : 0;
    rows += (3 + cuts) * T * nb + 4 * T * limited + 3 * T;
    // Per branch: P, ℓ and Q, ℓ in its balances, five in the voltage row, three per cut row; every branch is a
    // child in exactly one balance pair, every device block in one balance; import, export, q_source and v_s0.
    coefficients += (4 + 5 + 3 * cuts) * T * nb + 7 * T * limited + 2 * nb * T + (pgen + qgen) * T + 4 * T;
    // Converting a floating value beyond the int64 range is undefined, so the comparison has to
    // come before the cast.
    const auto saturated = [](Count value) {
        constexpr auto top = std::numeric_limits<std::int64_t>::max();
        return value >= static_cast<Count>(top) ? top : static_cast<std::int64_t>(value);
    };
    return OpfModelSize{saturated(columns), saturated(rows), saturated(coefficients), saturated(integers)};
}

// Adds the device columns first and files their injections by bus in pgen and qgen, because the
// balances written afterwards take them from there. vden holds a squared voltage for each branch
// and step, extra the flow tables at which further loss cuts touch, and loss_price, when not
// empty, one price per step that replaces the problem's loss penalty.
OpfBuild build_opf_model(const OpfContext& ctx, const std::vector<double>& vden, const std::vector<FlowPoint>& extra,
                         std::span<const double> loss_price) {
    const OPFProblem& pb = *ctx.pb;
    const int T = ctx.T;
    const int n = ctx.n;
    const int nb = ctx.nb;
    const double dt = ctx.dt;
    const double kv = ctx.kv;
    const Topology& topo = ctx.data.topo;
    const std::vector<BranchEntry>& br = ctx.data.br;

    OpfBuild b;
    Model& m = b.m;
    m.reserve_coefficients(opf_model_size(ctx, static_cast<std::int64_t>(extra.size())).coefficients);
    b.P = m.var("P", nb * T, {.lb = -INF, .ub = INF});
    b.Q = m.var("Q", nb * T, {.lb = -INF, .ub = INF});
    b.L = m.var("l", nb * T, {.lb = 0.0, .ub = INF});
    // Voltage limits are squared because the v columns hold squared voltages. At 20 kV, limits of
    // 0.95 and 1.05 become 361 and 441 kV². All buses use the source's nominal voltage.
    const double vlo = pb.v_min * kv;
    const double vhi = pb.v_max * kv;
    b.V = m.var("v", n * T, {.lb = vlo * vlo, .ub = vhi * vhi});

    std::vector<std::vector<Block>> pgen(static_cast<std::size_t>(n)), qgen(static_cast<std::size_t>(n));
    auto& out = b.out;

    for (std::size_t i = 0; i < pb.renewables.size(); ++i) {
        const OPFRenewable& r = pb.renewables[i];
        const std::string nm = device_name(r.name, "REN", i);
        const auto k = static_cast<std::size_t>(busIndex(topo, r.bus));
        std::vector<double> av(r.p_avail);
        for (double& v : av) v /= 1000.0;
        // Curtailment is charged as unit · (available - p): the price on p is negative and the
        // constant adds the full available energy back. At 0.05 per kWh and one-hour steps unit is
        // 50, so using 1.5 MW out of 2 MW costs -75 + 100 = 25.
        const double unit = r.curtail_cost * 1000.0 * dt;
        const Block p = m.var("p_" + nm, T, {.lb = 0.0, .ub = av, .cost = -unit});
        m.constant += unit * std::accumulate(av.begin(), av.end(), 0.0);
        pgen[k].push_back(p);
        out.emplace_back("p_" + nm, p);
        if (r.reactive) {
            const double s = r.s_kva / 1000.0;
            const Block q = m.var("q_" + nm, T, {.lb = -s, .ub = s});
            capability(m, p, q, s);
            qgen[k].push_back(q);
            out.emplace_back("q_" + nm, q);
        }
    }

    for (std::size_t i = 0; i < pb.gensets.size(); ++i) {
        const OPFGenset& g = pb.gensets[i];
        const std::string nm = device_name(g.name, "DG", i);
        const auto k = static_cast<std::size_t>(busIndex(topo, g.bus));
        const double pr = g.p_rated / 1000.0;
        const double qm = g.q_max_pu * pr;
        const Block p = m.var("p_" + nm, T, {.lb = 0.0, .ub = pr, .cost = g.fuel_price * g.f1 * 1000.0 * dt});
        const Block q = m.var("q_" + nm, T, {.lb = -qm, .ub = qm});
        const Block u =
            m.var("u_" + nm, T, {.binary = true, .cost = (g.fuel_price * g.f0 * g.p_rated + g.om_per_hour) * dt});
        const Block s = m.var("s_" + nm, T, {.lb = 0.0, .ub = 1.0, .cost = g.start_cost});
        // These four rows tie output to the binary u. With u = 0 both p and q are forced to zero;
        // with u = 1, p lies between its minimum and its rating and q within ±qm.
        m.add({Term{p, 1.0}, Term{u, -pr}}, {.hi = 0.0});
        m.add({Term{p, 1.0}, Term{u, -g.p_min_pu * pr}}, {.lo = 0.0});
        m.add({Term{q, 1.0}, Term{u, -qm}}, {.hi = 0.0});
        m.add({Term{q, 1.0}, Term{u, qm}}, {.lo = 0.0});
        // The unit counts as stopped before the first step.
        m.add({Term{s.slice(0, 1), 1.0}, Term{u.slice(0, 1), -1.0}}, {.lo = 0.0});
        if (T > 1) {
            // s is at least the rise of u, and its cost presses it down onto that bound, so it
            // needs no binary of its own. For u = 1, 1, 0, 1 the bounds are 1, 0, -1 and 1, which
            // makes two starts.
            m.add({Term{s.slice(1), 1.0}, Term{u.slice(1), -1.0}, Term{u.slice(0, T - 1), 1.0}}, {.lo = 0.0});
        }
        pgen[k].push_back(p);
        qgen[k].push_back(q);
        out.emplace_back("p_" + nm, p);
        out.emplace_back("q_" + nm, q);
        out.emplace_back("u_" + nm, u);
    }

    for (std::size_t i = 0; i < pb.storages.size(); ++i) {
        const OPFStorage& st = pb.storages[i];
        const std::string nm = device_name(st.name, "BESS", i);
        const auto k = static_cast<std::size_t>(busIndex(topo, st.bus));
        const double pm = st.p_max / 1000.0;
        const double e = st.e_kwh / 1000.0;
        const Block pc = m.var("pc_" + nm, T, {.lb = 0.0, .ub = pm});
        const Block pd = m.var("pd_" + nm, T, {.lb = 0.0, .ub = pm, .cost = st.deg_cost * 1000.0 * dt});
        const Block z = m.var("z_" + nm, T, {.binary = true});
        const Block soc = m.var("soc_" + nm, T, {.lb = st.soc_min * e, .ub = st.soc_max * e});
        // z = 1 allows charging and z = 0 discharging. Without this exclusion, a solve in which
        // burning energy pays could do both at once and lose the difference to the efficiency.
        m.add({Term{pc, 1.0}, Term{z, -pm}}, {.hi = 0.0});
        m.add({Term{pd, 1.0}, Term{z, pm}}, {.hi = pm});
        // soc is the energy at the end of a step, so the first row starts from soc0 and later rows
        // from the previous step. The efficiency applies in both directions: at 0.95 over one
        // hour, charging at 1 MW stores 0.95 MWh and discharging at 1 MW draws 1.053 MWh.
        m.add({Term{soc.slice(0, 1), 1.0}, Term{pc.slice(0, 1), -st.eta * dt}, Term{pd.slice(0, 1), dt / st.eta}},
              {.rhs = st.soc0 * e});
        if (T > 1) {
            m.add({Term{soc.slice(1), 1.0}, Term{soc.slice(0, T - 1), -1.0}, Term{pc.slice(1), -st.eta * dt},
                   Term{pd.slice(1), dt / st.eta}},
                  {.rhs = 0.0});
        }
        // Requires the battery to finish with at least its initial energy; otherwise emptying it
        // by the last step would count as free supply.
        m.add({Term{soc.slice(T - 1, 1), 1.0}}, {.lo = st.soc0 * e});
        const double sk = st.rating_kva() / 1000.0;
        const Block q = m.var("q_" + nm, T, {.lb = -sk, .ub = sk});
        const Block pnet = m.var("pnet_" + nm, T, {.lb = -pm, .ub = pm});
        // The net injection, positive when discharging, gets its own column so that the capability
        // polygon and the bus balance can each use a single block.
        m.add({Term{pnet, 1.0}, Term{pd, -1.0}, Term{pc, 1.0}}, {.rhs = 0.0});
        capability(m, pnet, q, sk);
        pgen[k].push_back(pnet);
        qgen[k].push_back(q);
        out.emplace_back("pc_" + nm, pc);
        out.emplace_back("pd_" + nm, pd);
        out.emplace_back("soc_" + nm, soc);
        out.emplace_back("q_" + nm, q);
    }

    std::vector<double> importCost(static_cast<std::size_t>(T)), exportCost(static_cast<std::size_t>(T));
    for (std::size_t t = 0; t < importCost.size(); ++t) {
        importCost[t] = ctx.price_import[t] * 1000.0 * dt;
        exportCost[t] = -ctx.price_export[t] * 1000.0 * dt;
    }
    // An export limit beyond a link's default, +inf (none) among them, is held to the most the devices and the loads
    // turned generation can give at once, which no flow passes: the direction rows need a finite one, and one of
    // many orders beyond the flows lets the direction leak within the solver's integrality tolerance.
    const double pxGiven = pb.p_export_max / 1000.0;
    const double pxMax = pb.p_export_max > UNLIMITED_EXCHANGE_KW ? std::min(pxGiven, largestExport(ctx)) : pxGiven;
    const Block imp = m.var("import", T, {.lb = 0.0, .ub = INF, .cost = importCost});
    const Block exp = m.var("export", T, {.lb = 0.0, .ub = pxMax, .cost = exportCost});
    const Block qs = m.var("q_source", T, {.lb = -INF, .ub = INF});
    if (pb.p_export_max > 0.0) {
        // Either the import or the export is zero at each step; the flow estimate bounds the import.
        const Block dir = m.var("dir", T, {.binary = true});
        // dir = 1 permits import and forces export to zero; dir = 0 does the reverse. When the
        // export limit is zero, the export column's own bound already settles the matter and no
        // binary is created.
        m.add({Term{imp, 1.0}, Term{dir, -ctx.smax_est}}, {.hi = 0.0});
        m.add({Term{exp, 1.0}, Term{dir, pxMax}}, {.hi = pxMax});
    }

    std::vector<std::vector<int>> children(static_cast<std::size_t>(n));
    // Branches are grouped by parent bus, so a balance can subtract the flows leaving its bus.
    for (std::size_t j = 0; j < br.size(); ++j) children[static_cast<std::size_t>(br[j].i)].push_back(static_cast<int>(j));
    const int s0 = busIndex(topo, pb.feeder.source);

    std::vector<double> rhs(static_cast<std::size_t>(T));
    const auto loadRhs = [&](const std::vector<double>& base, int bus) {
        for (std::size_t t = 0; t < rhs.size(); ++t) rhs[t] = base[static_cast<std::size_t>(bus)] * ctx.lp[t];
        return rhs;
    };
    // One balance family at a bus: the own terms, minus the children's flows, plus the device injections.
    const auto balance = [&](std::vector<Term> terms, Block flows, const std::vector<Block>& devices, int bus,
                             const std::vector<double>& base) {
        for (const int c : children[static_cast<std::size_t>(bus)]) terms.push_back(Term{rowBlock(flows, c, T), -1.0});
        for (const Block g : devices) terms.push_back(Term{g, 1.0});
        m.add(terms, {.rhs = loadRhs(base, bus)});
    };

    assert(loss_price.empty() || loss_price.size() == static_cast<std::size_t>(T));
    std::vector<double> coefP(static_cast<std::size_t>(T)), coefQ(static_cast<std::size_t>(T)),
        lower(static_cast<std::size_t>(T)), lossCost(static_cast<std::size_t>(T));
    // j numbers the branch and selects rows of P, Q, l and vden; e.i and e.j number buses and
    // select rows of v, pgen and the loads. The two numberings are different and must not be
    // interchanged.
    for (int j = 0; j < nb; ++j) {
        const BranchEntry& e = br[static_cast<std::size_t>(j)];
        const Block Pj = rowBlock(b.P, j, T);
        const Block Qj = rowBlock(b.Q, j, T);
        const Block Lj = rowBlock(b.L, j, T);
        const auto k = static_cast<std::size_t>(e.j);
        // P is the flow entering the branch at its parent end, so r·l is taken off before it
        // reaches the child bus. An arriving flow of 2 MW with 0.05 MW of loss leaves 1.95 MW for
        // the bus's load and its children, plus whatever its devices inject.
        balance({Term{Pj, 1.0}, Term{Lj, -e.r}}, b.P, pgen[k], e.j, ctx.pl0);
        for (std::size_t t = 0; t < lossCost.size(); ++t) {
            // This charge comes on top of the energy that the losses already draw through the
            // balances. It matters because l has no upper bound: where consuming energy pays, the
            // solver gains by raising l above what the flow carries, and a dearer price for that
            // step removes the gain.
            lossCost[t] = (loss_price.empty() ? pb.loss_penalty : loss_price[t]) * 1000.0 * dt * e.r;
        }
        m.add_cost(Lj, lossCost);
        balance({Term{Qj, 1.0}, Term{Lj, -e.x}}, b.Q, qgen[k], e.j, ctx.ql0);
        m.add({Term{rowBlock(b.V, e.j, T), 1.0}, Term{rowBlock(b.V, e.i, T), -1.0}, Term{Pj, 2.0 * e.r},
               Term{Qj, 2.0 * e.x}, Term{Lj, -(e.r * e.r + e.x * e.x)}},
              {.rhs = 0.0});
        // The exact relation l·v = P² + Q² is not linear, so v is replaced by the fixed value in
        // vden. The cuts are thus exact in voltage only where the solution's parent voltage equals
        // that value.
        const Reals den(row(vden, j, T));
        for (int a = 0; a < pb.n_angles; ++a) {
            const double angle = turnAngle(a, pb.n_angles);
            for (const double mg : pb.mags) {
                const double pbar = mg * ctx.smax_est * std::cos(angle);
                const double qbar = mg * ctx.smax_est * std::sin(angle);
                // Tangent plane to P² + Q² at (pbar, qbar). A tangent lies on or below the curve,
                // so the cut never asks for more than (P² + Q²)/den. Touching at (3, 4), it
                // demands 18 + 32 - 25 = 25 at that same flow, the exact value, but 18 - 25 = -7
                // at (3, 0), where it has no effect. Hence the spread of angles and magnitudes.
                m.add({Term{Lj, den}, Term{Pj, -2.0 * pbar}, Term{Qj, -2.0 * qbar}},
                      {.lo = -(pbar * pbar + qbar * qbar)});
            }
        }
        // Same tangent, but with its own contact point at each step, taken from a full
        // branch-by-step flow table. It is exact at those flows, so it tightens the losses where
        // the grid of fixed points is loose.
        for (const FlowPoint& point : extra) {
            const std::span<const double> pp = row(point.p, j, T);
            const std::span<const double> qq = row(point.q, j, T);
            for (std::size_t t = 0; t < coefP.size(); ++t) {
                coefP[t] = -2.0 * pp[t];
                coefQ[t] = -2.0 * qq[t];
                lower[t] = -(pp[t] * pp[t] + qq[t] * qq[t]);
            }
            m.add({Term{Lj, den}, Term{Pj, coefP}, Term{Qj, coefQ}}, {.lo = lower});
        }
        if (const std::optional<double> limit = branchLimit(pb, e.name)) {
            const double sm = *limit / 1000.0;
            const double diag = std::numbers::sqrt2 * sm;
            // The four two-sided rows form an octagon around the circle of radius sm. Its sides
            // touch the circle and its corners reach 1.082·sm, so the linear limit admits slightly
            // more than the circle there. The zero term on P in the second row is part of the
            // seven coefficients counted by opf_model_size.
            m.add({Term{Pj, 1.0}}, {.lo = -sm, .hi = sm});
            m.add({Term{Pj, 0.0}, Term{Qj, 1.0}}, {.lo = -sm, .hi = sm});
            m.add({Term{Pj, 1.0}, Term{Qj, 1.0}}, {.lo = -diag, .hi = diag});
            m.add({Term{Pj, 1.0}, Term{Qj, -1.0}}, {.lo = -diag, .hi = diag});
        }
    }

    // The source has no parent branch, so import minus export takes the place of the arriving
    // flow, and q_source does the same for reactive power.
    balance({Term{imp, 1.0}, Term{exp, -1.0}}, b.P, pgen[static_cast<std::size_t>(s0)], s0, ctx.pl0);
    balance({Term{qs, 1.0}}, b.Q, qgen[static_cast<std::size_t>(s0)], s0, ctx.ql0);
    const double vs = pb.v_source * kv;
    // The source column carries the same v_min to v_max bounds as the other buses, so the value
    // fixed here must lie within them or the model has no solution.
    m.add({Term{rowBlock(b.V, s0, T), 1.0}}, {.rhs = vs * vs});

    out.emplace_back("import", imp);
    out.emplace_back("export", exp);
    out.emplace_back("q_source", qs);
    return b;
}

// Solves one model and compares its losses with its own flows, step by step, in kW. The build is
// moved into the result along with the solution, so the caller can still look up device columns by
// name.
OpfIteration solve_once(const OpfContext& ctx, const std::vector<double>& vden, const std::vector<FlowPoint>& extra,
                        std::span<const double> loss_price) {
    OpfBuild build = build_opf_model(ctx, vden, extra, loss_price);
    // CBC's primal heuristics take most of the time on these models (tens of thousands of cut rows, a few dozen
    // binaries) and find nothing that branching does not find sooner: the 24-step ieee33 day with a genset and a
    // battery solves in 7.5 s without them against 19 s with them, to the same optima.
    Solution sol = build.m.solve({.time_limit = ctx.time_limit, .mip_rel_gap = ctx.gap, .heuristics = false});
    const auto T = static_cast<std::size_t>(ctx.T);
    OpfIteration it{.sol = std::move(sol), .build = std::move(build)};
    it.xP = get(it.sol, it.build.P);
    it.xQ = get(it.sol, it.build.Q);
    it.xL = get(it.sol, it.build.L);
    it.xV = get(it.sol, it.build.V);
    const std::vector<BranchEntry>& br = ctx.data.br;
    it.rs.reserve(br.size());
    for (const BranchEntry& e : br) it.rs.push_back(e.r);
    it.loss_lin.assign(T, 0.0);
    it.exact.assign(T, 0.0);
    it.phantom.assign(T, 0.0);
    it.collapsed.assign(T, -1);
    for (std::size_t j = 0; j < br.size(); ++j) {
        const std::size_t from = static_cast<std::size_t>(br[j].i) * T;
        const std::size_t to = static_cast<std::size_t>(br[j].j) * T;
        const double z2 = br[j].r * br[j].r + br[j].x * br[j].x;
        for (std::size_t t = 0; t < T; ++t) {
            const std::size_t c = j * T + t;
            const double s2 = it.xP[c] * it.xP[c] + it.xQ[c] * it.xQ[c];
            // Uses the voltage solved at the parent end, the end where P and Q are measured,
            // instead of the fixed vden of the cuts.
            const double exact = it.rs[j] * s2 / it.xV[from + t];
            it.loss_lin[t] += it.rs[j] * it.xL[c];
            it.exact[t] += exact;
            // Counts the part of l that the flow does not explain, judged with the same vden as
            // the cuts so that a voltage mismatch is not mistaken for it. With r = 0.5, P² + Q² =
            // 4 and vden = 400, the flow carries 0.01 kA²; an l of 0.03 leaves 0.5 · 0.02 = 0.01
            // MW, or 10 kW. Clamping at zero stops a branch whose cuts fall short from hiding the
            // excess of another.
            it.phantom[t] += it.rs[j] * std::max(0.0, it.xL[c] - s2 / vden[c]);
            // Records the first branch in the list whose squared voltage drop z²·l exceeds the
            // squared voltage left at its child bus, or whose exact loss is not finite, as with a
            // parent voltage of zero. The value -1 means none was found at that step.
            if (it.collapsed[t] < 0 && (it.xV[to + t] < z2 * it.xL[c] || !std::isfinite(exact))) {
                it.collapsed[t] = static_cast<int>(j);
            }
        }
    }
    for (std::size_t t = 0; t < T; ++t) {
        it.loss_lin[t] *= 1000.0;
        it.exact[t] *= 1000.0;
        it.phantom[t] *= 1000.0;
    }
    return it;
}

}  // namespace tarvolt::der::economics
