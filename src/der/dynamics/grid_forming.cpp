#include "der/dynamics/grid_forming.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>

namespace tarvolt::der::dynamics {

namespace {
constexpr std::array<std::string_view, 8> STATES = {"delta", "omega", "pf", "qf", "e", "xl", "soc", "v1"};
}

GridForming::GridForming(int bus, double s_mva, GridFormingSettings settings)
    : Device(bus, s_mva, std::move(settings.name)),
      mode(std::move(settings.mode)),
      mp(settings.mp),
      mq(settings.mq),
      H(settings.H),
      tau_f(settings.tau_f),
      tau_v(settings.tau_v),
      z(settings.rc, settings.xc),
      imax_pu(settings.imax),
      pmax0(settings.pmax),
      pmin0(settings.pmin),
      ki_lim(settings.ki_lim),
      battery(std::move(settings.battery)) {
    p_set = settings.p_set;
    v_set = settings.v_set;
    pf_type = settings.slack ? PfType::Slack : PfType::PV;
}

std::span<const std::string_view> GridForming::states() const { return STATES; }

std::pair<double, double> GridForming::plim(double soc, double v1) const {
    if (!battery) return {pmin0, pmax0};
    const auto [lo, hi] = battery->power_limits_kw(soc, v1);
    const double k = 1000.0 * s_mva();  // kVA
    // The battery can only narrow the inverter's own window.
    return {std::max(pmin0, lo / k), std::min(pmax0, hi / k)};
}

std::vector<double> GridForming::init(std::complex<double> v, std::complex<double> s) {
    require_voltage(v);
    const std::complex<double> i = std::conj(s / v) / sr;
    const std::complex<double> e = v + z * i;
    const std::complex<double> sd = s / sr;
    // The references are the terminal powers: the loss in rc is not part of pref.
    pref = sd.real();
    qref = sd.imag();
    vset = std::abs(e);
    const double soc = battery ? battery->soc() : 0.0;
    return {std::arg(e), 1.0, sd.real(), sd.imag(), std::abs(e), 0.0, soc, 0.0};
}

Source GridForming::source(std::span<const double> x, double) const { return {x[4] * ej(x[0]), z / sr}; }

double GridForming::omega(std::span<const double> x) const {
    if (mode == "droop") return 1.0 + mp * (pref - x[2]) + x[5] + w_bias;
    return x[1];
}

void GridForming::deriv(std::span<const double> x, std::complex<double> v, std::complex<double> i, double,
                        std::span<double> dx) const {
    assert(x.size() == STATES.size() && dx.size() == STATES.size());
    const double w = x[1];
    const double pf = x[2];
    const double qf = x[3];
    const double e = x[4];
    const double xl = x[5];
    const double soc = x[6];
    const double v1 = x[7];
    const std::complex<double> s = v * std::conj(i) / sr;
    const double p = s.real();
    const double q = s.imag();
    const auto [pmin, pmax] = plim(soc, v1);
    const double k = ki_lim * mp;
    // The integrator winds away from zero only while the filtered power is outside the window, and is pulled
    // back toward zero from either side once it is inside, at a rate of the distance to the limit on that side.
    // A side without a limit (±inf) never winds it and has no finite pull: an integrator that a stage or a lifted
    // limit left there is returned to zero by end_step instead.
    double dxl = 0.0;
    if (xl < 0.0 || pf > pmax) {
        dxl = std::isinf(pmax) ? 0.0 : k * (pmax - pf);
        if (xl >= 0.0 && dxl > 0.0) dxl = 0.0;
    } else if (xl > 0.0 || pf < pmin) {
        dxl = std::isinf(pmin) ? 0.0 : k * (pmin - pf);
        if (xl <= 0.0 && dxl < 0.0) dxl = 0.0;
    }
    double wv = w;
    double dw = 0.0;
    if (mode == "droop") {
        wv = omega(x);
    } else {
        dw = (pref - p - (w - 1.0 - w_bias) / mp + xl / mp) / (2.0 * H);
    }
    double dsoc = 0.0;
    double dv1 = 0.0;
    if (battery) {
        const auto [rate_soc, rate_v1, current] = battery->derivatives(p * s_mva() * 1000.0, soc, v1);
        (void)current;
        dsoc = rate_soc;
        dv1 = rate_v1;
    }
    dx[0] = wb * (wv - 1.0);
    dx[1] = dw;
    dx[2] = (p - pf) / tau_f;
    dx[3] = (q - qf) / tau_f;
    dx[4] = (vset + v_bias + mq * (qref - qf) - e) / tau_v;
    dx[5] = dxl;
    dx[6] = dsoc;
    dx[7] = dv1;
}

void GridForming::end_step(std::span<const double> start, const StageStates& stages, std::span<double> end) const {
    assert(start.size() == STATES.size() && end.size() == STATES.size());
    const double before = start[5];
    const auto [pmin, pmax] = plim(end[6], end[7]);
    if ((end[5] < 0.0 && std::isinf(pmax)) || (end[5] > 0.0 && std::isinf(pmin))) {
        end[5] = 0.0;
        return;
    }
    // Outside the window the integrator winds through zero on purpose.
    if (!(end[2] >= pmin && end[2] <= pmax)) return;
    // Inside it the pull is toward zero from either side, so a stage evaluated beyond zero was pulled back the
    // other way, and the step's end, on either side, is the chatter around zero the step made. A step that ends
    // farther from zero on its own side with every stage there has wound on: its filtered power left the window
    // between the step's ends, and the integrator keeps what it gathered.
    const auto beyond = [before](double xl) { return (before < 0.0 && xl > 0.0) || (before > 0.0 && xl < 0.0); };
    bool crossed = beyond(end[5]);
    for (const std::span<const double> stage : stages) crossed = crossed || beyond(stage[5]);
    if (crossed) end[5] = 0.0;
}

Outputs GridForming::outputs(std::span<const double> x, std::complex<double> v, std::complex<double> i,
                             double t, bool limited) const {
    Outputs out = Device::outputs(x, v, i, t, limited);
    out.emplace_back("f", omega(x));
    out.emplace_back("soc", x[6]);
    // A current at the limit cannot tell a clipped unit from one that drives just that much, and which units the
    // solution holds depends on all of them: the flag is the network solution's own record of it.
    out.emplace_back("limited", limited ? 1.0 : 0.0);
    return out;
}

bool GridForming::set_field(std::string_view field, const core::Value& value) {
    if (field == "battery") {
        // A battery is a model object, not a value: an attribute event can only detach it.
        battery.reset();
        return true;
    }
    return Device::set_field(field, value);
}

GridFormingModeRanges grid_forming_mode_ranges(std::string_view mode) {
    if (mode == "droop") return {.mp = NON_NEGATIVE, .H = ANY};
    return {.mp = POSITIVE, .H = POSITIVE};
}

std::vector<Device::DependentSetting> GridForming::dependent_settings(std::string_view field,
                                                                     const core::Value& value) const {
    const auto after = [&](std::string_view name, double now) { return field == name ? value.real().value() : now; };
    const GridFormingModeRanges ranges = grid_forming_mode_ranges(field == "mode" ? value.asText() : mode);
    return {{"mp", after("mp", mp), ranges.mp}, {"H", after("H", H), ranges.H}};
}

std::vector<Device::Field> GridForming::fields() {
    constexpr FieldUse LIVE = FieldUse::Live;
    std::vector<Field> f = {
        {"p_set", &p_set, FieldUse::Inert},
        {"v_set", &v_set, FieldUse::Inert, POSITIVE},
        {"mode", &mode},
        {"mp", &mp, LIVE, grid_forming_mode_ranges(mode).mp},
        // A negative droop or integrator gain turns its control around: more reactive power would raise the
        // EMF, a power beyond the window would push the frequency further out.
        {"mq", &mq, LIVE, NON_NEGATIVE},
        {"H", &H, LIVE, POSITIVE},
        {"tau_f", &tau_f, LIVE, POSITIVE},
        {"tau_v", &tau_v, LIVE, POSITIVE},
        {"z", &z},
        {"imax", &imax_pu, LIVE, LIMIT},
        {"pmax0", &pmax0, LIVE, UPPER_LIMIT},
        {"pmin0", &pmin0, LIVE, LOWER_LIMIT},
        {"ki_lim", &ki_lim, LIVE, NON_NEGATIVE},
        {"battery", std::monostate{}},
        {"w_bias", &w_bias},
        {"v_bias", &v_bias},
        {"pref", &pref},
        {"qref", &qref},
        {"vset", &vset, LIVE, POSITIVE},
    };
    for (Field& base : Device::fields()) f.push_back(base);
    return f;
}

}  // namespace tarvolt::der::dynamics
