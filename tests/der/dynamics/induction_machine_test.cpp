#include "der/dynamics/induction_machine.hpp"

#include <array>
#include <complex>

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace tarvolt::der::dynamics {
namespace {

using namespace std::complex_literals;

// Default circuit Rs 0.01, Xs 0.08, Xm 3.0, Rr 0.03, Xr 0.08. The operating points below were worked out by
// hand from the circuit at slip s: Z = Rs + jXs + jXm·(Rr/s + jXr)/(Rr/s + j(Xm + Xr)), S = |V|²/conj(Z),
// Te = |Ir|²·Rr/s; E' = V − (Rs + jX')·Im and t0 = Te/(1 − s)².
struct OperatingPoint {
    double slip;
    std::complex<double> s;  // absorbed
    double te;
    std::complex<double> ep;
};

TEST(InductionMachine, TransientParametersOfTheCircuit) {
    const InductionMachine m(0, 1.0, circuits::Circuit{});
    EXPECT_NEAR(m.xp, 0.08 + 3.0 * 0.08 / 3.08, 1e-15);  // 0.157922
    EXPECT_NEAR(m.xp, 0.157922, 1e-6);
    EXPECT_DOUBLE_EQ(m.x, 3.08);
    EXPECT_NEAR(m.t0p_wb, 102.667, 1e-3);
    EXPECT_NEAR(m.t0p_wb / m.wb, 0.327, 1e-3);  // T0' in seconds at 50 Hz
    EXPECT_EQ(m.z, std::complex<double>(0.01, m.xp));
}

TEST(InductionMachine, InitRecoversTheSlipAndFitsTheLoadTorque) {
    struct Case { double t0_given; OperatingPoint op; double t0_fitted; };
    const Case cases[] = {
        {0.8, {0.02, {0.6231587574, 0.3856878469}, 0.6177879379, {0.9328597862, -0.0945536474}}, 0.6432610765},
        {-0.5, {-0.01, {0.0, 0.0}, -0.3173631734, {0.0, 0.0}}, -0.3173631734},
    };
    for (const double sr : {1.0, 0.25}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "slip " << c.op.slip << " sr " << sr);
            InductionMachine m(0, 2.0, circuits::Circuit{}, {.t0 = c.t0_given});
            m.sr = sr;
            const circuits::SteadyPoint point = m.c.steady(1.0, c.op.slip);
            if (c.op.s != 0.0) {
                EXPECT_NEAR(std::abs(point.s - c.op.s), 0.0, 1e-9);  // ten-decimal hand values
            }
            EXPECT_NEAR(point.te, c.op.te, 1e-9);
            // The load flow hands the machine its delivered power, in network pu.
            const std::vector<double> x = m.init(1.0, -point.s * sr);
            ASSERT_EQ(x.size(), 3u);
            EXPECT_NEAR(x[2], c.op.slip, 1e-14);
            EXPECT_NEAR(m.t0, c.t0_fitted, 1e-9);
            if (c.op.ep != 0.0) {
                EXPECT_NEAR(x[0], c.op.ep.real(), 1e-9);
                EXPECT_NEAR(x[1], c.op.ep.imag(), 1e-9);
            }
            const Source src = m.source(x, 0.0);
            const std::complex<double> i = (src.e - 1.0) / src.z;
            std::array<double, 3> dx{};
            m.deriv(x, 1.0, i, 0.0, dx);
            // The flux derivative carries wb·E' ≈ 300 of order terms: a few ulps of that.
            EXPECT_NEAR(dx[0], 0.0, 1e-11);
            EXPECT_NEAR(dx[1], 0.0, 1e-11);
            EXPECT_NEAR(dx[2], 0.0, 1e-13);
        }
    }
}

TEST(InductionMachine, ConstantTorqueWhenTheGivenTorqueIsNotPositive) {
    struct Case { double t0; double k; double k_kept; };
    for (const Case& c : {Case{-0.5, 2.0, 0.0}, Case{0.0, 2.0, 0.0}, Case{0.8, 1.0, 1.0}}) {
        SCOPED_TRACE(c.t0);
        EXPECT_EQ(InductionMachine(0, 1.0, circuits::Circuit{}, {.t0 = c.t0, .k = c.k}).k, c.k_kept);
    }
}

