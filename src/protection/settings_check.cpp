#include "protection/settings_check.hpp"

#include <cmath>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "core/domain.hpp"
#include "core/errors.hpp"
#include "core/ordered_map.hpp"
#include "core/value.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "protection/device.hpp"
#include "protection/distance.hpp"
#include "protection/insulation.hpp"
#include "protection/trip_curves.hpp"

namespace tarvolt::protection {
namespace {

using core::Domain;
using core::Infinity;

// What the infinities kept beside a setting's domain read as: +inf as no limit, a time that never runs out or a
// pickup never reached, so that the stage never operates (the time of a device that does not operate), or a knee
// never passed; −inf, where every value of 0 or less switches the function off or leaves the setting unset, as
// one more such value; or both.
constexpr Infinity NO_LIMIT = Infinity::Plus;
constexpr Infinity OFF = Infinity::Minus;
constexpr Infinity NO_LIMIT_OR_OFF = Infinity::Both;

// The settings of one element, each read as the study reads it and refused, in the element's and the
// setting's name, when a given number lies outside its domain.
class Settings {
public:
    Settings(std::string_view owner, const std::string& name, const core::OrderedMap& ex)
        : owner_(owner), name_(name), ex_(ex) {}

    // The number as f reads it once it passes; nothing when none is given, where f reads its fallback. A word or
    // a list, which f also reads as its fallback, is refused.
    [[nodiscard]] std::optional<double> given(std::string_view key, Domain domain,
                                              Infinity kept = Infinity::None) const {
        const core::Value* v = ex_.find(key);
        if (v == nullptr) return std::nullopt;
        if (const std::optional<std::string> fault = core::notNumberFault(*v)) refuse(key, *fault);
        const std::optional<double> x = core::settingNumber(*v);
        if (x) refuse_outside(key, *x, domain, kept);
        return x;
    }

    // A setting whose value decides nothing else in the check: only what is given is judged.
    void check(std::string_view key, Domain domain, Infinity kept = Infinity::None) const {
        (void)given(key, domain, kept);
    }

    void refuse_outside(std::string_view key, double x, Domain domain, Infinity kept = Infinity::None) const {
        if (const std::optional<std::string> fault = core::domainFault(x, domain, kept)) refuse(key, *fault);
    }

    [[noreturn]] void refuse(std::string_view key, std::string_view fault) const {
        throw core::ValueError(fmt::format("{} {} : réglage {} : {}", owner_, name_, key, fault));
    }

    // An impedance pair r, x as z reads it, once both parts pass as finite; nothing when none is given.
    [[nodiscard]] std::optional<Complex> pair(std::string_view key) const {
        const core::Value* v = ex_.find(key);
        const std::optional<Complex> zv = v == nullptr ? std::nullopt : impedance(*v);
        if (!zv) return std::nullopt;
        refuse_outside(key, zv->real(), Domain::Finite);
        refuse_outside(key, zv->imag(), Domain::Finite);
        return zv;
    }

