#include "der/dynamics/sync_gen.hpp"

#include <array>
#include <complex>
#include <numbers>

#include <gtest/gtest.h>

namespace tarvolt::der::dynamics {
namespace {

using namespace std::complex_literals;

// The operating point of a 0.6 pu machine at 1.05 pu; its values were worked out by hand from
// E = V + j·x'd·conj(S/V), id = −Im(I·e^(−jδ)), efd0 = |E| + (xd − x'd)·id, vref = |V| + efd0/Ka.
const std::complex<double> V_REF = std::polar(1.05, 0.2013579208);
const std::complex<double> S_REF{0.6, 0.2106123087};

std::complex<double> terminal_current(const SyncGen& gen, std::span<const double> x, std::complex<double> v) {
    const Source src = gen.source(x, 0.0);
    return (src.e - v) / src.z;
}

TEST(SyncGen, InitialisationMatchesHandCalculation) {
    SyncGen gen(0, 100.0, {.Ka = 50.0});
    const std::vector<double> x = gen.init(V_REF, S_REF);
    ASSERT_EQ(x.size(), 7u);
    // The hand values carry ten decimals.
    EXPECT_NEAR(x[0], 0.3304882864, 1e-9);
    EXPECT_EQ(x[1], 1.0);
    EXPECT_NEAR(x[2], 0.6, 1e-9);
    EXPECT_NEAR(x[3], 1.1093822234, 1e-9);
    EXPECT_NEAR(x[4], 1.5317526211, 1e-9);
    EXPECT_EQ(x[5], 0.0);
    EXPECT_EQ(x[6], 0.0);
    EXPECT_NEAR(gen.efd0, 1.5317526211, 1e-9);
    EXPECT_NEAR(gen.vref, 1.0806350524, 1e-9);
    const std::complex<double> im = std::conj(S_REF / V_REF);
    EXPECT_NEAR(-(im * ej(-x[0])).imag(), 0.2724970308, 1e-9);
}

TEST(SyncGen, EveryControlCombinationStartsAtRest) {
    struct Case { std::optional<double> R; std::optional<double> Td0p; double Ka; double Kpss; };
    std::vector<Case> cases;
    for (std::optional<double> r : {std::optional<double>{}, std::optional<double>{0.0}, std::optional<double>{0.05}})
        for (std::optional<double> td : {std::optional<double>{}, std::optional<double>{6.0}})
            for (double ka : {0.0, 50.0})
                for (double kpss : {0.0, 20.0}) cases.push_back({r, td, ka, kpss});
    for (const double sr : {1.0, 0.5}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "sr " << sr << " R " << c.R.value_or(-1) << " Td0p "
                                            << c.Td0p.value_or(-1) << " Ka " << c.Ka << " Kpss " << c.Kpss);
            SyncGen gen(0, 50.0, {.D = 2.0, .ra = 0.003, .R = c.R, .Td0p = c.Td0p, .Ka = c.Ka, .Kpss = c.Kpss});
            gen.sr = sr;
            const std::vector<double> x = gen.init(V_REF, S_REF * sr);
            std::array<double, 7> dx{};
            gen.deriv(x, V_REF, terminal_current(gen, x, V_REF), 0.0, dx);
            for (const double d : dx) EXPECT_NEAR(d, 0.0, 1e-12);  // rounding of a few products of order 1
        }
    }
}

TEST(SyncGen, StabiliserTransferFunction) {
    struct Case { double w; double t2; double vs; double dxw; double dxl; };
    // Kpss 1, Tw 10, T1 0.2, states at zero: u = yw = w − 1, dxw = yw/10, dxl = yw/T2, output yw·T1/T2.
    for (const Case& c : {Case{1.01, 0.05, 0.04, 0.001, 0.2}, Case{1.05, 0.05, 0.1, 0.005, 1.0},
                          Case{1.01, 0.0, 0.01, 0.001, 0.0}, Case{0.9, 0.0, -0.1, -0.01, 0.0}}) {
        SCOPED_TRACE(testing::Message() << "w " << c.w << " T2 " << c.t2);
        SyncGen gen(0, 1.0, {.Kpss = 1.0, .T2 = c.t2});
        const PssResult r = gen.pss(c.w, 0.0, 0.0);
        EXPECT_NEAR(r.vs, c.vs, 1e-12);
        EXPECT_NEAR(r.dxw, c.dxw, 1e-12);
        EXPECT_NEAR(r.dxl, c.dxl, 1e-12);
    }
    SyncGen off(0, 1.0);
    const PssResult r = off.pss(1.3, 0.2, -0.1);
    EXPECT_EQ(r.vs, 0.0);
    EXPECT_EQ(r.dxw, 0.0);
    EXPECT_EQ(r.dxl, 0.0);
}