TEST(InductionMachine, OperatingPointAtConstruction) {
    const circuits::Circuit circuit;
    for (const std::optional<double> t_start : {std::optional<double>{}, std::optional<double>{0.0}}) {
        const InductionMachine m(0, 1.0, circuit, {.t_start = t_start});
        EXPECT_TRUE(m.connected);
        const circuits::SlipSolution slip = circuit.solve_slip(1.0, 0.8, 2.0);
        const std::complex<double> s = circuit.steady(1.0, slip.s).s;
        EXPECT_EQ(m.p_set, -s.real());
        EXPECT_EQ(m.q_set, -s.imag());
        EXPECT_EQ(m.ok, std::optional<bool>(true));
    }
    const InductionMachine later(0, 1.0, circuit, {.t_start = 0.5});
    EXPECT_FALSE(later.connected);
    EXPECT_EQ(later.p_set, 0.0);
    EXPECT_EQ(later.q_set, 0.0);
    EXPECT_FALSE(later.ok.has_value());
}

TEST(InductionMachine, DisconnectedMachineIsAtRest) {
    InductionMachine m(0, 1.0, circuits::Circuit{}, {.t_start = 0.5});
    const std::array<double, 3> x = {0.3, -0.2, 0.4};
    const Source src = m.source(x, 0.0);
    EXPECT_EQ(src.e, 0.0);
    EXPECT_EQ(src.z, std::complex<double>(1e6, 0.0));
    std::array<double, 3> dx = {1.0, 1.0, 1.0};
    m.deriv(x, 1.0, 0.1, 0.0, dx);
    EXPECT_EQ(dx, (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_EQ(m.adjust_pf(0.9, 0.0), std::optional<bool>(false));
    // No voltage check either: a de-energised machine divides by nothing.
    EXPECT_EQ(m.init(0.0, 0.0), (std::vector<double>{0.0, 0.0, 1.0}));
    EXPECT_EQ(m.t0, 0.8);
    const std::array<double, 3> rest = {0.0, 0.0, 1.0};
    const Outputs out = m.outputs(rest, 1.0, 0.0, 0.0, false);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[3], (std::pair<std::string_view, double>{"slip", 1.0}));
    EXPECT_EQ(out[4], (std::pair<std::string_view, double>{"speed", 0.0}));
    EXPECT_EQ(out[5], (std::pair<std::string_view, double>{"Te", 0.0}));
}

TEST(InductionMachine, LoadFlowAdjustmentFollowsTheVoltage) {
    InductionMachine m(0, 1.0, circuits::Circuit{});
    EXPECT_EQ(m.adjust_pf(1.0, 0.0), std::optional<bool>(false));  // the construction point already at 1 pu
    EXPECT_EQ(m.adjust_pf(0.95, 0.0), std::optional<bool>(true));
    EXPECT_EQ(m.adjust_pf(0.95, 0.0), std::optional<bool>(false));
}

TEST(InductionMachine, RotorAtStandstill) {
    struct Case { double t0; double k; double ep; double ds_sign; };
    // At s = 1 with E' = 0 there is no electrical torque: a load torque holds the rotor (ds = 0), with k = 2
    // the load torque is 0 at standstill.
    for (const Case& c : {Case{0.8, 2.0, 0.0, 0.0}, Case{0.8, 0.0, 0.0, 0.0}}) {
        InductionMachine m(0, 1.0, circuits::Circuit{}, {.t0 = c.t0, .k = c.k});
        const std::array<double, 3> x = {c.ep, 0.0, 1.0};
        std::array<double, 3> dx{};
        m.deriv(x, 1.0, 0.0, 0.0, dx);
        EXPECT_EQ(dx[2], 0.0);
    }
    // Electrical torque above the load torque at standstill accelerates the rotor (ds < 0); a trial slip above 1
    // with a fractional exponent meets no negative base.
    InductionMachine m(0, 1.0, circuits::Circuit{}, {.t0 = 0.8, .k = 1.5});
    const std::array<double, 3> x = {0.5, 0.0, 1.02};
    std::array<double, 3> dx{};
    const std::complex<double> i = -0.8;  // absorbed current in phase with E': Te = 0.4
    m.deriv(x, 1.0, i, 0.0, dx);
    EXPECT_DOUBLE_EQ(dx[2], -0.4);  // (0 − 0.4)/(2·0.5)
}

TEST(InductionMachine, ZeroVoltageAtInitIsRefused) {
    InductionMachine m(4, 1.0, circuits::Circuit{}, {.name = "M2"});
    try {
        (void)m.init(0.0, 0.0);
        FAIL();
    } catch (const core::SimulationError& e) {
        EXPECT_STREQ(e.what(), "tension nulle au noeud 4 : initialisation de M2 impossible");
    }
}

}  // namespace
}  // namespace tarvolt::der::dynamics
