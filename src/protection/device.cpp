/*
 * Turns a switch element's settings into a protection device and computes how long it takes to
 * clear a given current. The constructor fixes the kind, the stage settings and the current
 * transformer's saturation limit. time_for then picks the law for the kind and adds the breaker's
 * opening time, and curve samples time_for, so a drawn point and a computed time agree. Oc, Lsi
 * and Fuse have a time here; the other kinds give a default Timing and an empty curve.
 */
#include "protection/device.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/text_case.hpp"
#include "network/dipole.hpp"

namespace tarvolt::protection {
namespace {

// Lower-cases the value, so comparisons with the lower-case literals below ignore case. The
// fallback serves an absent key only: a key present but empty stays empty.
std::string setting_text(const core::OrderedMap& ex, std::string_view key, std::string_view fallback) {
    const core::Value* v = ex.find(key);
    return core::lowerAscii(v == nullptr ? std::string(fallback) : core::valueText(*v));
}

// A fuse switch is a fuse whatever its protType says.
std::string kind_of(const core::OrderedMap& ex) {
    if (setting_text(ex, "swKind", "") == "fuse") return "fuse";
    return setting_text(ex, "protType", "none");
}

DeviceKind type_of(std::string_view kind) {
    struct Entry {
        std::string_view text;
        DeviceKind type;
    };
    static constexpr Entry KINDS[] = {{"oc", DeviceKind::Oc},       {"lsi", DeviceKind::Lsi},
                                      {"fuse", DeviceKind::Fuse},   {"distance", DeviceKind::Distance},
                                      {"tdiff", DeviceKind::Tdiff}, {"dir0", DeviceKind::Dir0},
                                      {"diff", DeviceKind::Diff}};
    for (const Entry& e : KINDS) {
        if (e.text == kind) return e.type;
    }
    return DeviceKind::Other;
}

// The keys of one stage pair: inverse pickup, curve, multiplier, definite pickup, definite time.
struct StageKeys {
    std::string_view Is, curve, tms, I2, T2;
};
constexpr StageKeys PHASE_KEYS{"ocIs", "ocCurve", "ocTms", "ocI2", "ocT2"};
constexpr StageKeys EARTH_KEYS{"efIs", "efCurve", "efTms", "efI2", "efT2"};

// Absent settings fall back to the SI curve and a multiplier of 0.1.
StageSettings stage_settings(const core::OrderedMap& ex, const StageKeys& keys) {
    const core::Value* curve = ex.find(keys.curve);
    return {.Is = f(ex, keys.Is),
            .curve = curve_law(curve == nullptr ? core::Value("SI") : *curve),
            .tms = f(ex, keys.tms, 0.1),
            .I2 = f(ex, keys.I2),
            .T2 = f(ex, keys.T2)};
}

// One inverse stage and its definite stage. The definite stage replaces the inverse one only when strictly
// faster, even when the inverse stage does not pick up; a missing definite time is instantaneous.
Timing stage_time(const StageSettings& s, double i, std::string_view inverse, std::string_view definite) {
    // The curve works on multiples of the pickup, so callers must have checked that Is is
    // positive. For example, Is = 100 and i = 1000 give a ratio of 10; if the inverse time is 0.3
    // s while I2 = 800 and T2 = 0.1, the result is 0.1 s with the definite label.
    Timing out{.t = curve_time(s.curve, i / s.Is, s.tms), .why = inverse};
    if (s.I2 > 0 && i >= s.I2 && s.T2 < out.t) out = {.t = s.T2, .why = definite};
    return out;
}

}  // namespace

// Any non-empty protType other than "none" counts as protection, even one that type_of does not
// know and maps to Other. The empty test is needed because a present but empty setting does not
// take the fallback.
bool is_protected_switch(const network::Dipole& d) {
    if (!d.type() || *d.type() != "Switch") return false;
    if (setting_text(d.extra(), "swKind", "") == "fuse") return true;
    const std::string prot = setting_text(d.extra(), "protType", "none");
    return prot != "none" && !prot.empty();
}

// An element without a usable name is called after its number: Id 12 gives "S12".
std::string device_name(const network::Dipole& d) {
    const core::Value& name = d.name();
    if (name.isNone() || (name.isText() && name.asText().empty())) return fmt::format("S{}", d.Id());
    return core::valueText(name);
}

// The device keeps pointers to the element and its settings, so the element must outlive it.
// Members are initialised in declaration order, whatever the order written here: ex must be
// declared before kind, and kind before type.
Device::Device(const network::Dipole& switchElement)
    : d(&switchElement), ex(&switchElement.extra()), name(device_name(switchElement)), kind(kind_of(*ex)),
      type(type_of(kind)) {
    // A fuse clears the current itself, so no breaker time is added to its curve.
    brk = type == DeviceKind::Fuse ? 0.0 : f(*ex, "brkTime", 0.05);
    phase_ = stage_settings(*ex, PHASE_KEYS);
    earth_ = stage_settings(*ex, EARTH_KEYS);
    lsi_ = lsi_settings(*ex);
    fuseIn_ = f(*ex, "fuseIn", 100.0);
    ct = f(*ex, "ctPrim") > 0 && type != DeviceKind::Fuse;
    // Without a transformer the saturation fields keep their defaults, and seen tests ct before
    // using isat.
    if (!ct) return;
    ipn = f(*ex, "ctPrim");
    isn = f(*ex, "ctSec", 1.0);
    if (isn == 0) isn = 1.0;
    const core::Value* cls = ex->find("ctClass");
    const double ratedAlf = alf_of(cls == nullptr ? core::Value("5P20") : *cls);
    const double Sn = f(*ex, "ctBurden", 10.0);
    double Sb = f(*ex, "ctLoad", 0.0);
    const double Rct = f(*ex, "ctRct", 0.0);
    // The winding's own burden Rct·Isn² stays whatever is connected: a lighter connected burden than the
    // rated one raises the factor, a heavier one lowers it.
    const double Si = Rct * std::pow(isn, 2.0);
    // No stated load means the rated burden, which leaves the rated factor unchanged.
    if (Sb <= 0) Sb = Sn;
    // With a rated factor of 20, Rct = 0.2, isn = 5, Sn = 10 and Sb = 5, Si is 5 and the factor
    // becomes 20 · 15 / 10 = 30. The test avoids dividing by a zero total burden.
    alf = Si + Sb > 0 ? ratedAlf * (Si + Sn) / (Si + Sb) : ratedAlf;
    // A tiny connected burden would otherwise push the factor, and with it isat, towards infinity.
    alf = std::min(alf, 10000.0);
    isat = alf * ipn;
}

// Models saturation as a ceiling: with ipn = 200 and alf = 30, a current of 8000 is seen as 6000.
double Device::seen(double i) const { return ct ? std::min(i, isat) : i; }

// Runs the phase and earth stage pairs side by side and keeps the faster; on a tie the phase label
// stays. A pair without a positive inverse pickup is skipped whole, its definite stage included,
// which also keeps stage_time from dividing by zero.
Timing Device::oc_time(double i, double i0) const {
    Timing out;
    if (phase_.Is > 0) out = stage_time(phase_, i, "51", "50");
    if (earth_.Is > 0) {
        const Timing e = stage_time(earth_, i0, "51N", "50N");
        if (e.t < out.t) out = e;
    }
    return out;
}

// Uses the currents as passed: the limit in seen is not applied here.
Timing Device::time_for(double i, double i0) const {
    Timing out;
    switch (type) {
    case DeviceKind::Oc:
        out = oc_time(i, i0);
        break;
    case DeviceKind::Lsi:
        out = {.t = lsi_time(lsi_, i), .why = "LSI"};
        break;
    case DeviceKind::Fuse:
        // The floor keeps a zero or negative rating from dividing by zero or turning the ratio
        // negative.
        out = {.t = fuse_time(i / std::max(fuseIn_, 1e-09)), .why = "gG"};
        break;
    case DeviceKind::Distance:
    case DeviceKind::Tdiff:
    case DeviceKind::Dir0:
    case DeviceKind::Diff:
    case DeviceKind::Other:
        return {};
    }
    // The opening time counts only when the device trips. Otherwise the time is infinite, but the
    // label is kept.
    if (std::isfinite(out.t)) return {.t = out.t + brk, .why = out.why};
    return {.t = INF, .why = out.why};
}

std::vector<CurvePoint> Device::curve(int n) const {
    double lo = 0.0;
    switch (type) {
    case DeviceKind::Oc:
        // Written as a negation so that a NaN pickup is refused too.
        if (!(phase_.Is > 0)) return {};
        lo = 1.02 * phase_.Is;
        break;
    case DeviceKind::Lsi:
        lo = 1.06 * f(*ex, "lsiIr", 1.0) * lsi_.In;
        break;
    case DeviceKind::Fuse:
        lo = 1.62 * fuseIn_;
        break;
    case DeviceKind::Distance:
    case DeviceKind::Tdiff:
    case DeviceKind::Dir0:
    case DeviceKind::Diff:
    case DeviceKind::Other:
        return {};
    }
    // A logarithmic axis needs a finite positive start: a zero or negative rating has no characteristic.
    if (!(std::isfinite(lo) && lo > 0) || n < 2) return {};
    // Every curve spans a factor of 60: an Oc pickup of 100 is drawn from 102 to 6120.
    const double hi = 60 * lo;
    std::vector<CurvePoint> points;
    points.reserve(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        // Equal ratios between points give even spacing on a logarithmic axis: n = 3 gives lo,
        // about 7.75 lo and 60 lo. The n < 2 test above protects the division by n - 1.
        const double I = lo * std::pow(hi / lo, static_cast<double>(k) / (n - 1));
        const double t = time_for(I, 0.0).t;
        // Currents that never trip are left out, so the result may hold fewer than n points.
        if (std::isfinite(t)) points.push_back({.I = I, .t = t});
    }
    return points;
}

}  // namespace tarvolt::protection
