#include "circuits/induction_circuit.hpp"

#include <cmath>

#include "core/errors.hpp"

namespace tarvolt::circuits {
namespace {

// Below this slip the rotor branch is open: the machine turns at synchronous speed.
constexpr double SYNCHRONOUS_SLIP = 1e-12;
constexpr int GOLDEN_PASSES = 80;
constexpr int BISECTION_PASSES = 100;
// Ends of the stable brackets next to synchronous speed; a torque too small for a sign change inside them has
// its root between the end and synchronous speed, where the balance is exactly -t0.
constexpr double BRACKET_END = 1e-9;

// Maximum of f on [a, b]. Both interior points are evaluated afresh in every pass, so the sequence of
// abscissae depends only on a, b and n, never on how f is evaluated.
template <class F>
double golden(double a, double b, const F& f, int n) {
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    double x1 = b - g * (b - a);
    double x2 = a + g * (b - a);
    for (int pass = 0; pass < n; ++pass) {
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

// Exactly BISECTION_PASSES halvings with no early exit; a balance of exactly zero counts as not positive.
template <class F>
double bisect(double a, double b, double fa, const F& f) {
    for (int pass = 0; pass < BISECTION_PASSES; ++pass) {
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

}  // namespace

Circuit::Circuit(double rs, double xs, double xm, double rr, double xr)
    : rs_(rs), xs_(xs), xm_(xm), rr_(rr), xr_(xr) {
    // Written as "not greater" so that a NaN is refused with the same text as a zero.
    if (!(xm_ > 0.0) || !(rr_ > 0.0) || !std::isfinite(xm_) || !std::isfinite(rr_)) {
        throw core::ValueError("machine asynchrone : Xm et Rr doivent être positifs");
    }
    if (!std::isfinite(rs_) || !std::isfinite(xs_) || !std::isfinite(xr_)) {
        throw core::ValueError("machine asynchrone : Rs, Xs et Xr doivent être finis");
    }
}

std::complex<double> Circuit::z(double s) const {
    const std::complex<double> zm(0.0, xm_);
    const std::complex<double> stator(rs_, xs_);
    if (std::abs(s) < SYNCHRONOUS_SLIP) return stator + zm;
    const std::complex<double> zr(rr_ / s, xr_);
    return stator + zm * zr / (zm + zr);
}

SteadyPoint Circuit::steady(std::complex<double> v, double s) const {
    const std::complex<double> impedance = z(s);
    // Only circuits with negative reactances can cancel out; a division by zero would leave NaN powers.
    if (impedance == std::complex<double>(0.0, 0.0)) {
        throw core::ValueError("machine asynchrone : impédance d'entrée nulle");
    }
    const std::complex<double> current = v / impedance;
    const std::complex<double> power = v * std::conj(current);
    if (std::abs(s) < SYNCHRONOUS_SLIP) return {.s = power, .te = 0.0, .i = current};
    const std::complex<double> zm(0.0, xm_);
    const std::complex<double> zr(rr_ / s, xr_);
    const double ir = std::abs(current * zm / (zm + zr));
    return {.s = power, .te = ir * ir * rr_ / s, .i = current};
}

double Circuit::te1(double s) const { return steady(1.0, s).te; }

double Circuit::s_tmax() const {
    return golden(1e-06, 1.0, [this](double s) { return te1(s); }, GOLDEN_PASSES);
}

double Circuit::s_tmin() const {
    return golden(-1.0, -1e-06, [this](double s) { return -te1(s); }, GOLDEN_PASSES);
}

SlipSolution Circuit::solve_slip(std::complex<double> v, double t0, double k) const {
    const double vm = std::abs(v);
    const double vm2 = vm * vm;
    if (std::abs(t0) < 1e-12) return {.s = 0.0, .ok = true};
    if (vm2 < 1e-12) return t0 > 0 ? SlipSolution{.s = 1.0, .ok = false} : SlipSolution{.s = s_tmin(), .ok = false};
    if (t0 > 0) {
        const auto f = [&](double s) { return vm2 * te1(s) - t0 * std::pow(1.0 - s, k); };
        const double sm = s_tmax();
        if (f(sm) < 0) return {.s = 1.0, .ok = false};
        const double fa = f(BRACKET_END);
        if (fa > 0) return {.s = bisect(0.0, BRACKET_END, f(0.0), f), .ok = true};
        return {.s = bisect(BRACKET_END, sm, fa, f), .ok = true};
    }
    const auto f = [&](double s) { return vm2 * te1(s) - t0; };
    const double sm = s_tmin();
    const double fm = f(sm);
    if (fm > 0) return {.s = sm, .ok = false};
    const double fb = f(-BRACKET_END);
    if (!(fb > 0)) return {.s = bisect(-BRACKET_END, 0.0, fb, f), .ok = true};
    return {.s = bisect(sm, -BRACKET_END, fm, f), .ok = true};
}

core::OrderedMap Circuit::summary() const {
    const SteadyPoint start = steady(1.0, 1.0);
    const double sm = s_tmax();
    core::OrderedMap out;
    out.set("I_start", std::abs(start.i));
    out.set("T_start", start.te);
    out.set("T_max", te1(sm));
    out.set("s_Tmax", sm);
    out.set("Z_start", z(1.0));
    return out;
}

core::OrderedMap Circuit::summary(double t0, double k) const {
    core::OrderedMap out = summary();
    const SlipSolution slip = solve_slip(1.0, t0, k);
    const SteadyPoint point = steady(1.0, slip.s);
    const double magnitude = std::abs(point.s);
    out.set("s", slip.s);
    out.set("ok", slip.ok);
    out.set("P", point.s.real());
    out.set("Q", point.s.imag());
    out.set("I", std::abs(point.i));
    out.set("cosphi", magnitude == 0.0 ? 1.0 : point.s.real() / magnitude);
    return out;
}

TransientParameters Circuit::transient() const {
    return {.x_transient = xs_ + xm_ * xr_ / (xm_ + xr_), .x_open = xs_ + xm_, .t0_times_omega = (xr_ + xm_) / rr_};
}

}  // namespace tarvolt::circuits
