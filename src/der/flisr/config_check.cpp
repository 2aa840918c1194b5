/*
 * Judges a switching configuration by building a throwaway feeder from the nodes it energises and
 * solving it. The steps run from cheap to costly: the edge count refuses a loop before the solver
 * is called, then come a failed or non-converged load flow, and last the voltage and loading
 * extremes against the limits. Each refusal leaves through its own return value with a message,
 * and the grid itself is not modified.
 */
#include "der/flisr/config_check.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "der/loadflow3ph.hpp"

namespace tarvolt::der::flisr {

namespace {

// Slack for rounding: with vmin at 0.92, a computed 0.9199999995 pu still passes.
constexpr double LIMIT_TOLERANCE = 1e-9;

}  // namespace

Check check_config(const DistGrid& g, const ClosedSet& closed, const CheckLimits& limits, const NodeMarks* der_nodes,
                   double load_scale) {
    NodeMarks en;
    g.energized(closed, en);

    Feeder fd{.source = std::string(SRC), .f = g.f};
    fd.v_source_pu = g.v_source_pu;
    for (std::size_t i = 0; i < g.nodes.size(); ++i)
        if (en.has(static_cast<int>(i))) fd.add_bus(g.nodes[i], g.kv);
    std::size_t n_lines = 0;
    for (std::size_t k = 0; k < g.edges.size(); ++k) {
        const int kk = static_cast<int>(k);
        if (!en.has(g.edge_a(kk)) || !en.has(g.edge_b(kk)) || !g.passable(kk, closed)) continue;
        const GEdge& e = g.edges[k];
        // An edge of zero impedance gets the small resistance Z_SWITCH, so that no branch enters
        // the solver with z = 0.
        const std::complex<double> z = std::abs(e.z) > 0.0 ? e.z : std::complex<double>(Z_SWITCH, 0.0);
        fd.add_line(Line::balanced(e.a, e.b, z.real(), z.imag(), e.name.empty() ? e.a + "-" + e.b : e.name,
                                   e.ampacity));
        ++n_lines;
    }
    // Every energised bus is reached through a taken edge, so a surplus edge is a closed loop.
    if (n_lines != fd.buses.size() - 1)
        return Check{.ok = false, .msg = "boucle fermée (réseau maillé) : configuration refusée", .meshed = true};

    for (const GLoad& l : g.loads)
        if (en.has(g.node_index(l.node))) fd.add_load(Load::balanced(l.node, l.p_kw, l.q_kvar, l.name));
    for (const auto& [node, s] : g.shunts)
        if (en.has(g.node_index(node)))
            fd.add_load(Load::balanced(node, s.real(), s.imag(), "shunt " + node, {1.0, 0.0, 0.0}));
    for (const DER& d : g.ders) {
        // A DER on a bus the grid does not know is skipped, whereas an unknown load node raises
        // KeyError through node_index.
        const auto bus = g.find_node(d.bus);
        if (!bus || !en.has(*bus)) continue;
        if (der_nodes != nullptr && !der_nodes->has(*bus)) continue;
        fd.add_der(d);  // a copy: naming an unnamed DER never reaches the grid's record
    }
    // With the source alone energised there is nothing to solve, so the answer is a pass at 1.0 pu
    // without a load-flow result.
    if (fd.buses.size() <= 1) return Check{.ok = true, .v_min = 1.0, .v_max = 1.0, .loading = 0.0};

    LoadFlowResult r;
    try {
        r = solve(fd, SolveOptions{.load_scale = load_scale});
    } catch (const core::LoadFlowError& e) {
        return Check{.ok = false, .msg = e.what()};
    }
    if (!r.converged) return Check{.ok = false, .msg = "load flow non convergé"};

    double v_min = std::numeric_limits<double>::quiet_NaN();
    double v_max = std::numeric_limits<double>::quiet_NaN();
    for (Eigen::Index i = 0; i < r.v_pu.rows(); ++i) {
        if (r.bus_names[i] == SRC) continue;
        for (int ph = 0; ph < 3; ++ph) {
            const double v = r.v_pu(i, ph);
            // A NaN voltage marks a phase the bus does not have; it must not reach the extremes.
            if (std::isnan(v)) continue;
            // The isnan test lets the first real value replace the NaN start, which no comparison
            // could do.
            if (std::isnan(v_min) || v < v_min) v_min = v;
            if (std::isnan(v_max) || v > v_max) v_max = v;
        }
    }
    double loading = 0.0;
    bool any = false;
    for (Eigen::Index k = 0; k < r.loading_pct.size(); ++k) {
        const double l = r.loading_pct[k];
        if (!std::isfinite(l)) continue;
        // The first finite loading is taken as it is; with none, loading stays at 0.0.
        loading = any ? std::max(loading, l) : l;
        any = true;
    }
    // NaN extremes (no present phase) fail the comparisons, as they would in the judgement below.
    const bool ok = v_min >= limits.vmin - LIMIT_TOLERANCE && v_max <= limits.vmax + LIMIT_TOLERANCE &&
                    loading <= limits.lmax + LIMIT_TOLERANCE;
    std::string msg;
    if (!ok) {
        if (v_min < limits.vmin)
            msg = fmt::format("Vmin = {:.3f} pu", v_min);
        else if (v_max > limits.vmax)
            msg = fmt::format("Vmax = {:.3f} pu", v_max);
        else
            msg = fmt::format("surcharge {:.0f} %", loading);
    }
    // Read the losses before the return statement moves r into the result.
    const double losses_kw = r.losses().real();
    return Check{.ok = ok, .v_min = v_min, .v_max = v_max, .loading = loading, .losses_kw = losses_kw,
                 .msg = std::move(msg), .result = std::move(r)};
}

}  // namespace tarvolt::der::flisr
