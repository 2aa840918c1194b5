#include "der/loadflow3ph.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <string>

#include <Eigen/LU>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/der_checks.hpp"
#include "der/inverter_control.hpp"
#include "der/test_feeders.hpp"

namespace tarvolt::der {
namespace {

using namespace std::complex_literals;
using Complex = std::complex<double>;

const double VNOM_LV = 400.0 / std::sqrt(3.0);

using testing::expectError;

Complex sumOf(const LoadFlowResult& r) {
    Complex total = 0.0;
    for (const auto& entry : r.S_der) total += entry.second;
    return total;
}

// Power delivered by the source against everything the feeder takes: losses, loads, shunts, minus DERs.
void expectConservation(const LoadFlowResult& r, Complex extra = 0.0) {
    const Complex taken = r.losses() + r.S_load + r.S_shunt - sumOf(r) + extra;
    const double scale = std::max({std::abs(r.S_source), std::abs(r.S_load), std::abs(sumOf(r)), 1.0});
    // The last backward pass uses the injections at the voltages before the last forward pass: a mismatch of
    // the order of the voltage tolerance, relative to the largest term.
    EXPECT_NEAR(r.S_source.real(), taken.real(), 1e-8 * scale);
    EXPECT_NEAR(r.S_source.imag(), taken.imag(), 1e-8 * scale);
}

//   S (0.4 kV) --- r + jx ohm per phase --- B (0.4 kV, three phases): nothing connected yet.
Feeder one_line(double r_ohm, double x_ohm) {
    Feeder fd{.source = "S"};
    fd.add_bus("S", 0.4);
    fd.add_bus("B", 0.4);
    fd.add_line(Line::balanced("S", "B", r_ohm, x_ohm));
    return fd;
}

// 33-bus system, flat start at 1.0 pu: the published results are 202.67 kW of losses and 0.9131 pu at bus 18;
// the 8-digit values below are the fixed point of the sweep, which agree with them to the published digits.
TEST(Sweep, Ieee33MatchesPublishedResults) {
    const LoadFlowResult r = solve(ieee33());
    ASSERT_TRUE(r.converged);
    EXPECT_EQ(r.iterations, 8);
    // 1e-7 kW: the sweep is converged to 1e-8 pu, far below the eighth digit of the losses.
    EXPECT_NEAR(r.losses().real(), 202.67712603, 1e-7);
    EXPECT_NEAR(r.losses().imag(), 135.14097069, 1e-7);
    // The published figures, to the digits they are published with.
    EXPECT_NEAR(r.losses().real(), 202.67, 0.01);
    EXPECT_NEAR(r.v_min().value, 0.9131, 5e-5);
    const VoltageExtreme low = r.v_min();
    EXPECT_NEAR(low.value, 0.91309048, 1e-8);
    EXPECT_EQ(low.bus, "18");
    EXPECT_EQ(low.phase, "a");
    EXPECT_NEAR(r.S_source.real(), 3917.677124, 1e-6);
    EXPECT_NEAR(r.S_source.imag(), 2435.140969, 1e-6);
    // Constant-power loads draw exactly their nominal power at any voltage.
    EXPECT_NEAR(r.S_load.real(), 3715.0, 1e-9);
    EXPECT_NEAR(r.S_load.imag(), 2300.0, 1e-9);
    // Balanced feeder: all three phases carry the same magnitude.
    for (Eigen::Index k = 0; k < r.v_pu.rows(); ++k) {
        EXPECT_NEAR(r.v_pu(k, 0), r.v_pu(k, 1), 1e-12);
        EXPECT_NEAR(r.v_pu(k, 0), r.v_pu(k, 2), 1e-12);
    }
}


//   S (0.4 kV) --- 0.1 + j0.05 ohm --- B (phase a only): star load {"a": 10 kVA} of constant impedance.
// The load is the admittance y = 1e4 / vnom^2, so V_a = vnom / (1 + Z y) in closed form.
TEST(Sweep, ClosedFormOfAConstantImpedanceLoad) {
    Feeder fd{.source = "S"};
    fd.add_bus("S", 0.4);
    fd.add_bus("B", 0.4, "a");
    fd.add_line(Line::balanced("S", "B", 0.1, 0.05));
    fd.add_load(Load{.bus = "B", .s = {{"a", 10.0}}, .zip_ = {1.0, 0.0, 0.0}});
    const LoadFlowResult r = solve(fd);
    ASSERT_TRUE(r.converged);
    const double y = 1e4 / (VNOM_LV * VNOM_LV);
    const Complex z(0.1, 0.05);
    const Complex va = VNOM_LV / (1.0 + z * y);
    // Converged to 1e-8 pu; the closed-form values carry 1e-7 of rounding in their last digit.
    EXPECT_NEAR(r.v_pu(1, 0), std::abs(va) / VNOM_LV, 1e-8);
    EXPECT_NEAR(r.v_pu(1, 0), 0.9815535314, 1e-9);
    EXPECT_NEAR(r.S_load.real(), 9.6344733, 1e-7);
    EXPECT_NEAR(r.S_load.imag(), 0.0, 1e-9);
    EXPECT_NEAR(r.losses().real(), 0.18064638, 1e-7);
    EXPECT_NEAR(r.losses().imag(), 0.09032319, 1e-7);
    EXPECT_TRUE(std::isnan(r.v_pu(1, 1)));
    EXPECT_TRUE(std::isnan(r.v_pu(1, 2)));
    EXPECT_TRUE(std::isnan(r.vuf_pct(1)));
    EXPECT_EQ(r.V(1, 1), Complex(0.0, 0.0));
    EXPECT_EQ(r.V(1, 2), Complex(0.0, 0.0));
    // The source bus is balanced: its unbalance is a rounding residue.
    EXPECT_NEAR(r.vuf_pct(0), 0.0, 1e-12);
    EXPECT_EQ(r.branch_names, std::vector<std::string>{"S-B"});
    EXPECT_EQ(r.loading_pct(0), 0.0);
    expectConservation(r);
}

//   S ==== coupled line Z (3 x 3), shunt y ==== B: unequal constant-impedance loads on a, b, c.
// Everything is linear: with Y_B the load admittances plus y/2, V_B = (I + Z Y_B)^-1 vs, solved densely here.
TEST(Sweep, CoupledLineWithImpedanceLoadsMatchesTheLinearSolution) {
    Feeder fd{.source = "S"};
    fd.add_bus("S", 0.4);
    fd.add_bus("B", 0.4);
    const Line line = Line::from_sequence(
        {.frm = "S", .to = "B", .length_km = 0.3, .r1 = 0.3, .x1 = 0.1, .r0 = 1.2, .x0 = 0.4, .c1_nf = 400.0});
    fd.add_line(line);
    const Complex sa = 12.0 + 4.0i, sb = 5.0, sc = 8.0 + 1.0i;
    fd.add_load(Load{.bus = "B", .s = {{"a", sa}, {"b", sb}, {"c", sc}}, .zip_ = {1.0, 0.0, 0.0}});
    const LoadFlowResult r = solve(fd, {.tol = 1e-13});
    ASSERT_TRUE(r.converged);

    // A constant-impedance share s at nominal voltage is the admittance conj(s) 1000 / vnom^2.
    Eigen::Matrix3cd yb = *line.y / 2.0;
    yb(0, 0) += std::conj(sa) * 1000.0 / (VNOM_LV * VNOM_LV);
    yb(1, 1) += std::conj(sb) * 1000.0 / (VNOM_LV * VNOM_LV);
    yb(2, 2) += std::conj(sc) * 1000.0 / (VNOM_LV * VNOM_LV);
    const Eigen::Vector3cd vs(VNOM_LV, VNOM_LV * A * A, VNOM_LV * A);
    const Eigen::Vector3cd vb = (Eigen::Matrix3cd::Identity() + line.z * yb).partialPivLu().solve(vs);
    for (int ph = 0; ph < 3; ++ph) {
        SCOPED_TRACE(ph);
        // Converged to 1e-13 pu of 231 V.
        EXPECT_NEAR(std::abs(r.V(1, ph) - vb(ph)), 0.0, 1e-9);
    }
    // The mutual terms carry the unbalance into phase b although its own load is the lightest.
    EXPECT_GT(r.vuf_pct(1), 0.1);
    expectConservation(r);
}

TEST(Sweep, UnbalancedLowVoltageFeederConservesPower) {
    const Feeder fd = lv_feeder_unbalanced();
    const LoadFlowResult r = solve(fd, {.tol = 1e-12});
    ASSERT_TRUE(r.converged);
    expectConservation(r);
    EXPECT_EQ(r.bus_names.size(), 7U);
    EXPECT_EQ(r.branch_names, (std::vector<std::string>{"C1", "C2", "C3", "C4", "C5", "TR1"}));
    // Cables charge: the shunt power is capacitive.
    EXPECT_LT(r.S_shunt.imag(), 0.0);
    // Single-phase PV and unequal loads unbalance the far end more than the transformer bus.
    EXPECT_GT(r.vuf_pct(6), r.vuf_pct(1));
    // The transformer loads against its rated secondary current.
    const double largest = r.I_branch.row(5).cwiseAbs().maxCoeff();
    EXPECT_NEAR(r.loading_pct(5), 100.0 * largest / fd.transformers[0].i_rated(), 1e-12);
    EXPECT_NEAR(r.loading_pct(0), 100.0 * r.I_branch.row(0).cwiseAbs().maxCoeff() / 210.0, 1e-12);
    // PV5 is under volt-var: its reactive power is what its curve gives at its final mean voltage.
    const double v5 = (r.v_pu(6, 0) + r.v_pu(6, 1) + r.v_pu(6, 2)) / 3.0;
    EXPECT_NEAR(r.der_power("PV5").imag(), der_setpoint(fd.der("PV5"), v5).q, 1e-9);
    EXPECT_EQ(r.S_der.size(), 3U);
    EXPECT_EQ(r.S_der[0].first, "PV3a");
}

// Random radial feeders with coupled, charged lines, star and delta ZIP loads and DERs under every mode.
Feeder randomFeeder(unsigned seed, int n) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Feeder fd{.source = "B0"};
    fd.add_bus("B0", 0.4);
    const char* modes[] = {"pf", "q", "volt_var", "volt_watt", "vv_vw"};
    for (int k = 1; k < n; ++k) {
        const std::string name = fmt::format("B{}", k);
        fd.add_bus(name, 0.4);
        const int parent = static_cast<int>(u(rng) * k);
        const std::string frm = fmt::format("B{}", parent);
        // Half the lines are drawn from the downstream end.
        const bool backwards = u(rng) < 0.5;
        fd.add_line(Line::from_sequence({.frm = backwards ? name : frm,
                                         .to = backwards ? frm : name,
                                         .length_km = 0.02 + 0.05 * u(rng),
                                         .r1 = 0.2 + 0.2 * u(rng),
                                         .x1 = 0.08,
                                         .c1_nf = 200.0 * u(rng)}));
        const double p = 2.0 + 6.0 * u(rng);
        if (u(rng) < 0.5) {
            fd.add_load(Load{.bus = name,
                             .s = {{"a", p}, {"b", 0.5 * p + 1.0i}, {"c", 0.2 * p}},
                             .zip_ = {0.3, 0.2, 0.5}});
        } else {
            fd.add_load(Load{
                .bus = name, .s = {{"ab", p + 1.0i}, {"ca", 0.5 * p}}, .conn = "D", .zip_ = {0.2, 0.3, 0.5}});
        }
        if (u(rng) < 0.3) {
            fd.add_der(DER::create({.bus = name,
                                    .s_kva = 5.0,
                                    .p_kw = 4.0 * u(rng),
                                    .phases = u(rng) < 0.5 ? "abc" : "b",
                                    .control = {.mode = modes[static_cast<int>(u(rng) * 5)], .pf = 0.95}}));
        }
    }
    return fd;
}

TEST(Sweep, RandomRadialFeedersConservePower) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        const LoadFlowResult r = solve(randomFeeder(seed, 40), {.tol = 1e-12});
        ASSERT_TRUE(r.converged);
        expectConservation(r);
    }
}