    [[nodiscard]] const core::Value* find(std::string_view key) const { return ex_.find(key); }

private:
    std::string_view owner_;
    const std::string& name_;
    const core::OrderedMap& ex_;
};

// An inverse stage and the definite stage behind it, read only while the stage is on.
void check_stage(const Settings& s, std::string_view Is, std::string_view tms, std::string_view I2,
                 std::string_view T2) {
    if (!(s.given(Is, Domain::Finite, NO_LIMIT_OR_OFF).value_or(0.0) > 0)) return;
    s.check(tms, Domain::NonNegative, NO_LIMIT);  // a definite-time stage of multiplier 0 is instantaneous
    if (s.given(I2, Domain::Finite, NO_LIMIT_OR_OFF).value_or(0.0) > 0) s.check(T2, Domain::NonNegative, NO_LIMIT);
}

// A rated current and a long-time setting have no "off", and none without limit.
void check_trip_unit(const Settings& s) {
    s.check("lsiIn", Domain::Positive);
    s.check("lsiIr", Domain::Positive);
    s.check("lsiTr", Domain::NonNegative, NO_LIMIT);
    if (s.given("lsiIsd", Domain::Finite, NO_LIMIT_OR_OFF).value_or(6.0) > 0) {
        s.check("lsiTsd", Domain::NonNegative, NO_LIMIT);
    }
    s.check("lsiIi", Domain::Finite, NO_LIMIT_OR_OFF);
}

void check_distance(const Settings& s, const Device& dev) {
    const std::optional<Complex> z1 = s.pair("dZ1");
    // Without a line impedance the relay looks at nothing else.
    if (!z1 || std::abs(*z1) < 1e-12) return;
    (void)s.pair("dZ0");
    for (const DistanceZone& zone : DISTANCE_ZONES) {
        // An infinite reach would take in every impedance; an infinite zone time is a zone that never trips.
        if (s.given(zone.pct, Domain::Finite, OFF).value_or(zone.pctDefault) > 0) {
            s.check(zone.t, Domain::NonNegative, NO_LIMIT);
        }
    }
    if (dev.ct && s.given("vtPrim", Domain::Finite, OFF).value_or(0.0) > 0) s.check("vtSec", Domain::NonNegative);
}

void check_current_transformer(const Settings& s, const Device& dev) {
    s.check("ctPrim", Domain::Finite, OFF);  // 0 or less: no current transformer
    if (!dev.ct) return;
    s.check("ctSec", Domain::NonNegative);
    if (const core::Value* cls = s.find("ctClass")) s.refuse_outside("ctClass", alf_of(*cls), Domain::Positive);
    s.check("ctBurden", Domain::NonNegative);
    s.check("ctLoad", Domain::Finite, OFF);  // 0 or less: the rated burden
    s.check("ctRct", Domain::NonNegative);
}

// A setting read whatever the others say.
struct Rule {
    std::string_view key;
    Domain domain;
    Infinity kept = Infinity::None;
};

void check_rules(const Settings& s, std::span<const Rule> rules) {
    for (const Rule& rule : rules) s.check(rule.key, rule.domain, rule.kept);
}

// A slope in %, a threshold current or power and a time are never negative; the unrestrained stage of 0 or
// less is off, a tap setting of 0 is the default 1. A threshold or a time of +inf is a function that never
// operates, a knee of +inf a single slope; an infinite slope or tap setting has no reading.
constexpr Rule TRANSFORMER_DIFFERENTIAL[] = {
    {"diffTapSet", Domain::NonNegative}, {"diffK1", Domain::NonNegative},
    {"diffK2", Domain::NonNegative},     {"diffIb", Domain::NonNegative, NO_LIMIT},
    {"diffId", Domain::NonNegative, NO_LIMIT}, {"diffIu", Domain::Finite, NO_LIMIT_OR_OFF},
    {"diffT", Domain::NonNegative, NO_LIMIT}};
constexpr Rule DIRECTIONAL_EARTH[] = {{"dirAngle", Domain::Finite},
                                      {"dirV0", Domain::NonNegative, NO_LIMIT},
                                      {"dirPs", Domain::NonNegative, NO_LIMIT},
                                      {"dirIs", Domain::NonNegative, NO_LIMIT},
                                      {"dirT", Domain::NonNegative, NO_LIMIT}};
constexpr Rule LINE_DIFFERENTIAL[] = {{"diffIs", Domain::NonNegative, NO_LIMIT},
                                      {"diffK", Domain::NonNegative},
                                      {"diffT", Domain::NonNegative, NO_LIMIT}};
// A zero level, withstand, Uc or Ur is "not given" and skips its check; Um and the TOV factor scale the
// overvoltage and the capability, so neither may be zero.
constexpr Rule ARRESTER[] = {{"arrUpl", Domain::NonNegative},  {"arrSteep", Domain::NonNegative},
                             {"arrDist", Domain::NonNegative}, {"arrLIWV", Domain::NonNegative},
                             {"arrUps", Domain::NonNegative},  {"arrSIWV", Domain::NonNegative},
                             {"arrUm", Domain::Positive},      {"arrUc", Domain::NonNegative},
                             {"arrUr", Domain::NonNegative},   {"arrTovT", Domain::Positive}};

}  // namespace

void check_device_settings(const Device& dev) {
    const Settings s("protection", dev.name, *dev.ex);
    if (dev.type == DeviceKind::Fuse) {
        s.check("fuseIn", Domain::Positive);
        return;
    }
    check_current_transformer(s, dev);
    switch (dev.type) {
    case DeviceKind::Oc:
        check_stage(s, "ocIs", "ocTms", "ocI2", "ocT2");
        check_stage(s, "efIs", "efTms", "efI2", "efT2");
        break;
    case DeviceKind::Lsi:
        check_trip_unit(s);
        break;
    case DeviceKind::Distance:
        check_distance(s, dev);
        break;
    case DeviceKind::Tdiff:
        check_rules(s, TRANSFORMER_DIFFERENTIAL);
        break;
    case DeviceKind::Dir0:
        check_rules(s, DIRECTIONAL_EARTH);
        break;
    case DeviceKind::Diff:
        check_rules(s, LINE_DIFFERENTIAL);
        break;
    case DeviceKind::Fuse:
    case DeviceKind::Other:
        return;  // a kind without protection function never operates: no breaker time to read
    }
    s.check("brkTime", Domain::NonNegative, NO_LIMIT);  // +inf: a breaker that never opens
}

void check_arrester_settings(const network::Dipole& d) {
    const std::string name = insulation::arrester_name(d);
    check_rules(Settings("parafoudre", name, d.extra()), ARRESTER);
}

void check_protection_settings(const network::Network& net) {
    for (const network::Dipole& d : net.networkComponents()) {
        if (is_protected_switch(d)) check_device_settings(Device(d));
        if (insulation::is_arrester(d)) check_arrester_settings(d);
    }
}

}  // namespace tarvolt::protection
