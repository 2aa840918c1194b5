#include "circuits/induction_circuit.hpp"

#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace tarvolt::circuits {
namespace {

using namespace std::complex_literals;

// Reference values are quoted to five or six significant digits: half a unit of the last one.
constexpr double QUOTED = 5e-6;

// Thevenin equivalent of the stator and magnetising branches seen from the rotor, for the closed-form
// breakdown torque: T = |Vth|^2 / (2 (Rth +- sqrt(Rth^2 + (Xth + Xr)^2))) at s = +-Rr / sqrt(...).
struct Thevenin {
    std::complex<double> v;
    std::complex<double> z;
};

Thevenin thevenin(const Circuit& c) {
    const std::complex<double> stator(c.rs(), c.xs());
    const std::complex<double> zm(0.0, c.xm());
    return {.v = zm / (stator + zm), .z = zm * stator / (stator + zm)};
}

TEST(InductionCircuit, ImpedanceAndSteadyValuesOfTheDefaultMachine) {
    const Circuit c;
    EXPECT_EQ(c.z(0.0), 0.01 + 3.08i);
    EXPECT_EQ(c.z(1e-13), 0.01 + 3.08i);
    const SteadyPoint idle = c.steady(1.0, 0.0);
    EXPECT_EQ(idle.te, 0.0);
    // The compiler folds a constant complex quotient with exact rounding, the run-time division may differ in
    // the last bit.
    EXPECT_LT(std::abs(idle.i - std::complex<double>(1.0) / (0.01 + 3.08i)), 1e-16);
    const std::complex<double> locked = c.z(1.0);
    EXPECT_NEAR(locked.real(), 0.038459, QUOTED);
    EXPECT_NEAR(locked.imag(), 0.158199, QUOTED);
    EXPECT_NEAR(std::abs(locked), 0.16281, QUOTED);
    const SteadyPoint start = c.steady(1.0, 1.0);
    EXPECT_NEAR(std::abs(start.i), 6.1422, 5e-5);
    EXPECT_NEAR(start.te, 1.0737, 5e-5);
}

// Xm is lossless, so the absorbed active power is the stator copper loss plus the air-gap power (the torque).
TEST(InductionCircuit, ActivePowerIsStatorLossPlusAirGapPower) {
    const Circuit c(0.02, 0.1, 2.5, 0.04, 0.12);
    for (const double s : {1.0, 0.3, 0.02, -0.02, -0.5, 2.0}) {
        for (const std::complex<double> v : {std::complex<double>(1.0), 0.6 + 0.3i}) {
            SCOPED_TRACE(s);
            const SteadyPoint pt = c.steady(v, s);
            const double current = std::abs(pt.i);
            // Rounding of a few complex operations on values of order 10.
            EXPECT_NEAR(pt.s.real(), current * current * c.rs() + pt.te, 1e-13);
            EXPECT_NEAR(pt.te, std::norm(v) * c.te1(s), 1e-13);
        }
    }
}

TEST(InductionCircuit, ExtremeTorquesMatchTheClosedForm) {
    for (const Circuit& c : {Circuit(), Circuit(0.02, 0.1, 2.5, 0.04, 0.12), Circuit(0.0, 0.05, 4.0, 0.01, 0.05)}) {
        SCOPED_TRACE(c.rr());
        const Thevenin th = thevenin(c);
        const double root = std::hypot(th.z.real(), th.z.imag() + c.xr());
        const double v2 = std::norm(th.v);
        // The torque is flat at its extremum: golden section pins the abscissa to about sqrt(eps) of the interval.
        EXPECT_NEAR(c.s_tmax(), c.rr() / root, 1e-7);
        EXPECT_NEAR(c.s_tmin(), -c.rr() / root, 1e-7);
        EXPECT_NEAR(c.te1(c.s_tmax()), v2 / (2 * (th.z.real() + root)), 1e-12);
        EXPECT_NEAR(c.te1(c.s_tmin()), v2 / (2 * (th.z.real() - root)), 1e-12);
    }
    const Circuit c;
    EXPECT_NEAR(c.s_tmax(), 0.189588, QUOTED);
    EXPECT_NEAR(c.te1(c.s_tmax()), 2.82820, QUOTED);
    EXPECT_NEAR(c.s_tmin(), -0.189588, QUOTED);
    EXPECT_NEAR(c.te1(c.s_tmin()), -3.18896, QUOTED);
    // A breakdown slip beyond standstill leaves the search at the end of its interval.
    const Circuit soft(0.01, 0.08, 3.0, 0.5, 0.08);
    EXPECT_NEAR(soft.s_tmax(), 1.0, 1e-12);
    EXPECT_NEAR(soft.s_tmin(), -1.0, 1e-12);
}

TEST(InductionCircuit, OperatingSlips) {
    const Circuit c;
    struct Case {
        std::string name;
        std::complex<double> v;
        double t0;
        double k;
        double s;
        bool ok;
        double tolerance;
    };
    const double smin = c.s_tmin();
    const std::vector<Case> cases{
        {"motor", 1.0, 0.8, 2.0, 0.024847, true, QUOTED},
        {"motor under a complex voltage", 0.6 + 0.8i, 0.8, 2.0, 0.024847, true, QUOTED},
        {"motor under a reversed voltage", -1.0, 0.8, 2.0, 0.024847, true, QUOTED},
        {"generator", 1.0, -0.8, 2.0, -0.025344, true, QUOTED},
        {"motor at half voltage", 0.5, 0.8, 2.0, 0.113830, true, QUOTED},
        {"constant torque above the reduced breakdown torque", 0.5, 0.8, 0.0, 1.0, false, 0.0},
        {"driving torque above the pull-out torque", 1.0, -3.5, 2.0, smin, false, 0.0},
        {"no load", 1.0, 0.0, 2.0, 0.0, true, 0.0},
        {"no load and no voltage", 0.0, 1e-13, 2.0, 0.0, true, 0.0},
        {"motor without voltage", 0.0, 0.8, 2.0, 1.0, false, 0.0},
        {"motor below a micro-volt", 9e-7, 0.8, 2.0, 1.0, false, 0.0},
        {"generator without voltage", 0.0, -0.8, 2.0, smin, false, 0.0},
        // Torques too small for a sign change inside [1e-9, s_tmax]: the root lies nearer synchronous speed.
        {"tiny motor torque", 1.0, 1e-8, 2.0, 3.16217e-10, true, 5e-16},
        {"tiny generator torque", 1.0, -1e-8, 2.0, -3.16217e-10, true, 5e-16},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        const SlipSolution got = c.solve_slip(cs.v, cs.t0, cs.k);
        EXPECT_NEAR(got.s, cs.s, cs.tolerance);
        EXPECT_EQ(got.ok, cs.ok);
        if (got.ok && cs.t0 != 0.0 && std::abs(cs.v) > 0) {
            // The balance itself: electrical torque equals load torque (to the bisection's last halving).
            const double load = cs.t0 > 0 ? cs.t0 * std::pow(1.0 - got.s, cs.k) : cs.t0;
            EXPECT_NEAR(std::norm(cs.v) * c.te1(got.s), load, 1e-12 * std::max(1.0, std::abs(cs.t0)) + 1e-15);
            // The stable side: between synchronous speed and the breakdown slip.
            EXPECT_LT(std::abs(got.s), c.s_tmax());
        }
    }
    EXPECT_EQ(c.solve_slip(0.6 + 0.8i, 0.8).s, c.solve_slip(1.0, 0.8).s);
}

// The searches as plain loops: every golden-section pass evaluates both points, every bisection runs all
// its 100 halvings. The circuit leaves out evaluations and passes that cannot change anything, and the
// breakdown slips it is handed; none of that may move a single bit.
double plainGolden(double a, double b, const std::function<double(double)>& f) {
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    double x1 = b - g * (b - a);
    double x2 = a + g * (b - a);
    for (int pass = 0; pass < 80; ++pass) {
        if (f(x1) > f(x2)) {
            b = x2;
        } else {
            a = x1;
        }
        x1 = b - g * (b - a);
        x2 = a + g * (b - a);
    }
    return (a + b) / 2.0;
}

double plainBisection(double a, double b, double fa, const std::function<double(double)>& f) {
    for (int pass = 0; pass < 100; ++pass) {
        const double m = (a + b) / 2.0;
        const double fm = f(m);
        if ((fm > 0) == (fa > 0)) {
            a = m;
            fa = fm;
        } else {
            b = m;
        }
    }
    return (a + b) / 2.0;
}

SlipSolution plainSlip(const Circuit& c, double vm, double t0, double k) {
    const double vm2 = vm * vm;
    const auto te = [&c](double s) { return c.te1(s); };
    const double smax = plainGolden(1e-06, 1.0, te);
    const double smin = plainGolden(-1.0, -1e-06, [&c](double s) { return -c.te1(s); });
    if (std::abs(t0) < 1e-12) return {.s = 0.0, .ok = true};
    if (vm2 < 1e-12) return {.s = t0 > 0 ? 1.0 : smin, .ok = false};
    if (t0 > 0) {
        const auto f = [&](double s) { return vm2 * c.te1(s) - t0 * std::pow(1.0 - s, k); };
        if (f(smax) < 0) return {.s = 1.0, .ok = false};
        if (f(1e-9) > 0) return {.s = plainBisection(0.0, 1e-9, f(0.0), f), .ok = true};
        return {.s = plainBisection(1e-9, smax, f(1e-9), f), .ok = true};
    }
    const auto f = [&](double s) { return vm2 * c.te1(s) - t0; };
    if (f(smin) > 0) return {.s = smin, .ok = false};
    if (!(f(-1e-9) > 0)) return {.s = plainBisection(-1e-9, 0.0, f(-1e-9), f), .ok = true};
    return {.s = plainBisection(smin, -1e-9, f(smin), f), .ok = true};
}

TEST(InductionCircuit, SearchesGiveTheBitsOfTheirPlainLoops) {
    std::vector<Circuit> circuits{Circuit(), Circuit(0.0, 0.1, 2.5, 0.2, 0.12), Circuit(0.03, 0.15, 4.0, 0.011, 0.2),
                                  Circuit(0.0, 0.0, 1.0, 5.0, 0.0), Circuit(0.01, -0.05, 3.0, 0.03, 0.08),
                                  // far outside real machines: a huge or tiny magnetising reactance
                                  Circuit(0.08, 0.0, 1e6, 0.003, 0.0), Circuit(0.01, 0.0, 1e-3, 0.03, 0.2),
                                  Circuit(0.0, 0.0, 50.0, 1e-4, 0.0)};
    // Per-unit parameters drawn over the ranges of real cage machines and beyond.
    std::mt19937 draw(20240607);
    const auto between = [&draw](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(draw); };
    for (int n = 0; n < 24; ++n) {
        circuits.emplace_back(between(0.0, 0.08), between(0.0, 0.25), between(0.8, 6.0), between(0.003, 0.3),
                              between(0.0, 0.25));
    }
    // Magnetising reactances and rotor resistances over many decades.
    for (int n = 0; n < 24; ++n) {
        circuits.emplace_back(between(0.0, 0.5), between(0.0, 0.5), std::pow(10.0, between(-3.0, 6.0)),
                              std::pow(10.0, between(-5.0, 0.0)), between(0.0, 0.5));
    }
    const std::vector<double> voltages{1.0, 0.97, 0.5, 1.1, 0.0};
    const std::vector<double> torques{0.8, 0.05, 1e-8, 1e-11, 2.7, 6.0, -0.8, -1e-8, -1e-11, -0.3, -3.5, 0.0};
    for (std::size_t n = 0; n < circuits.size(); ++n) {
        const Circuit& c = circuits[n];
        SCOPED_TRACE(n);
        EXPECT_EQ(c.s_tmax(), plainGolden(1e-06, 1.0, [&c](double s) { return c.te1(s); }));
        EXPECT_EQ(c.s_tmin(), plainGolden(-1.0, -1e-06, [&c](double s) { return -c.te1(s); }));
        BreakdownSlips known;  // one for the circuit, shared by every voltage and torque below
        for (const double t0 : torques) {
            for (const double k : {2.0, 0.0, 1.3}) {
                for (const double v : voltages) {
                    SCOPED_TRACE(testing::Message() << "t0 " << t0 << " k " << k << " v " << v);
                    const SlipSolution plain = plainSlip(c, v, t0, k);
                    const SlipSolution got = c.solve_slip(v, t0, k);
                    EXPECT_EQ(got.s, plain.s);
                    EXPECT_EQ(got.ok, plain.ok);
                    const SlipSolution kept = c.solve_slip(v, t0, k, known);
                    EXPECT_EQ(kept.s, plain.s);
                    EXPECT_EQ(kept.ok, plain.ok);
                }
            }
        }
        ASSERT_TRUE(known.tmax.has_value());
        ASSERT_TRUE(known.tmin.has_value());
        EXPECT_EQ(*known.tmax, c.s_tmax());
        EXPECT_EQ(*known.tmin, c.s_tmin());
    }
}

// Only the side a torque needs is searched, and only where the search would have run.
TEST(InductionCircuit, BreakdownSlipsAreSearchedWhereNeeded) {
    const Circuit c;
    BreakdownSlips known;
    (void)c.solve_slip(1.0, 0.0, 2.0, known);
    (void)c.solve_slip(0.0, 0.8, 2.0, known);
    EXPECT_FALSE(known.tmax.has_value());
    EXPECT_FALSE(known.tmin.has_value());
    (void)c.solve_slip(1.0, 0.8, 2.0, known);
    EXPECT_TRUE(known.tmax.has_value());
    EXPECT_FALSE(known.tmin.has_value());
    (void)c.solve_slip(0.0, -0.8, 2.0, known);
    EXPECT_TRUE(known.tmin.has_value());
}

TEST(InductionCircuit, SummaryAtStartAndAtTheLoadPoint) {
    const Circuit c;
    const core::OrderedMap bare = c.summary();
    std::vector<std::string> keys;
    for (const auto& [key, value] : bare) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"I_start", "T_start", "T_max", "s_Tmax", "Z_start"}));
    EXPECT_NEAR(bare.get("I_start").asReal(), 6.1422, 5e-5);
    EXPECT_EQ(bare.get("Z_start"), core::Value(c.z(1.0)));

    const core::OrderedMap motor = c.summary(0.8);
    keys.clear();
    for (const auto& [key, value] : motor) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"I_start", "T_start", "T_max", "s_Tmax", "Z_start", "s", "ok", "P",
                                              "Q", "I", "cosphi"}));
    EXPECT_EQ(motor.get("ok"), core::Value(true));
    EXPECT_NEAR(motor.get("P").asReal(), 0.76840, QUOTED);
    EXPECT_NEAR(motor.get("Q").asReal(), 0.41921, QUOTED);
    EXPECT_NEAR(motor.get("I").asReal(), 0.87532, QUOTED);
    EXPECT_NEAR(motor.get("cosphi").asReal(), 0.87785, QUOTED);

    const core::OrderedMap generator = c.summary(-0.8);
    EXPECT_NEAR(generator.get("P").asReal(), -0.79182, QUOTED);
    EXPECT_NEAR(generator.get("cosphi").asReal(), -0.87572, QUOTED);
}