TEST(Sweep, DeltaLoadDrawsItsPairPower) {
    Feeder fd = one_line(0.05, 0.02);
    fd.add_load(Load{.bus = "B", .s = {{"ab", 6.0 + 2.0i}, {"bc", 3.0}, {"ca", 1.0 + 1.0i}}, .conn = "delta"});
    const LoadFlowResult r = solve(fd);
    ASSERT_TRUE(r.converged);
    // Constant power at any voltage: exactly the sum of the pair powers, within rounding.
    EXPECT_NEAR(r.S_load.real(), 10.0, 1e-9);
    EXPECT_NEAR(r.S_load.imag(), 3.0, 1e-9);
    // A delta load has no neutral current: the three phase currents of the line sum to zero.
    EXPECT_NEAR(std::abs(r.I_branch.row(0).sum()), 0.0, 1e-9);
    expectConservation(r);
}

TEST(LoadCurrent, ZipLawStarAndDelta) {
    const Phasors nominal{VNOM_LV, VNOM_LV * A * A, VNOM_LV * A};
    const Load star{.bus = "B", .s = {{"a", 10.0 + 5.0i}}};
    const Phasors i = load_current(star, nominal, VNOM_LV, 1.0);
    EXPECT_NEAR(i[0].real(), 43.30, 0.005);
    EXPECT_NEAR(i[0].imag(), -21.65, 0.005);
    EXPECT_EQ(i[1], Complex(0.0, 0.0));
    EXPECT_EQ(i[2], Complex(0.0, 0.0));

    const Load impedance{.bus = "B", .s = {{"a", 10.0 + 5.0i}}, .zip_ = {1.0, 0.0, 0.0}};
    const Phasors low{0.9 * VNOM_LV, 0.0, 0.0};
    const Phasors iz = load_current(impedance, low, VNOM_LV, 1.0);
    // Rounding of one product and one division.
    EXPECT_NEAR(std::abs(iz[0] - 0.9 * i[0]), 0.0, 1e-12);

    // Constant current: |I| = |s| scale 1000 / vnom at any voltage.
    const Load current{.bus = "B", .s = {{"b", 10.0 + 5.0i}}, .zip_ = {0.0, 1.0, 0.0}};
    const Phasors ic = load_current(current, {0.0, 0.7 * nominal[1], 0.0}, VNOM_LV, 2.0);
    EXPECT_NEAR(std::abs(ic[1]), std::abs(10.0 + 5.0i) * 2000.0 / VNOM_LV, 1e-12);

    // A phase held at zero draws nothing and does not fail.
    EXPECT_EQ(load_current(star, {0.0, nominal[1], nominal[2]}, VNOM_LV, 1.0)[0], Complex(0.0, 0.0));

    const Complex s = 6.0 + 2.0i;
    const Load delta{.bus = "B", .s = {{"ab", s}}, .conn = "D", .zip_ = {1.0, 0.0, 0.0}};
    const Phasors id = load_current(delta, nominal, VNOM_LV, 1.0);
    EXPECT_NEAR(std::abs(id[0] + id[1]), 0.0, 1e-12);
    EXPECT_EQ(id[2], Complex(0.0, 0.0));
    // Nominal line-to-line voltage gives r = 1: the full pair power, whatever the ZIP shares.
    const Complex pair = (nominal[0] - nominal[1]) * std::conj(id[0]) / 1000.0;
    EXPECT_NEAR(std::abs(pair - s), 0.0, 1e-12);
}

