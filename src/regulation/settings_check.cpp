#include "regulation/settings_check.hpp"

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/domain.hpp"
#include "core/ordered_map.hpp"
#include "core/value.hpp"
#include "network/dipole.hpp"
#include "regulation/regulator.hpp"

namespace tarvolt::regulation {
namespace {

using core::Domain;
using core::Infinity;

constexpr double INF = std::numeric_limits<double>::infinity();

// One device's settings, each judged on what the request gave rather than on what its reader makes of it:
// the readers give a default for a word, a list or a NaN, which would be a failure reported as success.
class Settings {
public:
    Settings(const network::Dipole& d, std::string_view prefix) : device_(device_name(d, prefix)), ex_(d.extra()) {}

    // The number given under `key`, converted as the readers convert it; nothing when it is absent or left
    // empty. A value that is no number is refused.
    [[nodiscard]] std::optional<double> given(std::string_view key) const {
        const core::Value* value = ex_.find(key);
        if (value == nullptr) return std::nullopt;
        if (const std::optional<std::string> fault = core::notNumberFault(*value)) refuse_setting(device_, key, *fault);
        return core::settingNumber(*value);
    }

    // The infinities kept stand for no limit: +inf an upper limit or a rating, −inf a lower limit, both a
    // magnitude or a value whose every reading is "none" below a bound.
    void check(std::string_view key, Domain domain, Infinity kept = Infinity::None) const {
        const std::optional<double> x = given(key);
        if (!x) return;
        if (const std::optional<std::string> fault = core::domainFault(*x, domain, kept)) {
            refuse_setting(device_, key, *fault);
        }
    }

    // A band read from two settings, each end at its default when not given: its lower end may not lie above
    // its upper one.
    void check_band(std::string_view low, double lowDefault, std::string_view high, double highDefault) const {
        const double lo = given(low).value_or(lowDefault);
        const double hi = given(high).value_or(highDefault);
        if (const std::optional<std::string> fault = core::bandFault(lo, hi, high)) {
            refuse_setting(device_, low, *fault);
        }
    }

    // A count that its record rounds to a whole number of 64 bits.
    void check_count(std::string_view key) const {
        if (const std::optional<double> x = given(key)) (void)integer_setting(*x, device_, key);
    }

    [[nodiscard]] const core::OrderedMap& extra() const { return ex_; }

private:
    std::string device_;
    const core::OrderedMap& ex_;
};

struct Rule {
    std::string_view key;
    Domain domain;
    Infinity kept = Infinity::None;
};

void check_rules(const Settings& s, std::span<const Rule> rules) {
    for (const Rule& rule : rules) s.check(rule.key, rule.domain, rule.kept);
}

// A set point of 0 pu or below is no voltage to hold; steps, bands, ratings and slopes count by their
// magnitude. An infinite step or slope has no effect to give; an infinite band is one the voltage never
// leaves, and an infinite rating no reactive limit on that side. An initial position or step is held within
// the end stops or the step count before it is rounded, so any finite one has its place.
constexpr Rule CHANGER_RULES[] = {{"tapPos", Domain::Finite},
                                  {"tapStepPct", Domain::Finite},
                                  {"tapVset", Domain::Positive},
                                  {"tapBand", Domain::Finite, Infinity::Both}};
constexpr Rule BANK_RULES[] = {{"capStep0", Domain::Finite},
                               {"capQstep", Domain::Finite},
                               {"capVset", Domain::Positive},
                               {"capBand", Domain::Finite, Infinity::Both}};
constexpr Rule VAR_RULES[] = {{"statQmax", Domain::Finite, Infinity::Both},
                              {"statQmin", Domain::Finite, Infinity::Both},
                              {"statVref", Domain::Positive},
                              {"statSlope", Domain::Finite}};
constexpr Rule SLACK_VAR_RULES[] = {{"statVref", Domain::Positive}};

}  // namespace

void check_changer_settings(const network::Dipole& d) {
    const Settings s(d, "T");
    s.check_count("tapMin");
    s.check_count("tapMax");
    check_rules(s, CHANGER_RULES);
}

void check_bank_settings(const network::Dipole& d) {
    const Settings s(d, "CB");
    s.check_count("capSteps");
    check_rules(s, BANK_RULES);
}

void check_var_settings(const network::Dipole& d) {
    const Settings s(d, "SVC");
    if (d.kind() == network::ElementKind::SlackBus) {
        check_rules(s, SLACK_VAR_RULES);
    } else {
        check_rules(s, VAR_RULES);
    }
}

void check_generator_settings(const network::Dipole& d) {
    const Settings s(d, "G");
    const std::string mode = lower_setting(s.extra(), "qlimMode", "none");
    // A rating of +inf is none to reach. A curve without a positive rating has its own refusal; elsewhere
    // a rating of 0 means none.
    s.check("Sn", mode == "curve" ? Domain::Finite : Domain::NonNegative, Infinity::Plus);
    s.check("Xdsync", Domain::NonNegative);  // 0 is floored by the curve
    // Any rated active power has its reading: 0 or less (−inf too) is none, +inf no limit.
    s.check("Pmax", Domain::Finite, Infinity::Both);
    if (mode == "curve") {
        s.check("Efdmax", Domain::Positive, Infinity::Plus);  // +inf: no excitation ceiling
        s.check("uel", Domain::NonNegative, Infinity::Plus);  // +inf: no under-excitation line
    }
    if (mode == "fixed") {
        // An upper limit of +inf and a lower one of −inf are no limit; the opposite infinities and NaN mean
        // nothing.
        s.check("Qmax", Domain::Finite, Infinity::Plus);
        s.check("Qmin", Domain::Finite, Infinity::Minus);
        // Ends that cross leave no reactive power inside the band: the generator would be held at one limit
        // while standing outside the other.
        s.check_band("Qmin", -INF, "Qmax", INF);
    }
}

}  // namespace tarvolt::regulation