TEST(InductionCircuit, TransientParameters) {
    const TransientParameters t = Circuit().transient();
    EXPECT_NEAR(t.x_transient, 0.157922, QUOTED);
    EXPECT_DOUBLE_EQ(t.x_open, 3.08);
    EXPECT_NEAR(t.t0_times_omega, 102.667, 5e-4);
}

TEST(InductionCircuit, RefusesAMissingMagnetisingOrRotorBranch) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { double xm; double rr; };
    for (const Case& c : {Case{0.0, 0.03}, Case{3.0, -0.03}, Case{nan, 0.03}, Case{3.0, nan}, Case{inf, 0.03}}) {
        SCOPED_TRACE(c.xm);
        try {
            (void)Circuit(0.01, 0.08, c.xm, c.rr, 0.08);
            ADD_FAILURE() << "accepted";
        } catch (const core::ValueError& e) {
            EXPECT_STREQ(e.what(), "machine asynchrone : Xm et Rr doivent être positifs");
        }
    }
    EXPECT_THROW((void)Circuit(nan, 0.08, 3.0, 0.03, 0.08), core::ValueError);
    // A negative stator reactance can cancel the magnetising one at synchronous speed: no current is defined.
    const Circuit cancelled(0.0, -3.0, 3.0, 0.03, 0.08);
    try {
        (void)cancelled.steady(1.0, 0.0);
        ADD_FAILURE() << "accepted";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "machine asynchrone : impédance d'entrée nulle");
    }
    EXPECT_NO_THROW((void)Circuit(0.0, 0.08, 3.0, 0.03, 0.08));
    EXPECT_NO_THROW((void)Circuit(-0.01, -0.08, 3.0, 0.03, -0.08));
}

}  // namespace
}  // namespace tarvolt::circuits
