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

// The settings of one element, each read as the study reads it and refused, in the element's and the
// setting's name, when a given number lies outside its domain.
class Settings {
public:
    Settings(std::string_view owner, const std::string& name, const core::OrderedMap& ex)
        : owner_(owner), name_(name), ex_(ex) {}

    // The number as f reads it: the fallback when none is given, else the given number once it passes. A
    // word or a list, which f reads as the fallback, is refused.
    double operator()(std::string_view key, double fallback, Domain domain) const {
        const core::Value* v = ex_.find(key);
        if (v == nullptr) return fallback;
        if (const std::optional<std::string> fault = core::notNumberFault(*v)) refuse(key, *fault);
        const std::optional<double> x = number(*v);
        if (!x) return fallback;
        refuse_outside(key, *x, domain);
        return *x;
    }

    void refuse_outside(std::string_view key, double x, Domain domain) const {
        if (const std::optional<std::string> fault = core::domainFault(x, domain)) refuse(key, *fault);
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
    if (!(s(Is, 0.0, Domain::Finite) > 0)) return;
    (void)s(tms, 0.1, Domain::NonNegative);  // a definite-time stage of multiplier 0 is instantaneous
    if (s(I2, 0.0, Domain::Finite) > 0) (void)s(T2, 0.0, Domain::NonNegative);
}

void check_trip_unit(const Settings& s) {
    (void)s("lsiIn", 100.0, Domain::Positive);
    (void)s("lsiIr", 1.0, Domain::Positive);
    (void)s("lsiTr", 10.0, Domain::NonNegative);
    if (s("lsiIsd", 6.0, Domain::Finite) > 0) (void)s("lsiTsd", 0.1, Domain::NonNegative);
    (void)s("lsiIi", 12.0, Domain::Finite);
}

void check_distance(const Settings& s, const Device& dev) {
    const std::optional<Complex> z1 = s.pair("dZ1");
    // Without a line impedance the relay looks at nothing else.
    if (!z1 || std::abs(*z1) < 1e-12) return;
    (void)s.pair("dZ0");
    for (const DistanceZone& zone : DISTANCE_ZONES) {
        if (s(zone.pct, zone.pctDefault, Domain::Finite) > 0) (void)s(zone.t, zone.tDefault, Domain::NonNegative);
    }
    if (dev.ct && s("vtPrim", 0.0, Domain::Finite) > 0) (void)s("vtSec", 100.0, Domain::NonNegative);
}

void check_current_transformer(const Settings& s, const Device& dev) {
    (void)s("ctPrim", 0.0, Domain::Finite);
    if (!dev.ct) return;
    (void)s("ctSec", 1.0, Domain::NonNegative);
    if (const core::Value* cls = s.find("ctClass")) s.refuse_outside("ctClass", alf_of(*cls), Domain::Positive);
    (void)s("ctBurden", 10.0, Domain::NonNegative);
    (void)s("ctLoad", 0.0, Domain::Finite);
    (void)s("ctRct", 0.0, Domain::NonNegative);
}

// A setting read whatever the others say, with the default that the study reads in its place.
struct Rule {
    std::string_view key;
    double fallback;
    Domain domain;
};

void check_rules(const Settings& s, std::span<const Rule> rules) {
    for (const Rule& rule : rules) (void)s(rule.key, rule.fallback, rule.domain);
}

// A slope in %, a threshold current or power and a time are never negative; the unrestrained stage of 0 or
// less is off, a tap setting of 0 is the default 1.
constexpr Rule TRANSFORMER_DIFFERENTIAL[] = {
    {"diffTapSet", 1.0, Domain::NonNegative}, {"diffK1", 25.0, Domain::NonNegative},
    {"diffK2", 50.0, Domain::NonNegative},    {"diffIb", 1000000000.0, Domain::NonNegative},
    {"diffId", 100.0, Domain::NonNegative},   {"diffIu", 0.0, Domain::Finite},
    {"diffT", 0.03, Domain::NonNegative}};
constexpr Rule DIRECTIONAL_EARTH[] = {{"dirAngle", 0.0, Domain::Finite},
                                      {"dirV0", 10.0, Domain::NonNegative},
                                      {"dirPs", 1.0, Domain::NonNegative},
                                      {"dirIs", 0.0, Domain::NonNegative},
                                      {"dirT", 0.5, Domain::NonNegative}};
constexpr Rule LINE_DIFFERENTIAL[] = {
    {"diffIs", 200.0, Domain::NonNegative}, {"diffK", 30.0, Domain::NonNegative}, {"diffT", 0.03, Domain::NonNegative}};
// A zero level, withstand, Uc or Ur is "not given" and skips its check; Um and the TOV factor scale the
// overvoltage and the capability, so neither may be zero.
constexpr Rule ARRESTER[] = {{"arrUpl", 0.0, Domain::NonNegative},  {"arrSteep", 1000.0, Domain::NonNegative},
                             {"arrDist", 0.0, Domain::NonNegative}, {"arrLIWV", 0.0, Domain::NonNegative},
                             {"arrUps", 0.0, Domain::NonNegative},  {"arrSIWV", 0.0, Domain::NonNegative},
                             {"arrUm", 1.0, Domain::Positive},      {"arrUc", 0.0, Domain::NonNegative},
                             {"arrUr", 0.0, Domain::NonNegative},   {"arrTovT", 1.0, Domain::Positive}};

}  // namespace

void check_device_settings(const Device& dev) {
    const Settings s("protection", dev.name, *dev.ex);
    if (dev.type == DeviceKind::Fuse) {
        (void)s("fuseIn", 100.0, Domain::Positive);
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
    (void)s("brkTime", 0.05, Domain::NonNegative);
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
