#include "regulation/settings_check.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/domain.hpp"
#include "core/errors.hpp"
#include "core/ordered_map.hpp"
#include "network/dipole.hpp"
#include "regulation/regulator.hpp"

namespace tarvolt::regulation {
namespace {

using core::Domain;

struct Rule {
    std::string_view key;
    double fallback;  // in the domain: only a given value can fail
    Domain domain;
};

void refuse_outside(const std::string& device, std::string_view key, double x, Domain domain) {
    if (const std::optional<std::string> fault = core::domainFault(x, domain)) {
        throw core::ValueError(fmt::format("{} : réglage {} : {}", device, key, *fault));
    }
}

// The rules on the values that the changers' and banks' reader gives.
void check_rules(const network::Dipole& d, std::string_view prefix, std::span<const Rule> rules) {
    const std::string device = device_name(d, prefix);
    for (const Rule& rule : rules) refuse_outside(device, rule.key, f(d.extra(), rule.key, rule.fallback), rule.domain);
}

// A set point of 0 pu or below is no voltage to hold; steps, bands, ratings and slopes count by their
// magnitude, so only their infinities are refused.
constexpr Rule CHANGER_RULES[] = {
    {"tapStepPct", 1.25, Domain::Finite}, {"tapVset", 1.0, Domain::Positive}, {"tapBand", 0.015, Domain::Finite}};
constexpr Rule BANK_RULES[] = {
    {"capQstep", 0.0, Domain::Finite}, {"capVset", 1.0, Domain::Positive}, {"capBand", 0.02, Domain::Finite}};
constexpr Rule VAR_RULES[] = {{"statQmax", 1.0, Domain::Finite},
                              {"statQmin", 1.0, Domain::Finite},
                              {"statVref", 1.0, Domain::Positive},
                              {"statSlope", 0.03, Domain::Finite}};
constexpr Rule SLACK_VAR_RULES[] = {{"statVref", 1.0, Domain::Positive}};

}  // namespace

void check_changer_settings(const network::Dipole& d) { check_rules(d, "T", CHANGER_RULES); }

void check_bank_settings(const network::Dipole& d) { check_rules(d, "CB", BANK_RULES); }

void check_var_settings(const network::Dipole& d) {
    if (d.kind() == network::ElementKind::SlackBus) {
        check_rules(d, "SVC", SLACK_VAR_RULES);
    } else {
        check_rules(d, "SVC", VAR_RULES);
    }
}

void check_generator_settings(const network::Dipole& d) {
    const core::OrderedMap& ex = d.extra();
    const std::string device = device_name(d, "G");
    const std::string mode = lower_setting(ex, "qlimMode", "none");
    const auto given = [&](std::string_view key, double fallback, Domain domain) {
        const double x = capability_f(ex, key, fallback);
        refuse_outside(device, key, x, domain);
    };
    // A curve without a positive rating has its own refusal; elsewhere a rating of 0 means none.
    given("Sn", 0.0, mode == "curve" ? Domain::Finite : Domain::NonNegative);
    given("Xdsync", 1.8, Domain::NonNegative);  // 0 is floored by the curve
    given("Pmax", 0.0, Domain::Finite);         // 0 or less: no rated active power
    if (mode == "curve") {
        given("Efdmax", 2.5, Domain::Positive);
        given("uel", 0.4, Domain::NonNegative);
    }
    if (mode == "fixed") {
        // An upper limit of +inf and a lower one of −inf are no limit; the opposite infinities and NaN mean
        // nothing.
        constexpr double inf = std::numeric_limits<double>::infinity();
        const double qmax = capability_f(ex, "Qmax", inf);
        if (qmax != inf) refuse_outside(device, "Qmax", qmax, Domain::Finite);
        const double qmin = capability_f(ex, "Qmin", -inf);
        if (qmin != -inf) refuse_outside(device, "Qmin", qmin, Domain::Finite);
    }
}

}  // namespace tarvolt::regulation
