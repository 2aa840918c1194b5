#include "der/dynamics/static_var_comp.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>

namespace tarvolt::der::dynamics {

namespace {
constexpr std::array<std::string_view, 5> STATES = {"theta", "xp", "vm", "xi", "y"};

// Keeps a compensator without capacitive rating from dividing by zero in its slope term.
constexpr double ICAP_FLOOR = 1e-9;
}  // namespace

StaticVarComp::StaticVarComp(int bus, double s_mva, StaticVarCompSettings settings)
    : Device(bus, s_mva, std::move(settings.name)),
      svc(settings.kind_ == "svc"),
      vref(settings.v_set),
      icap(settings.qcap / s_mva),
      iind(settings.qind / s_mva),
      slope(settings.slope),
      kpv(settings.kp),
      kiv(settings.ki),
      tau_i(settings.tau_i),
      tau_v(settings.tau_v),
      wn(settings.wn_pll),
      zeta(settings.zeta) {
    v_set = settings.v_set;
    p_set = 0.0;
    q_set = 0.0;
    pf_type = PfType::PV;
}

std::span<const std::string_view> StaticVarComp::states() const { return STATES; }

std::pair<double, double> StaticVarComp::q_limits(double vm) const {
    const double k = svc ? vm * vm : vm;
    return {-iind * k, icap * k};
}

double StaticVarComp::target(double q) const { return vref - slope * q / std::max(icap, ICAP_FLOOR); }

namespace {
// The two tests of the set-point search, shared by the check and the step so that their tolerances agree:
// a PV unit whose output is past a limit, and a unit held at a limit whose voltage has come back past the
// characteristic's voltage t at that limit.
bool beyond_limits(double q, double lo, double hi) { return q > hi + 1e-9 || q < lo - 1e-9; }
bool leaves_limit(double q_held, double vm, double t) {
    return (q_held > 0.0 && vm > t + 1e-9) || (q_held < 0.0 && vm < t - 1e-9);
}
}  // namespace

bool StaticVarComp::off_characteristic(std::complex<double> v, std::complex<double> s) const {
    const double vm = std::abs(v);
    const double q = s.imag() / sr;
    const auto [lo, hi] = q_limits(vm);
    if (pf_type == PfType::PV) return beyond_limits(q, lo, hi) || !(std::abs(v_set - target(q)) < 1e-10);
    const double lim = q_set > 0.0 ? hi : lo;
    return leaves_limit(q_set, vm, target(lim)) || std::abs(lim - q_set) > 1e-10;
}

std::optional<bool> StaticVarComp::adjust_pf(std::complex<double> v, std::complex<double> s) {
    if (!off_characteristic(v, s)) return false;
    const double vm = std::abs(v);
    const double q = s.imag() / sr;
    const auto [lo, hi] = q_limits(vm);
    if (pf_type == PfType::PV) {
        const double f = v_set - target(q);
        if (beyond_limits(q, lo, hi)) {
            // The flow that sends the unit to a limit stays in the history: leaving the limit then takes the
            // secant step toward the root instead of a fixed-point step, which diverges on a stiff bus.
            pf_type = PfType::PQ;
            q_set = q > hi ? hi : lo;
            hist.emplace_back(v_set, f);
            return true;
        }
        hist.emplace_back(v_set, f);
        // Until two distinct errors are known, hold next the voltage that the characteristic gives for the
        // present output.
        v_set = secant_or(target(q));
        return true;
    }
    const double lim = q_set > 0.0 ? hi : lo;
    const double t = target(lim);
    if (leaves_limit(q_set, vm, t)) {
        // Two flows on either side of the root give its secant estimate; the characteristic's voltage at the
        // limit would, on a stiff bus, carry the unit across to its other limit and back at every pass.
        pf_type = PfType::PV;
        v_set = secant_or(t);
        return true;
    }
    q_set = lim;
    return true;
}

double StaticVarComp::secant_or(double fallback) const {
    const std::size_t k = hist.size();
    if (k < 2 || !(std::abs(hist[k - 1].second - hist[k - 2].second) > 1e-14)) return fallback;
    const auto [x0, f0] = hist[k - 2];
    const auto [x1, f1] = hist[k - 1];
    return x1 - f1 * (x1 - x0) / (f1 - f0);
}

std::vector<double> StaticVarComp::init(std::complex<double> v, std::complex<double> s) {
    require_voltage(v);
    const PllGains gains = pll_gains(wn, zeta, wb);
    kp = gains.kp;
    ki = gains.ki;
    const double vm = std::abs(v);
    const double ir0 = s.imag() / sr / vm;
    const double y = svc ? ir0 / vm : ir0;
    return {std::arg(v), 0.0, vm, y, y};
}

double StaticVarComp::ir(std::span<const double> x) const { return svc ? x[4] * x[2] : x[4]; }

std::complex<double> StaticVarComp::current(std::span<const double> x, double) const {
    return std::complex<double>(0.0, -1.0) * ir(x) * ej(x[0]) * sr;
}

void StaticVarComp::deriv(std::span<const double> x, std::complex<double> v, std::complex<double>, double,
                          std::span<double> dx) const {
    assert(x.size() == STATES.size() && dx.size() == STATES.size());
    const double theta = x[0];
    const double xp = x[1];
    const double vm = x[2];
    const double xi = x[3];
    const double y = x[4];
    const PllRates pll = pll_rates(theta, xp, v, {kp, ki}, wb);
    const double e = vref - vm - slope * vm * ir(x) / std::max(icap, ICAP_FLOOR);
    const double u = kpv * e + xi;
    const double lo = -iind;
    const double hi = icap;
    const double y_ref = clip(u, lo, hi);
    const bool saturated = (u >= hi && e > 0.0) || (u <= lo && e < 0.0);
    dx[0] = pll.dtheta;
    dx[1] = pll.dxp;
    dx[2] = (std::abs(v) - vm) / tau_v;
    dx[3] = saturated ? 0.0 : kiv * e;
    dx[4] = (y_ref - y) / tau_i;
}

Outputs StaticVarComp::outputs(std::span<const double> x, std::complex<double> v, std::complex<double> i,
                               double t, bool limited) const {
    Outputs out = Device::outputs(x, v, i, t, limited);
    out.emplace_back("vm", x[2]);
    out.emplace_back("ir", ir(x));
    return out;
}

std::vector<Device::Field> StaticVarComp::fields() {
    constexpr FieldUse LIVE = FieldUse::Live;
    constexpr FieldUse INERT = FieldUse::Inert;
    std::vector<Field> f = {
        {"svc", &svc},
        {"vref", &vref, LIVE, POSITIVE},
        // The load-flow set-points serve the initial adjustment only.
        {"v_set", &v_set, INERT, POSITIVE},
        {"p_set", &p_set, INERT},
        {"q_set", &q_set, INERT},
        {"icap", &icap, LIVE, NON_NEGATIVE},
        {"iind", &iind, LIVE, NON_NEGATIVE},
        {"slope", &slope},
        {"kpv", &kpv},
        {"kiv", &kiv},
        {"tau_i", &tau_i, LIVE, POSITIVE},
        {"tau_v", &tau_v, LIVE, POSITIVE},
        {"wn", &wn, INERT, POSITIVE},
        {"zeta", &zeta, INERT, NON_NEGATIVE},
        {"kp", &kp},
        {"ki", &ki},
    };
    for (Field& base : Device::fields()) f.push_back(base);
    return f;
}

}  // namespace tarvolt::der::dynamics
