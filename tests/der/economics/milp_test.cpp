/*
 * Checks the builder of mixed-integer programs and its solve through CBC. Variables are added as
 * named blocks of consecutive columns, rows are added as sums of terms over those blocks and
 * stored as triplets, and solve turns the whole into a Solution read by block name. The first
 * tests look at the stored columns and rows without solving; the later ones solve programs small
 * enough to work out by hand. Malformed blocks and rows are refused when added, whereas bad
 * numbers and unknown columns are refused when solve starts. Limits on size and time are covered
 * as well.
 */
#include "der/economics/milp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/deadline.hpp"
#include "core/errors.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::der::economics {
namespace {

// Solutions come back within CBC's primal and integer tolerances (~1e-7, 1e-6), not exactly.
constexpr double SOLVER_TOL = 1e-6;

using tarvolt::testing::expectError;

TEST(Model, BlocksTakeConsecutiveColumnsWithBroadcastBounds) {
    Model m;
    m.var("a", 4);
    // Block a holds columns 0..3, so p starts at 4. A vector bound gives one value per column, and
    // a single number is repeated over the block.
    const Block p = m.var("p", 3, {.lb = std::vector<double>{0, 1, 2}, .ub = 5.0});
    EXPECT_EQ(p.first, 4);
    EXPECT_EQ(p.size, 3);
    const std::vector<double> lb(m.lb().begin() + 4, m.lb().end());
    const std::vector<double> ub(m.ub().begin() + 4, m.ub().end());
    EXPECT_EQ(lb, (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(ub, (std::vector<double>{5, 5, 5}));
    // Without options a column ranges from 0 to infinity and is continuous.
    EXPECT_TRUE(std::isinf(m.ub()[0]));
    EXPECT_EQ(m.lb()[0], 0.0);

    const Block u = m.var("u", 4, {.binary = true});
    // Binary narrows the bounds to [0, 1] but keeps tighter ones given by the caller, so a lower
    // bound of 1 or an upper bound of 0 fixes the variable.
    const Block one = m.var("one", 2, {.lb = 1.0, .binary = true});
    const Block zero = m.var("zero", 1, {.ub = 0.0, .binary = true});
    for (int k = 0; k < u.size; ++k) {
        EXPECT_EQ(m.integ()[static_cast<std::size_t>(u.column(k))], 1);
        EXPECT_EQ(m.lb()[static_cast<std::size_t>(u.column(k))], 0.0);
        EXPECT_EQ(m.ub()[static_cast<std::size_t>(u.column(k))], 1.0);
    }
    EXPECT_EQ(m.lb()[static_cast<std::size_t>(one.first)], 1.0);
    EXPECT_EQ(m.ub()[static_cast<std::size_t>(one.first)], 1.0);
    EXPECT_EQ(m.ub()[static_cast<std::size_t>(zero.first)], 0.0);
    EXPECT_EQ(m.integ()[0], 0);
}

TEST(Model, RefusedBlocksLeaveTheModelAsItWas) {
    Model m;
    m.var("u", 2);
    expectError<core::ValueError>([&] { m.var("u", 3); }, "variable u déjà définie");
    EXPECT_THROW(m.var("w", 3, {.lb = std::vector<double>{1, 2}}), core::ValueError);
    // The name and the bound lengths must be checked before anything is appended; otherwise a
    // refused block would leave columns that no name reaches and shift the blocks added after it.
    EXPECT_EQ(m.n_cols(), 2);
    EXPECT_EQ(m.vars().size(), 1U);
}

TEST(Model, VectorRowsRepeatSingleColumnsAndBroadcastBounds) {
    constexpr int T = 4;
    Model m;
    const Block p = m.var("p", T, {.ub = 10.0});
    const Block u = m.var("u", T, {.binary = true});
    const Block q = m.var("q");
    // One call adds a row per column of the blocks, here p_t − 10 u_t ≤ 0 for four t, and returns
    // the rows as a block.
    const Block first = m.add({{p, 1.0}, {u, -10.0}}, {.hi = 0.0});
    EXPECT_EQ(first.first, 0);
    EXPECT_EQ(first.size, T);
    const Block second = m.add({{p, 1.0}, {q, -1.0}}, {.lo = std::vector<double>{1, 2, 3, 4}});
    EXPECT_EQ(second.first, T);
    // Row T + r names p_r and the one column q.
    for (int r = 0; r < T; ++r) {
        // Triplets are stored term by term: the first call fills 0..7, the second puts p at 8..11
        // and the repeated q at 12..15, so k = 12 + r.
        const auto k = static_cast<std::size_t>(2 * T + T + r);  // triplets of the second call's q term
        EXPECT_EQ(m.triplet_rows()[k], T + r);
        EXPECT_EQ(m.triplet_cols()[k], q.first);
        EXPECT_EQ(m.triplet_vals()[k], -1.0);
        EXPECT_EQ(m.row_lo()[static_cast<std::size_t>(T + r)], r + 1.0);
    }
    // A right-hand side makes an equality and wins over lo and hi: both row bounds become 2.
    const Block eq = m.add({{p, 1.0}}, {.lo = 0.0, .hi = 5.0, .rhs = 2.0});
    EXPECT_EQ(m.row_lo()[static_cast<std::size_t>(eq.first)], 2.0);
    EXPECT_EQ(m.row_hi()[static_cast<std::size_t>(eq.first)], 2.0);
    // add_sum folds the whole block into one row and returns its index, 12 after three calls of
    // four rows.
    EXPECT_EQ(m.add_sum(p, 1.0, {.hi = 10.0}), 3 * T);
    EXPECT_EQ(m.nrows(), 3 * T + 1);

    expectError<core::ValueError>(
        [&] {
            // A single column is repeated to the common length, but 3 against 2 has no common
            // length.
            m.add({{p.slice(0, 3), 1.0}, {p.slice(0, 2), 1.0}});
        },
        "termes de longueurs différentes");
    EXPECT_THROW(m.add(std::span<const Term>{}), core::ValueError);
    EXPECT_THROW(m.add({{p, std::vector<double>{1, 2}}}), core::ValueError);
    EXPECT_THROW(m.add({{p, 1.0}}, {.hi = std::vector<double>{1, 2, 3}}), core::ValueError);
    // The refused calls added no row: the count is still the 13 reached before them.
    EXPECT_EQ(m.nrows(), 3 * T + 1);
}

TEST(Model, SmallMixedProgramHasItsHandOptimum) {
    // min −x − 2y, x + y ≤ 1.5, x ∈ [0, 1], y binary: y = 1 takes the larger price, x fills the rest.
    Model m;
    const Block x = m.var("x", 1, {.ub = 1.0, .cost = -1.0});
    const Block y = m.var("y", 1, {.binary = true, .cost = -2.0});
    m.add({{x, 1.0}, {y, 1.0}}, {.hi = 1.5});
    const Solution s = m.solve();
    EXPECT_EQ(s.status, "optimal");
    // Taking x = 1 first would leave 0.5, too little for a binary y, and give −1; y = 1 with x =
    // 0.5 gives −2.5.
    EXPECT_NEAR(s["x"][0], 0.5, SOLVER_TOL);
    EXPECT_NEAR(s["y"][0], 1.0, SOLVER_TOL);
    EXPECT_NEAR(s.objective, -2.5, SOLVER_TOL);
    // A proven optimum reports a gap of exactly zero, not an empty one.
    EXPECT_EQ(s.gap, 0.0);
    EXPECT_EQ(s.n_vars, 2);
    EXPECT_EQ(s.n_cons, 1);
    EXPECT_EQ(s.n_int, 1);
    ASSERT_EQ(s["y"].size(), 1U);
}

TEST(Model, FailuresCarryTheModelNameAndAFixedText) {
    struct Case {
        const char* label;
        bool integer;
        bool unbounded;
        const char* text;
    };
    for (const Case& c : {Case{"MIP infeasible", true, false, "model : pas de solution (infaisable)"},
                          Case{"LP infeasible", false, false, "model : pas de solution (infaisable)"},
                          Case{"LP unbounded", false, true, "model : pas de solution (non borné)"},
                          Case{"MIP unbounded", true, true, "model : pas de solution (non borné)"}}) {
        SCOPED_TRACE(c.label);
        Model m;
        if (c.unbounded) {
            // The default upper bound is infinite and the cost negative, so growing x lowers the
            // objective without end.
            m.var("x", 1, {.cost = -1.0});
            if (c.integer) m.var("y", 1, {.binary = true, .cost = -1.0});
        } else {
            const Block x = m.var("x", 1, {.ub = 1.0, .cost = -1.0});
            // The upper bound of 1 is given even without the binary flag, so the LP and MIP cases
            // differ by integrality alone.
            const Block y = m.var("y", 1, {.ub = 1.0, .binary = c.integer, .cost = -2.0});
            // Two variables capped at 1 reach at most 2, so a sum of at least 3 cannot be met.
            m.add({{x, 1.0}, {y, 1.0}}, {.lo = 3.0});
        }
        expectError<core::InfeasibleError>([&] { (void)m.solve(); }, c.text);
    }
}

TEST(Model, DuplicateEntriesAddUpAndTheConstantJoinsTheObjective) {
    Model m;
    const Block x = m.var("x", 1, {.ub = 10.0, .cost = 1.0});
    // add_cost adds to the cost given with the block instead of replacing it.
    m.add_cost(x, 2.0);  // cost 3 per unit
    // x + x ≥ 4 is 2x ≥ 4: the repeated column is summed, so x = 2.
    m.add({{x, 1.0}, {x, 1.0}}, {.lo = 4.0});
    m.constant = 100.0;
    const Solution s = m.solve();
    EXPECT_NEAR(s["x"][0], 2.0, SOLVER_TOL);
    // Three per unit times 2 makes 6, and the constant brings it to 106.
    EXPECT_NEAR(s.objective, 106.0, SOLVER_TOL);
}

TEST(Model, ColumnsWithoutRowsSolveOnTheirBounds) {
    Model m;
    // With no rows each column goes to the bound its cost favours: positive costs pull a to its
    // lower bounds 1 and −3, and the negative cost pushes b to 4.
    m.var("a", 2, {.lb = std::vector<double>{1, -3}, .ub = 5.0, .cost = std::vector<double>{1, 2}});
    // Integer, unlike binary, keeps the upper bound of 4.
    m.var("b", 1, {.ub = 4.0, .integer = true, .cost = -1.0});
    const Solution s = m.solve();
    EXPECT_NEAR(s["a"][0], 1.0, SOLVER_TOL);
    EXPECT_NEAR(s["a"][1], -3.0, SOLVER_TOL);
    EXPECT_NEAR(s["b"][0], 4.0, SOLVER_TOL);
    EXPECT_NEAR(s.objective, 1.0 - 6.0 - 4.0, SOLVER_TOL);
}

TEST(Model, InputsCbcCannotReadAreRefusedBeforeTheSolve) {
    {
        Model m("vide");
        expectError<core::ValueError>([&] { (void)m.solve(); }, "modèle vide : aucune variable");
    }
    {
        Model m;
        // Infinity is a valid bound but not a valid cost. The message names the column by its
        // index in the model, not in its block.
        m.var("x", 2, {.cost = std::vector<double>{1.0, INF}});
        expectError<core::ValueError>([&] { (void)m.solve(); }, "modèle model : coût non fini (inf) sur la colonne 1");
    }
    {
        Model m;
        m.var("x", 1, {.ub = std::nan("")});
        expectError<core::ValueError>([&] { (void)m.solve(); }, "modèle model : borne NaN sur la colonne 0");
    }
    {
        Model m;
        const Block x = m.var("x", 1);
        // add accepts the NaN; the check belongs to solve, which names the row and the column.
        m.add({{x, std::nan("")}}, {.hi = 1.0});
        expectError<core::ValueError>([&] { (void)m.solve(); },
                                      "modèle model : coefficient non fini (nan) en ligne 0, colonne 0");
    }
    {
        Model m;
        const Block x = m.var("x", 1);
        m.add({{x, 1.0}}, {.hi = std::nan("")});
        expectError<core::ValueError>([&] { (void)m.solve(); }, "modèle model : borne NaN sur la ligne 0");
    }
    // CLP aborts the whole process on these instead of answering.
    {
        Model m;
        const Block x = m.var("x", 1);
        // The equality sets both row bounds to infinity, which no finite activity can meet.
        m.add({{x, 1.0}}, {.rhs = INF});
        expectError<core::ValueError>([&] { (void)m.solve(); },
                                      "modèle model : bornes impossibles sur la ligne 0 ([inf, inf])");
    }
    {
        Model m;
        // A lower bound of 1e30 is finite, yet it is refused like an infinite one.
        m.var("x", 2, {.lb = std::vector<double>{0.0, 1e30}});
        expectError<core::ValueError>([&] { (void)m.solve(); },
                                      "modèle model : bornes impossibles sur la colonne 1 ([1e+30, inf])");
    }
    {
        Model m;
        const Block x = m.var("x", 1);
        // The number is finite, so the test for infinities and NaN lets it through and a separate
        // size limit has to stop it.
        m.add({{x, 1e300}}, {.hi = 1.0});
        expectError<core::ValueError>([&] { (void)m.solve(); },
                                      "modèle model : coefficient démesuré (1e+300) en ligne 0, colonne 0");
    }
    {
        Model m;
        m.var("x", 1, {.cost = 1.0});
        // A term can name a bare column index, and its range is only checked at solve, when the
        // number of columns is final.
        m.add({{Index(5), 1.0}}, {.hi = 1.0});
        expectError<core::ValueError>([&] { (void)m.solve(); }, "modèle model : colonne 5 inexistante (1 colonnes)");
    }
}

TEST(Model, CoefficientCapRefusesBeforeAppending) {
    Model m("dispatch");
    const Block x = m.var("x", 1);
    expectError<core::ValueError>([&] { m.reserve_coefficients(MAX_COEFFICIENTS + 1); },
                                  "modèle trop grand : 20000001 coefficients");
    m.add({{x, 1.0}}, {.hi = 1.0});
    // The cap counts coefficients already stored: one present plus MAX_COEFFICIENTS asked for is
    // again one too many, so the text repeats the same figure.
    expectError<core::ValueError>([&] { m.reserve_coefficients(MAX_COEFFICIENTS); },
                                  "modèle trop grand : 20000001 coefficients");
    EXPECT_EQ(m.n_coefficients(), 1);
}

// A knapsack whose branch and bound cannot finish in a fraction of a second: the clock stops it with an incumbent.
TEST(Model, TimeLimitReturnsTheIncumbentWithItsStatus) {
    constexpr int n = 60;
    Model m;
    std::vector<double> weight(n), price(n);
    for (int k = 0; k < n; ++k) {
        weight[static_cast<std::size_t>(k)] = 1000.0 + (k * 7919) % 997;
        // Each price is the weight plus 0 to 12, so items are worth nearly the same per unit of
        // weight and bounds prune few branches.
        price[static_cast<std::size_t>(k)] = -(weight[static_cast<std::size_t>(k)] + (k * 104729) % 13);
    }
    const Block x = m.var("x", n, {.binary = true, .cost = price});
    for (int r = 0; r < 30; ++r) {
        std::vector<double> w(n);
        for (int k = 0; k < n; ++k) w[static_cast<std::size_t>(k)] = 1000.0 + ((k + 3) * (r + 11) * 7907) % 991;
        // Weights are whole numbers and the caps end in .5, so no plan of zeros and ones fills a
        // row exactly. Taking nothing meets every row, so a feasible plan exists from the start.
        m.add_sum(x, w, {.hi = 30000.5 + r});
    }
    // The solve's own limit, or the calculation's deadline: 2.2 s less the 2 s kept for the answer leaves the
    // same 0.2 s to a solve whose own limit is 120 s.
    struct Case {
        double own_limit;
        std::optional<double> deadline;
    };
    for (const Case& c : {Case{0.2, std::nullopt}, Case{120.0, 2.2}}) {
        SCOPED_TRACE(c.own_limit);
        std::optional<core::CalculationDeadline> deadline;
        // The deadline is not passed to solve, so it has to exist while solve runs. Declaring the
        // optional outside the if keeps it alive until the end of the pass.
        if (c.deadline) deadline.emplace(*c.deadline);
        // A gap of zero keeps the search from stopping early at a plan that is merely close, which
        // leaves the clock to end it.
        const Solution s = m.solve({.time_limit = c.own_limit, .mip_rel_gap = 0.0});
        EXPECT_EQ(s.status, "arrêt sur limite de temps (solution réalisable)");
        ASSERT_TRUE(s.gap.has_value());
        // The positive gap shows that the plan returned was not proven optimal.
        EXPECT_GT(*s.gap, 0.0);
    }
}

TEST(Model, SolveOptionsAreChecked) {
    Model m;
    m.var("x", 1, {.ub = 1.0});
    EXPECT_THROW((void)m.solve({.time_limit = 0.0}), core::ValueError);
    EXPECT_THROW((void)m.solve({.time_limit = std::nan("")}), core::ValueError);
    EXPECT_THROW((void)m.solve({.mip_rel_gap = -1.0}), core::ValueError);
    // Infinity means no limit and is accepted, unlike zero and NaN. The refused calls before it
    // have left the model fit to solve.
    EXPECT_EQ(m.solve({.time_limit = INF}).status, "optimal");
    // A starting plan needs one value per column of the whole model, so two values for one column
    // are refused.
    expectError<core::ValueError>([&] { (void)m.solve({.start = {0.0, 1.0}}); },
                                  "modèle model : point de départ de 2 valeurs pour 1 colonnes");
}

// A first plan only starts the search: from a feasible poor one, from an infeasible one (CBC drops it) and from the
// optimum itself, with the heuristics off, the search ends on the same hand optimum (x = 0.5, y = 1, −2.5).
TEST(Model, StartingPlanLeavesTheOptimum) {
    Model m;
    const Block x = m.var("x", 1, {.ub = 1.0, .cost = -1.0});
    const Block y = m.var("y", 1, {.binary = true, .cost = -2.0});
    m.add({{x, 1.0}, {y, 1.0}}, {.hi = 1.5});
    // Values follow column order, x then y. The plan (1, 1) sums to 2 and breaks the row limit of
    // 1.5, while (0, 0) is feasible with objective 0.
    for (const std::vector<double>& start : {std::vector<double>{0.0, 0.0}, std::vector<double>{1.0, 1.0},
                                              std::vector<double>{0.5, 1.0}}) {
        SCOPED_TRACE(::testing::PrintToString(start));
        const Solution s = m.solve({.heuristics = false, .start = start});
        EXPECT_EQ(s.status, "optimal");
        EXPECT_NEAR(s["x"][0], 0.5, SOLVER_TOL);
        EXPECT_NEAR(s["y"][0], 1.0, SOLVER_TOL);
        EXPECT_NEAR(s.objective, -2.5, SOLVER_TOL);
    }
}

}  // namespace
}  // namespace tarvolt::der::economics