TEST(LoadCurrent, ConnectionTextAndKeys) {
    const Phasors v{VNOM_LV, VNOM_LV * A * A, VNOM_LV * A};
    for (const char* conn : {"Y", "y"}) {
        SCOPED_TRACE(conn);
        EXPECT_NE(load_current(Load{.bus = "B", .s = {{"a", 1.0}}, .conn = conn}, v, VNOM_LV, 1.0)[0], Complex(0.0));
    }
    for (const char* conn : {"D", "delta", ""}) {
        SCOPED_TRACE(conn);
        const Load l{.bus = "B", .s = {{"a", 1.0}}, .conn = conn};
        expectError<core::KeyError>([&] { (void)load_current(l, v, VNOM_LV, 1.0); }, "'a'");
    }
    expectError<core::KeyError>([&] { (void)load_current(Load{.bus = "B", .s = {{"ab", 1.0}}}, v, VNOM_LV, 1.0); },
                                "'ab'");
}

Feeder sourceWithDer(double v_source_pu, InverterControl control, std::string name = "") {
    Feeder fd{.source = "S", .v_source_pu = v_source_pu};
    fd.add_bus("S", 0.4);
    fd.add_der(DER::create({.bus = "S", .s_kva = 100.0, .p_kw = 100.0, .control = std::move(control), .name = name}));
    return fd;
}

