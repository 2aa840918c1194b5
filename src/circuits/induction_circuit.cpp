#include "circuits/induction_circuit.hpp"

#include <cmath>
#include <limits>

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

// Maximum of f on [a, b]. Both interior points are taken afresh in every pass, so the sequence of
// abscissae depends only on a, b and n, never on how f is evaluated. f is a pure function of the abscissa:
// a point that falls on the very double of a point of the previous pass takes that pass's value.
template <class F>
double golden(double a, double b, const F& f, int n) {
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    double x1 = b - g * (b - a);
    double x2 = a + g * (b - a);
    double seen1 = std::numeric_limits<double>::quiet_NaN();  // equal to no abscissa
    double seen2 = seen1;
    double value1 = 0.0;
    double value2 = 0.0;
    const auto at = [&](double x) {
        if (x == seen1) return value1;
        if (x == seen2) return value2;
        return f(x);
    };
    for (int pass = 0; pass < n; ++pass) {
        const double f1 = at(x1);
        const double f2 = at(x2);
        seen1 = x1;
        value1 = f1;
        seen2 = x2;
        value2 = f2;
        if (f1 > f2) {
            b = x2;
        } else {
            a = x1;
        }
        x1 = b - g * (b - a);
        x2 = a + g * (b - a);
    }
    return (a + b) / 2.0;
}

// BISECTION_PASSES halvings; a balance of exactly zero counts as not positive. Once the midpoint rounds to
// an end of the bracket the bracket can no longer move (f is a pure function of the slip, so f(a) keeps the
// sign of fa and f(b) the other one), and the passes left would only repeat it: they are not run.
// `sure(m)` is +1 or -1 when the sign of f(m) is certain without evaluating it, else 0; it is asked until its
// first 0, after which the midpoints are too near the root for it.
template <class F, class Sure>
double bisect(double a, double b, double fa, const F& f, const Sure& sure) {
    const bool aPositive = fa > 0;  // moving a keeps the sign of its balance
    bool asking = true;
    for (int pass = 0; pass < BISECTION_PASSES; ++pass) {
        const double m = (a + b) / 2.0;
        if (m == a) break;
        const int known = asking ? sure(m) : 0;
        asking = known != 0;
        const bool positive = known != 0 ? known > 0 : f(m) > 0;
        const bool last = m == b;
        if (positive == aPositive) {
            a = m;
        } else {
            b = m;
        }
        if (last) break;
    }
    return (a + b) / 2.0;
}

// A second reading of the torque balance in real arithmetic, from the Thevenin equivalent seen by the rotor,
// that decides the sign of the balance where it is far from zero. It is only used for a motor of a circuit
// without negative parameter: the rotor branch then has a positive resistance, every sum in both readings
// adds terms of one sign (complex ones of one quadrant), and each reading agrees with the exact value to a
// few units of rounding (1e-15 relative); a sign is only given beyond a margin a million times larger. A
// generator's negative rotor resistance can cancel the stator's, which no such bound covers.
class BalanceSign {
public:
    BalanceSign(double rs, double xs, double xm, double rr, double xr, double vm2, double t0, double k)
        : rr_(rr), vm2_(vm2), t0_(t0), k_(k) {
        usable_ = t0 > 0.0 && rs >= 0.0 && xs >= 0.0 && xr >= 0.0;
        const double open = xs + xm;
        const double d = rs * rs + open * open;
        vth2_ = xm * xm / d;
        rth_ = xm * xm * rs / d;
        xth_ = xm * (rs * rs + xs * open) / d + xr;
    }

    // +1 or -1 when vm2 te1(s) - t0 (1 - s)^k is certainly of that sign, 0 when the reading is too close to
    // zero (or not to be trusted) to say.
    [[nodiscard]] int operator()(double s) const {
        // Next to synchronous speed the circuit leaves its rotor branch open (no torque), which this reading
        // does not follow.
        if (!usable_ || std::abs(s) < SYNCHRONOUS_SLIP) return 0;
        const double rs = rr_ / s;
        const double r = rth_ + rs;
        const double te = vm2_ * vth2_ * rs / (r * r + xth_ * xth_);
        const double slip = 1.0 - s;
        const double load = k_ == 2.0 ? t0_ * slip * slip : (k_ == 0.0 ? t0_ : t0_ * std::pow(slip, k_));
        const double balance = te - load;
        const double margin = 1e-9 * (std::abs(te) + std::abs(load));
        if (!std::isfinite(balance) || !std::isfinite(margin)) return 0;
        if (balance > margin) return 1;
        if (balance < -margin) return -1;
        return 0;
    }

private:
    double rr_, vm2_, t0_, k_;
    bool usable_ = false;
    double vth2_ = 0.0;  // |Vth|^2 at 1 pu
    double rth_ = 0.0;
    double xth_ = 0.0;   // Xth + Xr
};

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
    BreakdownSlips searched;
    return solve_slip(v, t0, k, searched);
}

SlipSolution Circuit::solve_slip(std::complex<double> v, double t0, double k, BreakdownSlips& known) const {
    const auto tmax = [&] {
        if (!known.tmax) known.tmax = s_tmax();
        return *known.tmax;
    };
    const auto tmin = [&] {
        if (!known.tmin) known.tmin = s_tmin();
        return *known.tmin;
    };
    const double vm = std::abs(v);
    const double vm2 = vm * vm;
    if (std::abs(t0) < 1e-12) return {.s = 0.0, .ok = true};
    if (vm2 < 1e-12) return t0 > 0 ? SlipSolution{.s = 1.0, .ok = false} : SlipSolution{.s = tmin(), .ok = false};
    const BalanceSign sure(rs_, xs_, xm_, rr_, xr_, vm2, t0, k);
    if (t0 > 0) {
        const auto f = [&](double s) { return vm2 * te1(s) - t0 * std::pow(1.0 - s, k); };
        const double sm = tmax();
        if (f(sm) < 0) return {.s = 1.0, .ok = false};
        const double fa = f(BRACKET_END);
        if (fa > 0) return {.s = bisect(0.0, BRACKET_END, f(0.0), f, sure), .ok = true};
        return {.s = bisect(BRACKET_END, sm, fa, f, sure), .ok = true};
    }
    const auto f = [&](double s) { return vm2 * te1(s) - t0; };
    const double sm = tmin();
    const double fm = f(sm);
    if (fm > 0) return {.s = sm, .ok = false};
    const double fb = f(-BRACKET_END);
    if (!(fb > 0)) return {.s = bisect(-BRACKET_END, 0.0, fb, f, sure), .ok = true};
    return {.s = bisect(sm, -BRACKET_END, fm, f, sure), .ok = true};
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