TEST(SyncGen, InitialisationEdgeCases) {
    struct Case { double ka; double vref; };
    for (const Case& c : {Case{0.0, 1.0}, Case{20.0, 1.05}}) {
        SyncGen gen(0, 1.0, {.Ka = c.ka});
        EXPECT_EQ(gen.init(1.0, 0.0), (std::vector<double>{0.0, 1.0, 0.0, 1.0, 1.0, 0.0, 0.0}));
        EXPECT_DOUBLE_EQ(gen.vref, c.vref);
    }
    // 50 MVA on a 100 MVA base delivering 0.5 network pu at 1 pu carries 1 pu of its own current.
    SyncGen half(0, 50.0, {.xd_p = 0.0});
    half.sr = 0.5;
    const std::vector<double> x = half.init(1.0, 0.5);
    EXPECT_DOUBLE_EQ(x[2], 1.0);
    // A motor keeps its negative power; nothing is clipped at init.
    SyncGen motor(0, 1.0, {.p_set = -0.8, .R = std::nullopt});
    EXPECT_LT(motor.init(1.0, -0.8)[2], 0.0);
    EXPECT_EQ(SyncGen(0, 1.0, {.slack = true}).pf_type, PfType::Slack);
    EXPECT_EQ(SyncGen(0, 1.0).pf_type, PfType::PV);
}

TEST(SyncGen, SourceScalesImpedanceToNetworkBase) {
    SyncGen gen(0, 50.0);
    gen.sr = 0.5;
    const std::array<double, 7> x = {std::numbers::pi / 2, 1.0, 0.5, 1.2, 1.0, 0.0, 0.0};
    const Source s = gen.source(x, 0.0);
    EXPECT_NEAR(std::abs(s.e - 1.2i), 0.0, 1e-15);
    EXPECT_EQ(s.z, 0.5i);
}

TEST(SyncGen, GovernorAndExciterLimitsStopOutwardDerivatives) {
    // At rest at V = 1, I = 0 the electrical power is zero; pref and vref are set by hand to push outward.
    struct Case { double pm; double pref; double efd; double vref; double dpm; double defd; };
    // dpm = (pref − pm)/Tg with Tg 0.5; defd = (Ka·(vref − 1) − efd)/Ta with Ka 10, Ta 0.05.
    for (const Case& c : {Case{1.0, 1.2, 3.0, 1.5, 0.0, 0.0},      // both at the ceiling, pushed up
                          Case{1.0, 0.8, 3.0, 1.2, -0.4, -20.0},   // back inside: passes
                          Case{0.0, -0.2, 0.0, 0.9, 0.0, 0.0},     // both at the floor, pushed down
                          Case{0.0, 0.2, 0.0, 1.01, 0.4, 2.0}}) {
        SCOPED_TRACE(testing::Message() << "pm " << c.pm << " efd " << c.efd);
        SyncGen gen(0, 1.0, {.Ka = 10.0});
        gen.pref = c.pref;
        gen.vref = c.vref;
        const std::array<double, 7> x = {0.0, 1.0, c.pm, 1.0, c.efd, 0.0, 0.0};
        std::array<double, 7> dx{};
        gen.deriv(x, 1.0, 0.0, 0.0, dx);
        EXPECT_NEAR(dx[2], c.dpm, 1e-12);
        EXPECT_NEAR(dx[4], c.defd, 1e-12);
    }
}

TEST(SyncGen, SpeedAboveNominalLowersMechanicalPowerOnlyWithGovernor) {
    for (const std::optional<double> r : {std::optional<double>{}, std::optional<double>{0.0},
                                          std::optional<double>{0.05}}) {
        SyncGen gen(0, 1.0, {.R = r});
        gen.pref = 0.5;
        const std::array<double, 7> x = {0.0, 1.01, 0.5, 1.0, 1.0, 0.0, 0.0};
        std::array<double, 7> dx{};
        gen.deriv(x, 1.0, 0.0, 0.0, dx);
        // −(ω − 1)/R/Tg = −0.01/0.05/0.5
        EXPECT_NEAR(dx[2], r && *r != 0.0 ? -0.4 : 0.0, 1e-12);
        EXPECT_NEAR(dx[0], gen.wb * 0.01, 1e-9);
    }
}

TEST(SyncGen, ElectricalPowerIsOnTheMachineBase) {
    // I in phase with E' = 1.1: pe = |E'|·|I|/sr; with pm = 0 and H 1.5, dω/dt = −pe/3.
    for (const double sr : {1.0, 2.0}) {
        SyncGen gen(0, 1.0, {.R = std::nullopt});
        gen.sr = sr;
        const std::array<double, 7> x = {0.3, 1.0, 0.0, 1.1, 1.0, 0.0, 0.0};
        std::array<double, 7> dx{};
        gen.deriv(x, 1.0, 0.5 * ej(0.3), 0.0, dx);
        EXPECT_NEAR(dx[1], -1.1 * 0.5 / sr / 3.0, 1e-14);
    }
}

TEST(SyncGen, OutputsFollowTheStates) {
    SyncGen gen(0, 1.0, {.Kpss = 1.0});
    const std::array<double, 7> x = {0.2, 1.01, 0.6, 1.1, 1.4, 0.0, 0.0};
    const Outputs out = gen.outputs(x, 1.0, 0.5, 0.0, false);
    const std::vector<std::string_view> keys = {"P", "Q", "I", "f", "delta", "pm", "efd", "vs"};
    ASSERT_EQ(out.size(), keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(out[k].first, keys[k]);
    EXPECT_EQ(out[3].second, 1.01);
    EXPECT_EQ(out[4].second, 0.2);
    EXPECT_EQ(out[5].second, 0.6);
    EXPECT_EQ(out[6].second, 1.4);
    EXPECT_NEAR(out[7].second, 0.04, 1e-12);
}

}  // namespace
}  // namespace tarvolt::der::dynamics
