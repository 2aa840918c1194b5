#include "der/dynamics/static_var_comp.hpp"

#include <array>
#include <complex>

#include <gtest/gtest.h>

namespace tarvolt::der::dynamics {
namespace {

using namespace std::complex_literals;

TEST(StaticVarComp, LimitsAndCharacteristic) {
    struct Case { std::string kind; double lo; double hi; };
    // A STATCOM keeps its current (Q ∝ vm), an SVC its susceptance (Q ∝ vm²); only the exact "svc" is an SVC.
    for (const Case& c : {Case{"statcom", -0.9, 0.9}, Case{"svc", -0.81, 0.81}, Case{"SVC", -0.9, 0.9}}) {
        SCOPED_TRACE(c.kind);
        const StaticVarComp comp(0, 1.0, {.kind_ = c.kind});
        const auto [lo, hi] = comp.q_limits(0.9);
        EXPECT_DOUBLE_EQ(lo, c.lo);
        EXPECT_DOUBLE_EQ(hi, c.hi);
        EXPECT_EQ(comp.target(0.0), 1.0);
        EXPECT_DOUBLE_EQ(comp.target(1.0), 0.97);
    }
    const StaticVarComp none(0, 2.0, {.qcap = 0.0});
    EXPECT_EQ(none.icap, 0.0);
    EXPECT_DOUBLE_EQ(none.target(0.5), 1.0 - 0.03 * 0.5 / 1e-9);
    const StaticVarComp rated(0, 4.0, {.qcap = 2.0, .qind = 1.0});
    EXPECT_EQ(rated.icap, 0.5);
    EXPECT_EQ(rated.iind, 0.25);
}

TEST(StaticVarComp, SetPointSearchOnTheCharacteristic) {
    StaticVarComp comp(0, 1.0);
    // f = 1 − target(0.5) = 0.015: the first step is the fixed point target(0.5).
    EXPECT_EQ(comp.adjust_pf(1.0, 0.5i), std::optional<bool>(true));
    ASSERT_EQ(comp.hist.size(), 1u);
    EXPECT_NEAR(comp.hist[0].second, 0.015, 1e-15);
    EXPECT_NEAR(comp.v_set, 0.985, 1e-15);
    // f = 0.985 − 0.982 = 0.003; secant through (1, 0.015), (0.985, 0.003): 0.985 − 0.003·0.015/0.012.
    EXPECT_EQ(comp.adjust_pf(1.0, 0.6i), std::optional<bool>(true));
    EXPECT_NEAR(comp.v_set, 0.98125, 1e-14);
    EXPECT_EQ(comp.pf_type, PfType::PV);

    StaticVarComp settled(0, 1.0);
    EXPECT_EQ(settled.adjust_pf(1.0, 0.0), std::optional<bool>(false));
    EXPECT_TRUE(settled.hist.empty());
    EXPECT_EQ(settled.v_set, 1.0);
}

TEST(StaticVarComp, LimitSwitchesOfTheLoadFlowRole) {
    // Above the capacitive limit: the bus becomes PQ at the limit, and the flow that sent it there joins the
    // history, f = 1 − target(1 + 2e-9) = 0.03 + 6e-11.
    StaticVarComp over(0, 1.0);
    over.hist.emplace_back(1.02, 0.05);
    EXPECT_EQ(over.adjust_pf(1.0, std::complex<double>(0.0, 1.0 + 2e-9)), std::optional<bool>(true));
    EXPECT_EQ(over.pf_type, PfType::PQ);
    EXPECT_EQ(over.q_set, 1.0);
    ASSERT_EQ(over.hist.size(), 2u);
    EXPECT_EQ(over.hist.back().first, 1.0);
    EXPECT_NEAR(over.hist.back().second, 0.03, 1e-10);
    // Leaving the limit, it takes the secant estimate through (1.02, 0.05), (1, 0.03): 1 − 0.03·0.02/0.02 = 0.97,
    // not the characteristic's voltage at the limit.
    EXPECT_EQ(over.adjust_pf(1.0, 1.0i), std::optional<bool>(true));
    EXPECT_EQ(over.pf_type, PfType::PV);
    EXPECT_NEAR(over.v_set, 0.97, 1e-8);
    StaticVarComp under(0, 1.0);
    EXPECT_EQ(under.adjust_pf(1.0, std::complex<double>(0.0, -1.0 - 2e-9)), std::optional<bool>(true));
    EXPECT_EQ(under.q_set, -1.0);
    // Exactly at hi + 1e-9 it stays on the characteristic.
    StaticVarComp edge(0, 1.0);
    (void)edge.adjust_pf(1.0, std::complex<double>(0.0, 1.0 + 1e-9));
    EXPECT_EQ(edge.pf_type, PfType::PV);

    // At the capacitive limit hi = 0.99 with the voltage back above target(0.99) = 0.9703: PV again there.
    StaticVarComp back(0, 1.0);
    back.pf_type = PfType::PQ;
    back.q_set = 1.0;
    EXPECT_EQ(back.adjust_pf(0.99, 0.99i), std::optional<bool>(true));
    EXPECT_EQ(back.pf_type, PfType::PV);
    EXPECT_DOUBLE_EQ(back.v_set, 0.9703);

    // SVC at its capacitive limit while the voltage sags to 0.9: the limit follows vm², then stands.
    StaticVarComp moving(0, 1.0, {.kind_ = "svc"});
    moving.pf_type = PfType::PQ;
    moving.q_set = 1.0;
    EXPECT_EQ(moving.adjust_pf(0.9, 0.81i), std::optional<bool>(true));
    EXPECT_DOUBLE_EQ(moving.q_set, 0.81);
    EXPECT_EQ(moving.adjust_pf(0.9, 0.81i), std::optional<bool>(false));
    EXPECT_EQ(moving.pf_type, PfType::PQ);
}

TEST(StaticVarComp, OffItsCharacteristic) {
    struct Case { const char* label; PfType role; double v_set; double q_set; double vm; double q; bool off; };
    // vref 1, slope 0.03, limits ±vm (STATCOM): the characteristic holds 0.985 at Q = 0.5.
    const Case cases[] = {
        {"PV on the characteristic", PfType::PV, 0.985, 0.0, 0.985, 0.5, false},
        {"PV beside it", PfType::PV, 0.985, 0.0, 0.985, 0.4, true},
        {"PV beyond its capacitive limit", PfType::PV, 0.96, 0.0, 0.96, 0.97, true},
        {"PQ at the capacitive limit, voltage below the characteristic", PfType::PQ, 1.0, 0.95, 0.95, 0.95, false},
        {"PQ at the capacitive limit, voltage above it", PfType::PQ, 1.0, 0.98, 0.98, 0.98, true},
        {"PQ whose limit has moved with the voltage", PfType::PQ, 1.0, 0.96, 0.95, 0.96, true},
        {"PQ at the inductive limit, voltage above the characteristic", PfType::PQ, 1.0, -1.05, 1.05, -1.05, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        StaticVarComp comp(0, 1.0);
        comp.pf_type = c.role;
        comp.v_set = c.v_set;
        comp.q_set = c.q_set;
        const std::complex<double> s(0.0, c.q);
        EXPECT_EQ(comp.off_characteristic(c.vm, s), c.off);
        // A unit where it belongs is left alone by the adjustment, and one off it moves.
        EXPECT_EQ(comp.adjust_pf(c.vm, s), std::optional<bool>(c.off));
    }
}

TEST(StaticVarComp, InitialStates) {
    StaticVarComp statcom(0, 2.0);
    statcom.sr = 0.5;
    const std::vector<double> xs = statcom.init(std::polar(1.0, 0.1), 0.3i * 0.5);
    const std::vector<double> want_s = {0.1, 0.0, 1.0, 0.3, 0.3};
    for (std::size_t k = 0; k < want_s.size(); ++k) EXPECT_NEAR(xs[k], want_s[k], 1e-15);
    // PLL gains of a loop at 15 Hz with damping 0.707 on a 50 Hz axis.
    EXPECT_NEAR(statcom.kp, 0.4242, 1e-4);
    EXPECT_NEAR(statcom.ki, 28.274, 1e-3);

    StaticVarComp svc(0, 1.0, {.kind_ = "svc"});
    const std::vector<double> xv = svc.init(0.95, 0.2i);
    EXPECT_NEAR(xv[3], 0.2 / (0.95 * 0.95), 1e-15);  // 0.221607
    EXPECT_NEAR(xv[3], 0.221607, 1e-6);
    EXPECT_EQ(xv[3], xv[4]);
    EXPECT_EQ(xv[2], 0.95);
}

TEST(StaticVarComp, CurrentAndOutputs) {
    StaticVarComp statcom(0, 2.0);
    statcom.sr = 2.0;
    const std::array<double, 5> x = {0.0, 0.0, 1.0, 0.5, 0.5};
    const std::complex<double> i = statcom.current(x, 0.0);
    EXPECT_NEAR(std::abs(i - (-1.0i)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(1.0 * std::conj(i) - 1.0i), 0.0, 1e-15);
    const Outputs out = statcom.outputs(x, 1.0, i, 0.0, false);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_NEAR(out[1].second, 0.5, 1e-15);  // Q = vm·ir in device pu

    // The SVC's ir uses the measured state vm, not |V|.
    StaticVarComp svc(0, 1.0, {.kind_ = "svc"});
    const std::array<double, 5> xv = {0.0, 0.0, 0.9, 0.0, 0.5};
    const Outputs o = svc.outputs(xv, 1.0, 0.0, 0.0, false);
    EXPECT_EQ(o[3].first, "vm");
    EXPECT_EQ(o[3].second, 0.9);
    EXPECT_EQ(o[4].first, "ir");
    EXPECT_DOUBLE_EQ(o[4].second, 0.45);
}

TEST(StaticVarComp, RegulatorWithAntiWindup) {
    struct Case {
        const char* label;
        std::string kind;
        double qind;
        double vm, xi, y;
        double dxi, dy;  // expected
    };
    // e = 1 − vm − 0.03·vm·ir, u = 2e + xi, y* = clip(u, −iind, 1), dxi = 100·e unless held, dy = 100·(y* − y).
    const Case cases[] = {
        {"statcom inside", "statcom", 1.0, 0.95, 0.5, 0.5, 3.575, 7.15},
        {"svc inside", "svc", 1.0, 0.95, 0.5, 0.5, 3.64625, 7.2925},
        {"above icap, error up: held", "statcom", 1.0, 0.95, 1.0, 0.5, 0.0, 50.0},
        {"above icap, error down: unwinds", "statcom", 1.0, 1.1, 1.5, 0.5, -11.65, 50.0},
        {"exactly at -iind, error down: held", "statcom", 1.0, 1.5, 0.0, 0.0, 0.0, -100.0},
        {"zero error at the limit", "statcom", 1.0, 1.0, 1.0, 0.0, 0.0, 100.0},
        {"no inductive rating", "statcom", 0.0, 1.2, 0.0, 0.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        StaticVarComp comp(0, 1.0, {.kind_ = c.kind, .qind = c.qind});
        const std::array<double, 5> x = {0.2, 0.0, c.vm, c.xi, c.y};
        std::array<double, 5> dx{};
        comp.deriv(x, std::polar(c.vm, 0.2), 0.0, 0.0, dx);
        EXPECT_NEAR(dx[0], 0.0, 1e-12);  // PLL aligned with V
        EXPECT_NEAR(dx[2], 0.0, 1e-12);
        EXPECT_NEAR(dx[3], c.dxi, 1e-10);  // a few rounded products of order 1, times the gain 100
        EXPECT_NEAR(dx[4], c.dy, 1e-10);
    }
}

TEST(StaticVarComp, PllFollowsTheVoltageAngle) {
    StaticVarComp comp(0, 1.0);
    (void)comp.init(1.0, 0.0);
    const std::array<double, 5> x = {0.0, 0.01, 1.0, 0.0, 0.0};
    std::array<double, 5> dx{};
    // V leads the PLL by 0.1 rad: vq = sin 0.1 drives the angle forward.
    comp.deriv(x, ej(0.1), 0.0, 0.0, dx);
    EXPECT_NEAR(dx[1], comp.ki * std::sin(0.1), 1e-12);
    EXPECT_NEAR(dx[0], comp.wb * (comp.kp * std::sin(0.1) + 0.01), 1e-10);
}

}  // namespace
}  // namespace tarvolt::der::dynamics
