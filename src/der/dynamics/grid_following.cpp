#include "der/dynamics/grid_following.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <tuple>

namespace tarvolt::der::dynamics {

namespace {
constexpr std::array<std::string_view, 8> STATES = {"theta", "xp", "wf", "vm", "id", "iq", "soc", "v1"};

// Floor of the voltage that divides the power references: a collapsed voltage must not ask for an
// unbounded current (the limits below would catch it, but only after the division).
constexpr double V_DIVISOR_FLOOR = 0.05;
}  // namespace

GridFollowing::GridFollowing(int bus, double s_mva, GridFollowingSettings settings)
    : Device(bus, s_mva, std::move(settings.name)),
      wn(settings.wn_pll),
      zeta(settings.zeta),
      tau_i(settings.tau_i),
      tau_w(settings.tau_w),
      tau_v(settings.tau_v),
      R(settings.R),
      db(settings.db),
      kv(settings.kv),
      imax_pu(settings.imax),
      lvrt(settings.lvrt),
      v_lvrt(settings.v_lvrt),
      k_lvrt(settings.k_lvrt),
      v_block(settings.v_block),
      pmax0(settings.pmax),
      pmin0(settings.pmin),
      p_avail(settings.p_avail),
      battery(std::move(settings.battery)) {
    p_set = settings.p_set;
    q_set = settings.q_set;
    pf_type = PfType::PQ;
}

std::span<const std::string_view> GridFollowing::states() const { return STATES; }

std::vector<double> GridFollowing::init(std::complex<double> v, std::complex<double> s) {
    require_voltage(v);
    const PllGains gains = pll_gains(wn, zeta, wb);
    kp = gains.kp;
    ki = gains.ki;
    const std::complex<double> sd = s / sr;
    pref = sd.real();
    qref = sd.imag();
    vref = std::abs(v);
    const double vm = std::abs(v);
    const double soc = battery ? battery->soc() : 0.0;
    return {std::arg(v), 0.0, 1.0, vm, sd.real() / vm, -sd.imag() / vm, soc, 0.0};
}

CurrentRefs GridFollowing::refs(std::span<const double> x, double) const {
    const double wf = x[2];
    const double vm = x[3];
    const double soc = x[6];
    const double v1 = x[7];
    const double vd = std::max(vm, V_DIVISOR_FLOOR);
    double pmin = pmin0;
    double pmax = pmax0;
    if (battery) {
        const auto [lo, hi] = battery->power_limits_kw(soc, v1);
        const double k = 1000.0 * s_mva();  // kVA
        pmin = std::max(pmin, lo / k);
        pmax = std::min(pmax, hi / k);
    }
    if (p_avail) pmax = std::min(pmax, *p_avail);
    double p = pref;
    if (R && *R != 0.0) {
        const double delta = wf - 1.0;
        const double deviation = delta == 0.0 ? 0.0 : std::copysign(std::max(std::abs(delta) - db, 0.0), delta);
        p = p - deviation / *R;
    }
    p = clip(p, pmin, pmax);
    const double q = qref + kv * (vref - vm);
    double idr = p / vd;
    double iqr = -q / vd;
    if (vm < v_block) return {0.0, 0.0};
    if (lvrt && vm < v_lvrt) {
        // Reactive priority: the boost first, the active current in the room left.
        const auto [iq_inj, id_kept] = within_circle(-iqr + k_lvrt * (v_lvrt - vm), idr, imax_pu);
        return {id_kept, -iq_inj};
    }
    if (std::hypot(idr, iqr) > imax_pu) {
        std::tie(idr, iqr) = within_circle(idr, iqr, imax_pu);
    }
    return {idr, iqr};
}

std::complex<double> GridFollowing::current(std::span<const double> x, double) const {
    return std::complex<double>(x[4], x[5]) * ej(x[0]) * sr;
}

void GridFollowing::deriv(std::span<const double> x, std::complex<double> v, std::complex<double> i, double t,
                          std::span<double> dx) const {
    assert(x.size() == STATES.size() && dx.size() == STATES.size());
    const double theta = x[0];
    const double xp = x[1];
    const double wf = x[2];
    const double vm = x[3];
    const PllRates pll = pll_rates(theta, xp, v, {kp, ki}, wb);
    const CurrentRefs r = refs(x, t);
    double dsoc = 0.0;
    double dv1 = 0.0;
    if (battery) {
        // The delivered power from the network solution, not from the references.
        const double p = (v * std::conj(i)).real() / sr;
        const auto [rate_soc, rate_v1, current] = battery->derivatives(1000.0 * s_mva() * p, x[6], x[7]);
        (void)current;
        dsoc = rate_soc;
        dv1 = rate_v1;
    }
    dx[0] = pll.dtheta;
    dx[1] = pll.dxp;
    dx[2] = (1.0 + pll.dw - wf) / tau_w;
    dx[3] = (std::abs(v) - vm) / tau_v;
    dx[4] = (r.id - x[4]) / tau_i;
    dx[5] = (r.iq - x[5]) / tau_i;
    dx[6] = dsoc;
    dx[7] = dv1;
}

Outputs GridFollowing::outputs(std::span<const double> x, std::complex<double> v, std::complex<double> i,
                               double t, bool limited) const {
    Outputs out = Device::outputs(x, v, i, t, limited);
    out.emplace_back("f", x[2]);
    out.emplace_back("vm", x[3]);
    out.emplace_back("id", x[4]);
    out.emplace_back("iq", x[5]);
    out.emplace_back("soc", x[6]);
    return out;
}

bool GridFollowing::set_field(std::string_view field, const core::Value& value) {
    if (field == "battery") {
        // A battery is a model object, not a value: an attribute event can only detach it.
        battery.reset();
        return true;
    }
    return Device::set_field(field, value);
}

std::vector<Device::Field> GridFollowing::fields() {
    constexpr FieldUse LIVE = FieldUse::Live;
    constexpr FieldUse INERT = FieldUse::Inert;
    std::vector<Field> f = {
        {"p_set", &p_set, INERT},
        {"q_set", &q_set, INERT},
        // The PLL's natural frequency and damping become its gains kp and ki at init.
        {"wn", &wn, INERT, POSITIVE},
        {"zeta", &zeta, INERT, NON_NEGATIVE},
        {"tau_i", &tau_i, LIVE, POSITIVE},
        {"tau_w", &tau_w, LIVE, POSITIVE},
        {"tau_v", &tau_v, LIVE, POSITIVE},
        // None or 0 is no droop; a negative one would feed the frequency deviation back.
        {"R", &R, LIVE, NON_NEGATIVE},
        {"db", &db, LIVE, NON_NEGATIVE},
        // A negative Q(V) gain or ride-through boost would draw reactive power as the voltage falls.
        {"kv", &kv, LIVE, NON_NEGATIVE},
        {"imax", &imax_pu, LIVE, LIMIT},
        {"lvrt", &lvrt},
        {"v_lvrt", &v_lvrt, LIVE, NON_NEGATIVE},
        {"k_lvrt", &k_lvrt, LIVE, NON_NEGATIVE},
        {"v_block", &v_block, LIVE, NON_NEGATIVE},
        {"pmax0", &pmax0, LIVE, UPPER_LIMIT},
        {"pmin0", &pmin0, LIVE, LOWER_LIMIT},
        {"p_avail", &p_avail, LIVE, LIMIT},
        {"battery", std::monostate{}},
        // The PLL's gains, 2·zeta·wn/wb and wn²/wb: of another sign the loop would push its angle away.
        {"kp", &kp, LIVE, NON_NEGATIVE},
        {"ki", &ki, LIVE, NON_NEGATIVE},
        {"pref", &pref},
        {"qref", &qref},
        {"vref", &vref, LIVE, POSITIVE},
    };
    for (Field& base : Device::fields()) f.push_back(base);
    return f;
}

}  // namespace tarvolt::der::dynamics
