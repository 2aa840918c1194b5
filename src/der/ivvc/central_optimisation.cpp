/*
 * Improves a warm state one coordinate at a time. A single lambda solves and prices each
 * candidate, and a second one keeps a candidate only if it beats the best objective so far. The
 * control state is updated right after each acceptance, so the retained load flow and the returned
 * settings stay a matching pair. Passes repeat until one brings no improvement or the configured
 * number is reached.
 */
#include "der/ivvc/central_optimisation.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace tarvolt::der::ivvc {

namespace {

constexpr double IMPROVEMENT = 1e-6;
constexpr double Q_SEARCH_FLOOR = 1e-6;  // kvar: below this an inverter has no range to search
constexpr int GOLDEN_UPDATES = 12;
constexpr int TAP_MOVES[] = {-2, -1, 1, 2};

// Same fallback as the evaluator's run, so the reactive range is computed from the active power
// that is actually solved.
double p_of(const DER& d, const DerPowers& p_der) {
    const auto it = p_der.find(d.name);
    return it != p_der.end() ? it->second : d.p_kw;
}

struct Trial {
    double objective;
    LoadFlowResult result;
};

}  // namespace

StepOutcome optimise_step(Eval& ev, const std::vector<CapBank>& caps, const IVVCParams& p, double scale,
                          const DerPowers& p_der, bool use_q, ControlState held, int prev_tap,
                          const std::vector<int>& prev_steps) {
    const std::vector<DER>& ders = ev.base().ders;
    // Zero during the warm solve, because the penalty is scaled by the cost that solve yields; the
    // lambda captures it by reference and sees the later value.
    double pen = 0.0;
    const auto f = [&](int tp, const std::vector<int>& st, const std::vector<double>& qq) {
        LoadFlowResult r = ev.run(scale, p_der, tp, st, use_q ? &qq : nullptr);
        // Operations are counted from the previous step, not from the current candidate: a
        // previous tap of 2, a trial tap of 4 and one bank moved from 1 to 0 make 3. Returning to
        // the previous setting therefore lowers the objective.
        long nops = std::labs(static_cast<long>(tp) - prev_tap);
        for (std::size_t i = 0; i < st.size() && i < prev_steps.size(); ++i)
            nops += std::labs(static_cast<long>(st[i]) - prev_steps[i]);
        const double objective = ev.cost(r) + pen * static_cast<double>(nops);
        return Trial{objective, std::move(r)};
    };

    ControlState s = std::move(held);
    if (use_q) {
        for (std::size_t i = 0; i < ders.size() && i < s.q.size(); ++i) {
            // The active power may have risen since the previous step and narrowed the range, so
            // the held value is brought back inside it before the first solve.
            const double qm = qmax(ders[i], p_of(ders[i], p_der));
            s.q[i] = std::clamp(s.q[i], -qm, qm);
        }
    }
    Trial warm = f(s.tap, s.steps, s.q);
    LoadFlowResult retained = std::move(warm.result);
    const double warm_cost = ev.cost(retained);
    // A warm cost of 50 kW and a penalty of 0.002 charge 0.1 kW per operation. The magnitude is
    // taken because the source power is negative when the feeder exports.
    pen = p.op_penalty * std::abs(warm_cost);
    double best = warm_cost;

    const auto accept = [&](Trial& t) {
        // Written as a negation so that a NaN objective is refused. The margin stops numerically
        // equal candidates from causing switching and further passes.
        if (!(t.objective < best - IMPROVEMENT)) return false;
        best = t.objective;
        retained = std::move(t.result);
        return true;
    };

    for (int pass = 0; pass < p.passes; ++pass) {
        bool improved = false;

        // Moves are measured from the tap at the start of the stage: from 3 the candidates are 1,
        // 2, 4 and 5, even if 1 is accepted on the way.
        const int tap_at_stage = s.tap;
        for (const int move : TAP_MOVES) {
            const int candidate = tap_at_stage + move;
            if (candidate < p.tap_min || candidate > p.tap_max) continue;
            Trial t = f(candidate, s.steps, s.q);
            if (accept(t)) {
                s.tap = candidate;
                improved = true;
            }
        }

        for (std::size_t i = 0; i < caps.size() && i < s.steps.size(); ++i) {
            // Counted in 64 bits so that a bank of INT_MAX steps ends its loop instead of overflowing.
            for (std::int64_t k = 0; k <= caps[i].n_steps; ++k) {
                // The current position moves with each acceptance, so the comparison uses the live
                // state; that position is already priced in the best objective.
                if (k == s.steps[i]) continue;
                std::vector<int> st = s.steps;
                st[i] = static_cast<int>(k);
                Trial t = [&] {
                    try {
                        return f(s.tap, st, s.q);
                    } catch (const core::LoadFlowError& e) {
                        // The position is the descent's own trial, which no setting of the request names: the
                        // failure says which bank it moved and where, and ends the study as every failure does.
                        throw core::LoadFlowError(fmt::format("gradin {} essayé au cran {} sur {} : {}", caps[i].name,
                                                              k, caps[i].n_steps, e.what()));
                    }
                }();
                if (accept(t)) {
                    s.steps = std::move(st);
                    improved = true;
                }
            }
        }

        if (use_q) {
            for (std::size_t i = 0; i < ders.size() && i < s.q.size(); ++i) {
                const double qm = qmax(ders[i], p_of(ders[i], p_der));
                if (qm <= Q_SEARCH_FLOOR) continue;
                const auto fq = [&](double x) {
                    std::vector<double> qq = s.q;
                    qq[i] = x;
                    return f(s.tap, s.steps, qq);
                };
                // With this ratio one interior point of the old bracket is an interior point of
                // the new one, so each update costs a single load flow. An inverter takes 2 + 12 +
                // 1 = 15 load flows per pass.
                const double g = (std::sqrt(5.0) - 1.0) / 2.0;
                double lo = -qm, hi = qm;
                double a = hi - g * (hi - lo);
                double b = lo + g * (hi - lo);
                double fa = fq(a).objective;
                double fb = fq(b).objective;
                for (int it = 0; it < GOLDEN_UPDATES; ++it) {
                    // A lower value at a puts the minimum below b, if the objective has a single
                    // valley over the range; a then serves as the new b.
                    if (fa < fb) {
                        hi = b;
                        b = a;
                        fb = fa;
                        a = hi - g * (hi - lo);
                        fa = fq(a).objective;
                    } else {
                        lo = a;
                        a = b;
                        fa = fb;
                        b = lo + g * (hi - lo);
                        fb = fq(b).objective;
                    }
                }
                // Twelve updates shrink the bracket about 322 times: a range of -100 to 100 kvar
                // ends about 0.62 kvar wide. The midpoint is solved anew, so that acceptance rests
                // on its own load flow.
                const double x = (lo + hi) / 2.0;
                Trial t = fq(x);
                if (accept(t)) {
                    s.q[i] = x;
                    improved = true;
                }
            }
        }
        if (!improved) break;
    }
    return StepOutcome{std::move(s), std::move(retained)};
}

}  // namespace tarvolt::der::ivvc