TEST(Sweep, SourceAloneConvergesAtOnce) {
    Feeder fd{.source = "S", .angle_source_deg = 30.0};
    fd.add_bus("S", 0.4);
    fd.add_load(Load::balanced("S", 3.0, 1.0));
    const LoadFlowResult r = solve(fd);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.iterations, 1);
    EXPECT_EQ(r.I_branch.rows(), 0);
    EXPECT_EQ(r.loss_branch.size(), 0);
    EXPECT_EQ(r.losses(), Complex(0.0, 0.0));
    EXPECT_NEAR(std::arg(r.V(0, 0)) * 180.0 / std::numbers::pi, 30.0, 1e-12);
    EXPECT_NEAR(std::arg(r.V(0, 1)) * 180.0 / std::numbers::pi, -90.0, 1e-12);
    EXPECT_NEAR(std::abs(r.S_source - r.S_load), 0.0, 1e-12);
}

TEST(Sweep, RetriesWithStrongerRelaxationOnlyForVoltVar) {
    // One iteration never converges here (the set-point moves), so S_der shows the relaxation of the last run:
    // q = relax x (target at 1.05 pu - value at 1.0 pu, which is 0), on a 200 kVA unit giving 100 kW so that
    // the circle leaves room for q.
    const auto lastQ = [](const char* mode, double relax) {
        Feeder fd{.source = "S", .v_source_pu = 1.05};
        fd.add_bus("S", 0.4);
        fd.add_der(DER::create({.bus = "S", .s_kva = 200.0, .p_kw = 100.0, .control = {.mode = mode}, .name = "G"}));
        const LoadFlowResult r = solve(fd, {.max_iter = 1, .relax = relax});
        EXPECT_FALSE(r.converged);
        EXPECT_EQ(r.iterations, 1);
        return r.der_power("G").imag();
    };
    const double target = interp_curve(1.05, InverterControl{}.vv_curve) * 200.0;
    double relax = 0.6;
    for (int k = 0; k < 3; ++k) relax /= 3.0;
    // 0.6, 0.2, 0.0667, 0.0222: three retries, the last one below 0.05 is final.
    EXPECT_DOUBLE_EQ(lastQ("volt_var", 0.6), relax * target);
    EXPECT_DOUBLE_EQ(lastQ("vv_vw", 0.6), relax * target);
    EXPECT_DOUBLE_EQ(lastQ("volt_var", 0.05), 0.05 * target);
    EXPECT_DOUBLE_EQ(lastQ("volt_var", 0.06), 0.06 / 3.0 * target);
    // A fixed reactive power never moves, so one iteration converges at once.
    Feeder fixed = sourceWithDer(1.05, {.mode = "q", .q_kvar = 10.0});
    EXPECT_TRUE(solve(fixed, {.max_iter = 1}).converged);
    // Volt-watt alone never retries: p = 100 + 0.6 (limit at 1.08 pu - 100).
    Feeder watt = sourceWithDer(1.08, {.mode = "volt_watt"}, "W");
    const LoadFlowResult r = solve(watt, {.max_iter = 1});
    EXPECT_FALSE(r.converged);
    EXPECT_NEAR(r.der_power("W").real(), 100.0 + 0.6 * (60.0 - 100.0), 1e-9);
}

