/*
 * Starts a synchronous machine from a load-flow point, then supplies its source, state derivatives
 * and reported quantities from the state vector. init has to run before deriv, since it sets pref
 * and vref, the references of the governor and the exciter. pss is evaluated twice from the same
 * states, once to drive the exciter and once for reporting. The settings checks at the end use the
 * same on/off conditions as the derivative code, so a time constant is held to a strict range
 * exactly when a division or a stage depends on it.
 */
#include "der/dynamics/sync_gen.hpp"

#include <array>
#include <cassert>

namespace tarvolt::der::dynamics {

namespace {
// The order is a contract: init returns its values, and source, deriv and outputs index x[0] to
// x[6], in this sequence.
constexpr std::array<std::string_view, 7> STATES = {"delta", "omega", "pm", "eq", "efd", "pss_w", "pss_l"};

// A gain or time constant that an optional control reads counts as set when present and non-zero.
bool is_set(const std::optional<double>& value) { return value.has_value() && *value != 0.0; }
}  // namespace

SyncGen::SyncGen(int bus, double s_mva, SyncGenSettings settings)
    : Device(bus, s_mva, std::move(settings.name)),
      H(settings.H),
      D(settings.D),
      z(settings.ra, settings.xd_p),
      xd(settings.xd),
      xdp(settings.xd_p),
      R(settings.R),
      Tg(settings.Tg),
      pmax(settings.pmax),
      Td0p(settings.Td0p),
      Ka(settings.Ka),
      Ta(settings.Ta),
      efd_min(settings.efd_min),
      efd_max(settings.efd_max),
      Kpss(settings.Kpss),
      Tw(settings.Tw),
      T1(settings.T1),
      T2(settings.T2),
      vs_max(settings.vs_max) {
    p_set = settings.p_set;
    v_set = settings.v_set;
    pf_type = settings.slack ? PfType::Slack : PfType::PV;
}

std::span<const std::string_view> SyncGen::states() const { return STATES; }

// Works back from the terminal voltage and power to the EMF that drives them. With v = 1, s/sr =
// 0.5, ra = 0, x'd = 0.25 and xd = 1.8, e = 1 + j0.125, so |e| ≈ 1.008, d ≈ 0.124 rad, id ≈ 0.062,
// pref = 0.5 and efd0 ≈ 1.104.
std::vector<double> SyncGen::init(std::complex<double> v, std::complex<double> s) {
    require_voltage(v);
    const std::complex<double> i = std::conj(s / v) / sr;
    const std::complex<double> e = v + z * i;
    const double d = std::arg(e);
    const double id = -(i * ej(-d)).imag();
    // The air-gap power, armature loss included: the mechanical power that balances the rotor.
    pref = (e * std::conj(i)).real();
    // This is the field voltage at which deq vanishes, so a one-axis machine starts without a flux
    // transient.
    efd0 = std::abs(e) + (xd - xdp) * id;
    // A proportional exciter needs a standing error to hold its field: Ka·(vref − |V|) must equal
    // efd0. With efd0 = 1.1 and Ka = 200, vref sits 0.0055 above the terminal voltage.
    vref = Ka != 0.0 ? std::abs(v) + efd0 / Ka : std::abs(v);
    // At speed 1.0 the stabiliser's input is zero, so both of its states start at zero and the
    // machine begins in equilibrium.
    return {d, 1.0, pref, std::abs(e), efd0, 0.0, 0.0};
}

// The washout state xw follows the input with time constant Tw, so yw passes a speed change at
// once and lets a lasting offset fade. With Kpss = 10, w = 1.01, T1 = 0.2, T2 = 0.05 and zero
// states, yw = 0.1 and out = 0.4, which vs_max = 0.1 cuts to 0.1.
PssResult SyncGen::pss(double w, double xw, double xl) const {
    // Returning here also keeps Tw out of the division, so it may be 0 while the stabiliser is
    // off.
    if (Kpss == 0.0) return {0.0, 0.0, 0.0};
    const double u = Kpss * (w - 1.0);
    const double yw = u - xw;
    const double dxw = yw / Tw;
    double dxl = 0.0;
    double out = yw;
    if (T2 > 0.0) {
        dxl = (yw - xl) / T2;
        // Once xl has caught up with yw the second term is zero, so the stage has unit gain at
        // rest and T1/T2 for a sudden change.
        out = xl + (T1 / T2) * (yw - xl);
    }
    // Only the output is limited; the two states keep following the unlimited signal.
    return {clip(out, -vs_max, vs_max), dxw, dxl};
}

// The EMF is the same in both bases, whereas the device-pu impedance is divided by sr, the inverse
// of the scaling applied to currents.
Source SyncGen::source(std::span<const double> x, double) const { return {x[3] * ej(x[0]), z / sr}; }

void SyncGen::deriv(std::span<const double> x, std::complex<double> v, std::complex<double> i, double,
                    std::span<double> dx) const {
    assert(x.size() == STATES.size() && dx.size() == STATES.size());
    const double d = x[0];
    const double w = x[1];
    const double pm = x[2];
    const double eq = x[3];
    const double efd = x[4];
    const PssResult stab = pss(w, x[5], x[6]);
    const std::complex<double> im = i / sr;
    const std::complex<double> e = eq * ej(d);
    // Taken at the EMF and not at the terminals, so it includes the loss in ra and matches the
    // pref computed by init.
    const double pe = (e * std::conj(im)).real();
    const double dw = (pm - pe - D * (w - 1.0)) / (2.0 * H);
    double dpm = 0.0;
    // Without a droop pm keeps its initial value. With R = 0.05, a speed of 1.01 lowers the
    // governor's target by 0.2.
    if (is_set(R)) {
        dpm = (pref - (w - 1.0) / *R - pm) / Tg;
        // At pm = pmax = 1, a target of 1.2 with Tg = 0.5 gives 0.4, which is stopped; as soon as
        // the target falls below pm the derivative is negative and pm leaves the bound without
        // delay.
        if ((pm >= pmax && dpm > 0.0) || (pm <= 0.0 && dpm < 0.0)) dpm = 0.0;
    }
    double deq = 0.0;
    if (is_set(Td0p)) {
        const double id = -(im * ej(-d)).imag();
        deq = (efd - eq - (xd - xdp) * id) / *Td0p;
    }
    double defd = 0.0;
    // With Ka at 0, efd stays at its initial value and stab.vs has no effect on the machine, as
    // this is its only way in.
    if (Ka != 0.0) {
        defd = (Ka * (vref - std::abs(v) + stab.vs) - efd) / Ta;
        if ((efd >= efd_max && defd > 0.0) || (efd <= efd_min && defd < 0.0)) defd = 0.0;
    }
    dx[0] = wb * (w - 1.0);
    dx[1] = dw;
    dx[2] = dpm;
    dx[3] = deq;
    dx[4] = defd;
    dx[5] = stab.dxw;
    dx[6] = stab.dxl;
}

Outputs SyncGen::outputs(std::span<const double> x, std::complex<double> v, std::complex<double> i,
                         double t, bool limited) const {
    Outputs out = Device::outputs(x, v, i, t, limited);
    // This is the per-unit speed, 1.0 at nominal, and not a value in hertz.
    out.emplace_back("f", x[1]);
    out.emplace_back("delta", x[0]);
    out.emplace_back("pm", x[2]);
    out.emplace_back("efd", x[4]);
    out.emplace_back("vs", pss(x[1], x[5], x[6]).vs);
    return out;
}

// T1 needs both conditions because pss reads it only past the Kpss test and inside the T2 > 0
// branch.
SyncGenControlRanges sync_gen_control_ranges(std::optional<double> R, double Ka, double Kpss, double T2) {
    const auto acting = [](bool on, Range range) { return on ? range : ANY; };
    const bool stabiliser = Kpss != 0.0;
    return {.Tg = acting(R && *R != 0.0, POSITIVE),
            .Ta = acting(Ka != 0.0, POSITIVE),
            .Tw = acting(stabiliser, POSITIVE),
            .T1 = acting(stabiliser && T2 > 0.0, NON_NEGATIVE),
            // An output limit of +inf is none, read or not.
            .vs_max = stabiliser ? LIMIT : UPPER_LIMIT};
}

// Judges the state that a change would leave, before it is applied: the new value stands in for
// the member named by field, and the others keep their present values. Raising Ka from 0 to 100
// thus returns Ta with the range POSITIVE, although the current Ka would still allow any value.
std::vector<Device::DependentSetting> SyncGen::dependent_settings(std::string_view field,
                                                                 const core::Value& value) const {
    const auto after = [&](std::string_view name, double now) { return field == name ? value.real().value() : now; };
    // R is passed as an optional, so a change to none reads as no governor; the other settings are
    // unwrapped and need a number.
    const SyncGenControlRanges ranges = sync_gen_control_ranges(field == "R" ? value.real() : R, after("Ka", Ka),
                                                                after("Kpss", Kpss), after("T2", T2));
    return {{"Tg", after("Tg", Tg), ranges.Tg},
            {"Ta", after("Ta", Ta), ranges.Ta},
            {"Tw", after("Tw", Tw), ranges.Tw},
            {"T1", after("T1", T1), ranges.T1},
            {"vs_max", after("vs_max", vs_max), ranges.vs_max}};
}

std::vector<Device::Field> SyncGen::fields() {
    constexpr FieldUse LIVE = FieldUse::Live;
    // An event's time constant is judged as if its control acted, whatever the gain now: another event may switch
    // the control on during the run.
    std::vector<Field> f = {
        {"p_set", &p_set, FieldUse::Inert},
        {"v_set", &v_set, FieldUse::Inert, POSITIVE},
        {"H", &H, LIVE, POSITIVE},
        {"D", &D, LIVE, NON_NEGATIVE},
        {"z", &z},
        {"xd", &xd, LIVE, SYNC_GEN_REACTANCE},
        {"xdp", &xdp, LIVE, SYNC_GEN_REACTANCE},
        // None or 0 is no governor; a negative droop would feed the speed deviation back.
        {"R", &R, LIVE, NON_NEGATIVE},
        {"Tg", &Tg, LIVE, POSITIVE},
        {"pmax", &pmax, LIVE, LIMIT},
        {"Td0p", &Td0p, LIVE, NON_NEGATIVE},
        // 0 is no exciter; a negative gain would lower the field as the voltage falls.
        {"Ka", &Ka, LIVE, NON_NEGATIVE},
        {"Ta", &Ta, LIVE, POSITIVE},
        {"efd_min", &efd_min},
        {"efd_max", &efd_max, LIVE, UPPER_LIMIT},
        {"Kpss", &Kpss},
        {"Tw", &Tw, LIVE, POSITIVE},
        {"T1", &T1, LIVE, NON_NEGATIVE},
        {"T2", &T2},
        {"vs_max", &vs_max, LIVE, LIMIT},
        {"pref", &pref},
        {"efd0", &efd0, FieldUse::Inert},
        // The exciter's voltage reference: a level, as every other device's is.
        {"vref", &vref, LIVE, POSITIVE},
    };
    // The fields common to all devices come after the machine's own.
    for (Field& base : Device::fields()) f.push_back(base);
    return f;
}

}  // namespace tarvolt::der::dynamics
