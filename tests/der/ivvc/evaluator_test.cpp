/*
 * Exercises the volt/VAR evaluator, which runs a load flow for a given load scale, DER powers,
 * tap, bank steps and inverter set-points, then prices the result. The tests build a small feeder,
 * hand it to Eval and compare voltages and powers with closed-form values. A recurring rule is
 * that the evaluator works on its own model: the caller's feeder, and the evaluator's base after a
 * run, must stay unchanged. The run counter is checked too, since the optimiser's tests measure
 * work with it. Cost and reactive limit are checked without solving anything.
 */
#include "der/ivvc/evaluator.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/der_checks.hpp"
#include "der/ivvc/ivvc_feeders.hpp"

namespace tarvolt::der::ivvc {
namespace {

using der::testing::expectError;
using testing::one_bank;
using testing::one_line;

// Row 0 is the source because the feeders here add bus "S" first; column 0 is the first phase.
double source_pu(const LoadFlowResult& r) { return r.v_pu(0, 0); }

// With no transformer named in the parameters, the tap moves the source voltage itself.
TEST(VoltVarEvaluator, TapOnTheSourceVoltage) {
    const Feeder fd = one_line();
    const std::vector<CapBank> caps;
    const IVVCParams p;
    Eval ev(fd, caps, p);
    struct Case {
        int tap;
        double v;
    };
    // Eight positions make 0.05 pu, so one position is worth 0.00625 pu.
    for (const Case& c : {Case{8, 1.05}, Case{-8, 0.95}, Case{0, 1.0}}) {
        SCOPED_TRACE(c.tap);
        EXPECT_NEAR(source_pu(ev.run(1.0, {}, c.tap, {})), c.v, 1e-12);  // a stiff source is imposed exactly
    }
    // One count per completed run, whatever the tap.
    EXPECT_EQ(ev.n_eval(), 3);
}

// 20/0.4 kV transformer "TR" feeding an unloaded bus: its secondary voltage is 1/f pu, f the kv1 factor.
TEST(VoltVarEvaluator, TapOnANamedTransformer) {
    Feeder fd{.source = "S"};
    fd.add_bus("S", 20.0);
    fd.add_bus("LV", 0.4);
    fd.add_transformer({.frm = "S", .to = "LV", .kv1 = 20.0, .kv2 = 0.4, .s_kva = 250.0, .name = "TR"});
    const std::vector<CapBank> caps;
    // One position is worth 0.0125. Upstream, f = (1 + 0.0125 (pos0 - tap)) / (1 + 0.0125 pos0):
    // pos0 3 and tap 2 give 1.0125 / 1.0375. The division by the initial position makes tap 0
    // neutral, as the nameplate kv1 already corresponds to pos0. Downstream, the same inputs give
    // 1.0375 / 1.0625. A name that matches no transformer leaves the ratio alone.
    struct Case {
        std::string oltc;
        int pos0;
        int tap;
        double f;
        bool downstream = false;
    };
    // A changer at the downstream end counts its positions with the tap, and kv1 goes as its inverse ratio.
    const std::vector<Case> cases{{"TR", 0, 2, 0.975},
                                  {"TR", 3, 2, 1.0125 / 1.0375},
                                  {"TR", 3, 0, 1.0},
                                  {"other", 0, 5, 1.0},
                                  {"TR", 0, 2, 1.0 / 1.025, true},
                                  {"TR", 3, 2, 1.0375 / 1.0625, true},
                                  {"TR", 3, -2, 1.0375 / 1.0125, true},
                                  {"TR", 3, 0, 1.0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oltc + " " + std::to_string(c.pos0) + " " + std::to_string(c.tap) +
                     (c.downstream ? " downstream" : ""));
        IVVCParams p;
        p.oltc = c.oltc;
        p.oltc_pos0 = c.pos0;
        p.oltc_downstream = c.downstream;
        Eval ev(fd, caps, p);
        const LoadFlowResult r = ev.run(1.0, {}, c.tap, {});
        EXPECT_NEAR(r.v_pu(1, 0), 1.0 / c.f, 1e-9);  // no load: no drop in the transformer
        // The tap must act on the transformer only; if it also moved the source, the two effects
        // would mix. This holds for the unmatched name as well.
        EXPECT_NEAR(source_pu(r), 1.0, 1e-12);
    }
    // The ratio is changed in the evaluator's model, never in the feeder passed in.
    EXPECT_EQ(fd.transformers[0].kv1, 20.0);
}

TEST(VoltVarEvaluator, BanksAreConstantImpedanceLoads) {
    const Feeder fd = one_line();
    // The sign of q_step_kvar tells the two apart: positive supplies reactive power, negative
    // draws it.
    const std::vector<CapBank> caps{CapBank{.name = "C1", .bus = "B", .q_step_kvar = 100.0, .n_steps = 3},
                                    CapBank{.name = "R1", .bus = "B", .q_step_kvar = -100.0, .n_steps = 3}};
    const IVVCParams p;
    Eval ev(fd, caps, p);
    struct Case {
        std::string name;
        std::vector<int> steps;
        double q_at_nominal;  // kvar drawn by the banks at 1 pu
    };
    // Two steps of 100 kvar supply 200 at 1 pu, hence -200 drawn. A bank without an entry in steps
    // counts as being at 0.
    const std::vector<Case> cases{{"capacitor at 2", {2, 0}, -200.0},
                                  {"reactor at 2", {0, 2}, 200.0},
                                  {"both at 0", {0, 0}, 0.0},
                                  {"shorter steps: no bank load", {1}, -100.0},
                                  {"extra entries ignored", {0, 0, 3}, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LoadFlowResult r = ev.run(1.0, {}, 0, c.steps);
        // The solved voltage is needed because constant impedance scales with V²: at 0.98 pu, 200
        // kvar becomes about 192.
        const double vb = r.bus("B")[0];
        // S_load: the constant-power load plus q_at_nominal scaled by V^2.
        EXPECT_NEAR(r.S_load.imag(), 1000.0 + c.q_at_nominal * vb * vb, 1e-6);
        EXPECT_NEAR(r.S_load.real(), 2000.0, 1e-9);
    }
    EXPECT_EQ(fd.loads.size(), 1u);
    // Bank loads belong to one run; if they stayed in the base, the next run would add them twice.
    EXPECT_EQ(ev.base().loads.size(), 1u);
}

TEST(VoltVarEvaluator, DerPowersSetPointsAndModes) {
    const Feeder fd = one_line(true);
    const std::vector<CapBank> caps;
    const IVVCParams p;
    Eval ev(fd, caps, p);
    // A profile entry for an unknown name is ignored, so the inverter keeps its configured 300 kW.
    const LoadFlowResult own = ev.run(1.0, {{"other", 1.0}}, 0, {});
    EXPECT_NEAR(own.der_power("PV").real(), 300.0, 1e-9);
    EXPECT_NEAR(own.der_power("PV").imag(), 0.0, 1e-9);  // pf 1 as configured

    // One value per inverter of the feeder; negative means absorbing.
    const std::vector<double> q{-150.0};
    const LoadFlowResult set = ev.run(1.0, {{"PV", 200.0}}, 0, {}, &q, "volt_var");
    EXPECT_NEAR(set.der_power("PV").real(), 200.0, 1e-9);
    EXPECT_NEAR(set.der_power("PV").imag(), -150.0, 1e-9);  // q wins over the mode

    // A null pointer hands reactive power back to the mode. Zero active power leaves the whole 500
    // kVA for it, so the kVA limit can't disturb the curve value.
    const LoadFlowResult vv = ev.run(1.0, {{"PV", 0.0}}, 0, {}, nullptr, "volt_var");
    // Below the default dead band the curve rises from 0 at 0.98 pu to 0.44 of s_kva at 0.92 pu; the sweep
    // stops with the set-point within 10 x 1e-8 of s_kva of its target at the final voltage.
    const double v = vv.bus("B")[0];
    // The formula below describes only the sloping piece of the curve, so the voltage must first
    // be shown to lie on it. At 0.95 pu it would give 220 x 0.5 = 110 kvar.
    ASSERT_GT(v, 0.92);
    ASSERT_LT(v, 0.98);
    EXPECT_NEAR(vv.der_power("PV").imag(), 500.0 * 0.44 * (0.98 - v) / 0.06, 1e-4);
    // The mode passed to run is an override for that run and must not stick.
    EXPECT_EQ(ev.base().ders[0].control.mode, "pf");
    EXPECT_EQ(fd.ders[0].control.mode, "pf");

    // An empty list is not the same as a null pointer: it is refused for its length, not read as
    // "no set-points".
    const std::vector<double> too_short;
    expectError<core::ValueError>([&] { (void)ev.run(1.0, {}, 0, {}, &too_short); },
                                  "consignes réactives : 0 valeurs pour 1 onduleurs");
}

TEST(VoltVarEvaluator, ConservationVoltageReductionFractions) {
    Feeder fd = one_line();
    // Carries its own constant-impedance fractions, to show that the cvr objective does not
    // overwrite them.
    fd.add_load(Load::balanced("B", 0.0, -50.0, "shunt B", {1.0, 0.0, 0.0}));
    const std::vector<CapBank> caps;
    IVVCParams cvr;
    cvr.objective = "cvr";
    const Eval ev(fd, caps, cvr);
    // Fractions are ordered impedance, current, power and sum to 1; the constant-power load takes
    // the voltage-sensitive mix.
    EXPECT_EQ(ev.base().loads[0].zip_, (std::array<double, 3>{0.4, 0.3, 0.3}));
    EXPECT_EQ(ev.base().loads[1].zip_, (std::array<double, 3>{1.0, 0.0, 0.0}));
    EXPECT_EQ(fd.loads[0].zip_, (std::array<double, 3>{0.0, 0.0, 1.0}));

    IVVCParams losses;
    // Fractions given without the cvr objective have no effect.
    losses.zip_ = std::vector<double>{1.0, 0.0, 0.0};
    const Eval kept(fd, caps, losses);
    EXPECT_EQ(kept.base().loads[0].zip_, (std::array<double, 3>{0.0, 0.0, 1.0}));
}

TEST(VoltVarEvaluator, EvaluationsLeaveNothingBehind) {
    const Feeder fd = one_line(true);
    const std::vector<CapBank> caps = one_bank();
    const IVVCParams p;
    Eval ev(fd, caps, p);
    const LoadFlowResult first = ev.run(0.8, {{"PV", 100.0}}, 1, std::vector<int>{2});
    // The run in between differs in load, DER power, tap, bank and set-points, so anything it left
    // behind would alter the third run.
    const std::vector<double> q{50.0};
    (void)ev.run(1.3, {{"PV", 400.0}}, -3, std::vector<int>{3}, &q);
    const LoadFlowResult again = ev.run(0.8, {{"PV", 100.0}}, 1, std::vector<int>{2});
    // Exact equality is meant: the same inputs from the same starting voltages must repeat the
    // same arithmetic.
    EXPECT_EQ(again.V, first.V);
    EXPECT_EQ(again.iterations, first.iterations);

    // A warm start from the solution itself converges at once to the same voltages.
    ev.set_v0(first.V);
    const LoadFlowResult warm = ev.run(0.8, {{"PV", 100.0}}, 1, std::vector<int>{2});
    EXPECT_LT(warm.iterations, first.iterations);
    // 11547 V is the phase-to-neutral voltage of the 20 kV feeder, 20000 / sqrt(3).
    EXPECT_LT((warm.V - first.V).cwiseAbs().maxCoeff(), 1e-6 * 11547.0);  // sweep tolerance, pu of v_nom
}

TEST(VoltVarEvaluator, FailedLoadFlows) {
    Feeder fd = one_line();
    const std::vector<CapBank> caps;
    const IVVCParams p;
    Eval ev(fd, caps, p);
    // A load far beyond the line's capability: the sweep either ends non-finite (its own error, not counted)
    // or stops unconverged (counted, then refused).
    try {
        (void)ev.run(1e4, {}, 0, {});
        ADD_FAILURE() << "no error";
    } catch (const core::LoadFlowError& e) {
        const std::string text = e.what();
        if (text == "load flow non convergé")
            EXPECT_EQ(ev.n_eval(), 1);
        else
            EXPECT_EQ(ev.n_eval(), 0) << text;
    }
    Feeder broken = one_line();
    broken.source = "nowhere";
    // Construction accepts the unknown source; the error comes from run, before anything is
    // counted.
    Eval bad(broken, caps, p);
    expectError<core::LoadFlowError>([&] { (void)bad.run(1.0, {}, 0, {}); }, "noeud source nowhere inconnu");
    EXPECT_EQ(bad.n_eval(), 0);
}

TEST(VoltVarEvaluator, CostPenalisesTheWorstVoltageOnEachSide) {
    const Feeder fd = one_line();
    const std::vector<CapBank> caps;
    const IVVCParams p;  // band 0.95 .. 1.05
    const Eval ev(fd, caps, p);
    // Filled by hand, since cost reads only the result and needs no solved load flow.
    LoadFlowResult r;
    r.loss_branch = Eigen::VectorXcd::Constant(1, {10.0, 3.0});
    // Far from the losses on purpose: it must not enter the loss objective, and it is the whole
    // cost under cvr.
    r.S_source = {999.0, 0.0};
    struct Case {
        std::string name;
        double lo, hi, load, cost;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The penalty is 50 x load x (shortfall below 0.95 + excess above 1.05). The first row gives
    // 10 + 50 x 500 x 0.02 = 510; only the real part of the loss counts. The load is taken by size
    // and at least 1 kW, so 0.4 kW gives 10.5.
    const std::vector<Case> cases{{"both sides out by 0.01", 0.94, 1.06, 500.0, 10.0 + 50.0 * 500.0 * 0.02},
                                  {"inside the band", 0.96, 1.04, 500.0, 10.0},
                                  {"a small load counts as 1 kW", 0.94, 1.0, 0.4, 10.0 + 50.0 * 1.0 * 0.01},
                                  {"a negative load counts by its size", 0.94, 1.0, -300.0, 10.0 + 50.0 * 300 * 0.01}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r.v_pu = PhaseValues(2, 3);
        // Filled row by row: the highest and lowest voltages sit on different buses, and the NaN
        // entry must be skipped rather than spoil the extremes.
        r.v_pu << 1.0, nan, c.hi, c.lo, 1.0, 1.0;
        r.S_load = {c.load, 0.0};
        EXPECT_NEAR(ev.cost(r), c.cost, 1e-9);
    }
    IVVCParams cvr;
    cvr.objective = "cvr";
    const Eval ev_cvr(fd, caps, cvr);
    // All voltages at 1 pu, so no penalty is added and the comparison can be exact.
    r.v_pu = PhaseValues::Constant(1, 3, 1.0);
    EXPECT_EQ(ev_cvr.cost(r), 999.0);
}

TEST(VoltVarEvaluator, ReactiveLimitOfAnInverter) {
    const DER d = DER::create({.bus = "B", .s_kva = 10.0, .p_kw = 0.0});
    struct Case {
        double p, q;
    };
    // sqrt(10² - 6²) = 8 whatever the sign of p. Above the rating, at 12 kW, the limit is 0
    // instead of the root of a negative number.
    for (const Case& c : {Case{6.0, 8.0}, Case{-6.0, 8.0}, Case{10.0, 0.0}, Case{12.0, 0.0}}) {
        SCOPED_TRACE(c.p);
        EXPECT_DOUBLE_EQ(qmax(d, c.p), c.q);
    }
}

}  // namespace
}  // namespace tarvolt::der::ivvc