// Weak feeder, steep volt-var: at relax 0.6 the set-point overshoots and oscillates between the curve's ends;
// a third of that step converges.
TEST(Sweep, OscillatingVoltVarConvergesOnRetry) {
    Feeder fd = one_line(0.02, 0.3);
    fd.add_load(Load::balanced("B", 20.0, 10.0));
    fd.add_der(DER::create({.bus = "B",
                            .s_kva = 60.0,
                            .p_kw = 10.0,
                            .control = {.mode = "volt_var", .vv_curve = {{0.97, 1.0}, {1.0, -1.0}}},
                            .name = "Q"}));
    const LoadFlowResult retried = solve(fd);
    const LoadFlowResult direct = solve(fd, {.relax = 0.6 / 3.0});
    ASSERT_TRUE(retried.converged);
    EXPECT_EQ(retried.iterations, direct.iterations);
    EXPECT_EQ(retried.V, direct.V);
    expectConservation(retried);
}

TEST(Sweep, DersOfOneNameKeepTheirOwnSetPoints) {
    Feeder fd = one_line(0.05, 0.02);
    fd.add_load(Load::balanced("B", 150.0, 30.0));
    fd.add_der(DER::create({.bus = "B", .s_kva = 100.0, .p_kw = 100.0, .name = "PV"}));
    fd.add_der(DER::create({.bus = "B", .s_kva = 10.0, .p_kw = 10.0, .name = "PV"}));
    const LoadFlowResult r = solve(fd);
    ASSERT_TRUE(r.converged);
    ASSERT_EQ(r.S_der.size(), 1U);
    EXPECT_NEAR(r.S_der[0].second.real(), 110.0, 1e-9);
    expectConservation(r);
}

