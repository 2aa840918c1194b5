#include "der/ivvc/central_optimisation.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/der_checks.hpp"
#include "der/ivvc/ivvc_feeders.hpp"

namespace tarvolt::der::ivvc {
namespace {

using testing::one_bank;
using testing::one_line;

struct Counted {
    std::string name;
    IVVCParams p;
    bool with_bank;
    bool with_pv;
    bool use_q;
    ControlState held;
    std::int64_t n_eval;  // load flows of the step
};

TEST(CentralOptimisation, TrialsPerStage) {
    IVVCParams one_pass;
    one_pass.passes = 1;
    IVVCParams fixed_tap = one_pass;
    fixed_tap.tap_min = fixed_tap.tap_max = 0;
    IVVCParams none;
    none.passes = 0;
    const std::vector<Counted> cases{
        {"no passes: the warm start only", none, true, true, true, {0, {0}, {0.0}}, 1},
        {"tap fixed, no bank, no inverter", fixed_tap, false, false, false, {0, {}, {}}, 1},
        // 5, 6 and 8 are evaluated, 9 lies beyond tap_max.
        {"tap 7 next to its limit", one_pass, false, false, false, {7, {}, {}}, 1 + 3},
        {"golden section: 2 + 12 + 1 per inverter", fixed_tap, false, true, true, {0, {}, {0.0}}, 1 + 15},
    };
    for (const Counted& c : cases) {
        SCOPED_TRACE(c.name);
        const Feeder fd = one_line(c.with_pv);
        const std::vector<CapBank> caps = c.with_bank ? one_bank() : std::vector<CapBank>{};
        Eval ev(fd, caps, c.p);
        const StepOutcome o =
            optimise_step(ev, caps, c.p, 1.0, {}, c.use_q, c.held, c.held.tap, c.held.steps);
        EXPECT_EQ(ev.n_eval(), c.n_eval);
    }
}

TEST(CentralOptimisation, RetainedResultBelongsToTheReturnedState) {
    const Feeder fd = one_line(true);
    const std::vector<CapBank> caps = one_bank();
    const IVVCParams p;
    Eval ev(fd, caps, p);
    const StepOutcome o = optimise_step(ev, caps, p, 1.0, {}, true, {0, {0}, {0.0}}, 0, {0});
    const std::vector<double> q = o.state.q;
    const LoadFlowResult again = ev.run(1.0, {}, o.state.tap, o.state.steps, &q);
    EXPECT_EQ(again.V, o.result.V);
    // Switching the bank in and supplying reactive power both cut the losses of a load at 0.98 pu.
    EXPECT_GT(o.state.steps[0], 0);
    EXPECT_GT(o.state.q[0], 0.0);
    EXPECT_LE(std::abs(o.state.q[0]), qmax(ev.base().ders[0], 300.0) + 1e-12);
    const std::vector<double> zero{0.0};
    const LoadFlowResult start = ev.run(1.0, {}, 0, std::vector<int>{0}, &zero);
    EXPECT_LT(ev.cost(again), ev.cost(start));
}

TEST(CentralOptimisation, HeldSetPointsAreClippedToTheCapability) {
    const Feeder fd = one_line(true);  // 500 kVA at 300 kW: 400 kvar at most
    const std::vector<CapBank> caps;
    IVVCParams p;
    p.passes = 0;
    Eval ev(fd, caps, p);
    const StepOutcome o = optimise_step(ev, caps, p, 1.0, {}, true, {0, {}, {900.0}}, 0, {});
    EXPECT_DOUBLE_EQ(o.state.q[0], 400.0);
    EXPECT_NEAR(o.result.der_power("PV").imag(), 400.0, 1e-9);
    // At full active power the inverter has no reactive range: it is not searched.
    IVVCParams once;
    once.passes = 1;
    once.tap_min = once.tap_max = 0;
    Eval full(fd, caps, once);
    const StepOutcome f = optimise_step(full, caps, once, 1.0, {{"PV", 500.0}}, true, {0, {}, {-50.0}}, 0, {});
    EXPECT_EQ(full.n_eval(), 1);
    EXPECT_EQ(f.state.q[0], 0.0);
}

TEST(CentralOptimisation, NoMoveWithoutARealImprovement) {
    // Already at the best state: a second step from the first step's optimum keeps it and counts nothing.
    const Feeder fd = one_line();
    const std::vector<CapBank> caps = one_bank();
    IVVCParams p;
    p.passes = 50;  // enough for the descent to stop by itself
    Eval ev(fd, caps, p);
    const StepOutcome first = optimise_step(ev, caps, p, 1.0, {}, false, {0, {0}, {}}, 0, {0});
    ev.set_v0(first.result.V);
    const std::int64_t before = ev.n_eval();
    const StepOutcome second =
        optimise_step(ev, caps, p, 1.0, {}, false, first.state, first.state.tap, first.state.steps);
    ASSERT_EQ(first.state.tap, 8);  // losses fall as the voltage rises, up to the last position
    EXPECT_EQ(second.state.tap, first.state.tap);
    EXPECT_EQ(second.state.steps, first.state.steps);
    // One warm start, then a single pass: taps 6 and 7 (9 and 10 lie beyond the range) and the three other
    // bank positions.
    EXPECT_EQ(ev.n_eval() - before, 1 + 2 + 3);
}

// A bank position that the descent tries on its own and whose load flow fails ends the study, as every failed
// trial does; the failure says which bank it was trying and where, since no setting of the request names it.
TEST(CentralOptimisation, FailedBankTrialNamesTheBank) {
    const Feeder fd = one_line();
    const std::vector<CapBank> caps{CapBank{.name = "C1", .bus = "B", .q_step_kvar = 3000.0, .n_steps = 1000}};
    IVVCParams p;
    p.tap_min = p.tap_max = 0;
    // The first position whose load flow fails, found by the evaluator alone.
    Eval probe(fd, caps, p);
    int failing = 0;
    for (int k = 1; k <= caps[0].n_steps && failing == 0; ++k) {
        try {
            (void)probe.run(1.0, {}, 0, std::vector<int>{k});
        } catch (const core::LoadFlowError&) {
            failing = k;
        }
    }
    ASSERT_GT(failing, 1);
    Eval ev(fd, caps, p);
    der::testing::expectError<core::LoadFlowError>(
        [&] { (void)optimise_step(ev, caps, p, 1.0, {}, false, {0, {0}, {}}, 0, {0}); },
        "gradin C1 essayé au cran " + std::to_string(failing) + " sur 1000 : load flow non convergé");
}

}  // namespace
}  // namespace tarvolt::der::ivvc