TEST(Sweep, RefusesADerOnAMissingPhaseAndAnUnknownBus) {
    Feeder fd{.source = "S"};
    fd.add_bus("S", 0.4);
    fd.add_bus("B", 0.4, "a");
    fd.add_line(Line::balanced("S", "B", 0.05, 0.02));
    Feeder missing = fd;
    missing.add_der(DER::create({.bus = "B", .s_kva = 5.0, .p_kw = 5.0, .phases = "ca"}));
    expectError<core::LoadFlowError>([&] { (void)solve(missing); }, "DER PV1 : phase c absente au noeud B");
    Feeder none = fd;
    none.add_der(DER::create({.bus = "B", .s_kva = 5.0, .p_kw = 5.0, .phases = ""}));
    expectError<core::LoadFlowError>([&] { (void)solve(none); }, "DER PV1 : aucune phase raccordée");
    Feeder unknownDer = fd;
    unknownDer.add_der(DER::create({.bus = "N9", .s_kva = 5.0, .p_kw = 5.0}));
    expectError<core::KeyError>([&] { (void)solve(unknownDer); }, "'N9'");
    Feeder unknownLoad = fd;
    unknownLoad.add_load(Load::balanced("N8", 1.0, 0.0));
    expectError<core::KeyError>([&] { (void)solve(unknownLoad); }, "'N8'");
    Feeder badKey = fd;
    badKey.add_load(Load{.bus = "B", .s = {{"x", 1.0}}});
    expectError<core::KeyError>([&] { (void)solve(badKey); }, "'x'");
    expectError<core::ValueError>([&] { (void)solve(fd, {.max_iter = 0}); },
                                  "max_iter doit valoir au moins 1 (0 donné)");
    expectError<core::ValueError>([&] { (void)solve(fd, {}, PhaseArray::Zero(3, 3)); },
                                  "tensions initiales v0 : 3 lignes pour 2 noeuds");
}

TEST(Sweep, ZeroRatedDerDeliversNothing) {
    Feeder fd = sourceWithDer(1.0, {.mode = "volt_var"});
    fd.ders[0].s_kva = 0.0;
    const LoadFlowResult r = solve(fd);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.der_power("PV1"), Complex(0.0, 0.0));
}

TEST(Sweep, NonFiniteLoadsDiverge) {
    for (const double scale : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(scale);
        expectError<core::LoadFlowError>([&] { (void)solve(ieee33(), {.load_scale = scale}); },
                                         "divergence du balayage (tensions non finies) : réseau trop chargé ?");
    }
    // A huge finite scale throws the sweep far from any fixed point: it ends either non-finite (the error) or
    // finite and not converged (a result); never converged, never another failure.
    try {
        EXPECT_FALSE(solve(ieee33(), {.load_scale = 1e300}).converged);
    } catch (const core::LoadFlowError& e) {
        EXPECT_STREQ(e.what(), "divergence du balayage (tensions non finies) : réseau trop chargé ?");
    }
}

TEST(Sweep, FlatStartCarriesTheTransformerRatio) {
    Feeder fd{.source = "MV"};
    fd.add_bus("MV", 20.0);
    fd.add_bus("LV", 0.4);
    fd.add_transformer(Transformer{.frm = "MV", .to = "LV", .kv1 = 20.0, .kv2 = 0.4, .s_kva = 250.0});
    const LoadFlowResult r = solve(fd);
    // Without load nothing changes from the flat start: it already held the secondary voltage.
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.iterations, 1);
    EXPECT_NEAR(r.v_pu(1, 0), 1.0, 1e-12);
    EXPECT_EQ(r.loading_pct(0), 0.0);
}

TEST(Sweep, LineDrawnBackwardsIsCountedFromItsUpstreamEnd) {
    Feeder fd{.source = "S"};
    fd.add_bus("S", 0.4);
    fd.add_bus("B", 0.4);
    fd.add_line(Line::balanced("B", "S", 0.05, 0.02, "", 100.0));
    fd.add_load(Load::balanced("B", 30.0, 9.0));
    const LoadFlowResult r = solve(fd, {.tol = 1e-12});
    ASSERT_TRUE(r.converged);
    EXPECT_EQ(r.branch_names, std::vector<std::string>{"B-S"});
    const Complex sentPerPhase = r.S_from(0, 0);
    EXPECT_GT(sentPerPhase.real(), 10.0);
    // Converged to 1e-12 pu on 30 kW.
    EXPECT_NEAR(std::abs(r.S_from.row(0).sum() - (r.S_load + r.losses())), 0.0, 1e-9);
    EXPECT_NEAR(r.loading_pct(0), std::abs(r.I_branch(0, 0)), 1e-9);
}

TEST(Sweep, SourceImpedanceAndWarmStart) {
    Feeder fd = lv_feeder_unbalanced();
    fd.z_source = Eigen::Matrix3cd::Identity() * Complex(0.5, 2.0);
    const LoadFlowResult r = solve(fd, {.tol = 1e-12});
    ASSERT_TRUE(r.converged);
    // The source power is that of the ideal voltage behind the impedance: its losses come on top.
    Complex itot = 0.0;
    const Eigen::Vector3cd i = r.I_branch.row(5).transpose() / fd.transformers[0].ratio();
    for (int ph = 0; ph < 3; ++ph) itot += std::norm(i(ph)) * Complex(0.5, 2.0) / 1000.0;
    expectConservation(r, itot);
    EXPECT_LT(r.v_pu(0, 0), 1.0);

    // The DER set-points start again from their value at 1.0 pu, so the warm start saves only the voltage
    // iterations, not those of the volt-var unit.
    const LoadFlowResult warm = solve(fd, {.tol = 1e-12}, r.V);
    ASSERT_TRUE(warm.converged);
    EXPECT_LE(warm.iterations, r.iterations);
    EXPECT_NEAR((warm.V - r.V).cwiseAbs().maxCoeff() / VNOM_LV, 0.0, 1e-11);
}

// Malformed feeders end in a typed error with a French text or in a result, never in another failure.
TEST(Sweep, BadFeedersGiveAnErrorOrAResult) {
    struct Case {
        std::string what;
        void (*spoil)(Feeder&);
    };
    const Case cases[] = {
        {"zero bus voltage", [](Feeder& fd) { fd.add_bus("N3", 0.0); }},
        {"zero ampacity", [](Feeder& fd) { fd.lines[0].ampacity = 0.0; }},
        {"zero secondary voltage", [](Feeder& fd) { fd.transformers[0].kv2 = 0.0; }},
        {"zero transformer rating", [](Feeder& fd) { fd.transformers[0].s_kva = 0.0; }},
        {"NaN load power", [](Feeder& fd) { fd.loads[1].s[0].second = std::numeric_limits<double>::quiet_NaN(); }},
        {"huge load power", [](Feeder& fd) { fd.loads[1].s[0].second = 1e300; }},
        {"empty volt-var curve", [](Feeder& fd) { fd.ders[2].control.vv_curve.clear(); }},
        {"unordered volt-var curve", [](Feeder& fd) { fd.ders[2].control.vv_curve = {{1.1, -0.4}, {0.9, 0.4}}; }},
        {"NaN DER power", [](Feeder& fd) { fd.ders[0].p_kw = std::numeric_limits<double>::quiet_NaN(); }},
        {"duplicate DER names", [](Feeder& fd) { fd.ders[1].name = fd.ders[0].name; }},
        {"NaN source voltage", [](Feeder& fd) { fd.v_source_pu = std::numeric_limits<double>::quiet_NaN(); }},
        {"phase letter outside abc", [](Feeder& fd) { fd.add_bus("N4", 0.4, "abx"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Feeder fd = lv_feeder_unbalanced();
        c.spoil(fd);
        try {
            const LoadFlowResult r = solve(fd);
            EXPECT_EQ(r.bus_names.size(), fd.buses.size());
        } catch (const core::ValueError& e) {
            EXPECT_GT(std::string(e.what()).size(), 3U);
        } catch (const core::ServerError& e) {
            // LoadFlowError and KeyError
            EXPECT_GT(std::string(e.what()).size(), 2U);
        }
    }
}

TEST(Sweep, DoesNotChangeTheFeeder) {
    const Feeder fd = lv_feeder_unbalanced();
    Feeder copy = fd;
    (void)solve(copy);
    EXPECT_EQ(copy.ders[2].p_kw, fd.ders[2].p_kw);
    EXPECT_EQ(copy.loads[0].s, fd.loads[0].s);
}

}  // namespace
}  // namespace tarvolt::der
