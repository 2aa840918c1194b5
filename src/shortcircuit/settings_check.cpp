#include "shortcircuit/settings_check.hpp"

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/domain.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/value.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "shortcircuit/earthing.hpp"
#include "shortcircuit/element_tests.hpp"
#include "shortcircuit/fault_formulas.hpp"
#include "shortcircuit/machine_models.hpp"
#include "shortcircuit/sequence_network.hpp"
#include "shortcircuit/short_circuit.hpp"

namespace tarvolt::shortcircuit {
namespace {

using core::Domain;
using core::Infinity;

// A header number; zero, false or no value ask for the default and are not judged, a text or a list is left
// to its reader. The infinities `kept` have the study's reading.
void checkHeader(const core::Value& v, std::string_view tag, Domain domain, Infinity kept = Infinity::None) {
    if (is_false_like(v)) return;
    const std::optional<double> x = v.real();
    if (!x) return;
    if (const std::optional<std::string> fault = core::domainFault(*x, domain, kept)) {
        throw core::ValueError(fmt::format("<{}> : {}", tag, *fault));
    }
}

// A port identifier given as a real is cut toward zero; it must stay a whole number of the 64-bit range.
void checkIdentifier(const core::Value& v, std::string_view tag) {
    if (!v.isReal()) return;
    checkHeader(v, tag, Domain::Finite);
    if (!core::truncatesToInteger(v.asReal())) {
        throw core::ValueError(fmt::format("<{}> : entier hors limites : {}", tag, core::numberText(v.asReal())));
    }
}

// What an infinite value of a setting reads as, beside its domain: an element open in that sequence, whatever
// the sign (a series R or X may be negative); for +inf, the limit its formula reaches (an open resistor, reactor
// or coil, a current limit of none); where every value not above 0 asks for a default, -inf is one more such
// value.
constexpr Infinity OPENS = Infinity::Both;
constexpr Infinity PLUS_KEPT = Infinity::Plus;
constexpr Infinity LIMIT_OR_DEFAULT = Infinity::Both;

// How the study reads one element setting: its domain, and the infinities it keeps.
struct Rule {
    std::string_view key;
    Domain domain;
    Infinity kept = Infinity::None;
};

// An infinite part of a sequence impedance leaves the generator open in that sequence: it feeds no current
// there, as an open series element. The Xd that a KG factor reads as x''d is judged with the factor.
constexpr Rule GENERATOR[] = {{"Rd", Domain::Finite, OPENS}, {"Xd", Domain::Finite, OPENS},
                              {"Ri", Domain::Finite, OPENS}, {"Xi", Domain::Finite, OPENS},
                              {"R0", Domain::Finite, OPENS}, {"X0", Domain::Finite, OPENS}};
// The KG data; Sn, Ur or a cos φ that leave KG without meaning keep their warning.
constexpr Rule GENERATOR_KG[] = {{"Sn", Domain::Finite}, {"cosPhiN", Domain::Finite}, {"Ur", Domain::Finite}};
// A tapRatio of 0 is no ratio, as an absent one.
constexpr Rule SERIES[] = {{"tapRatio", Domain::NonNegative}, {"phaseShift", Domain::Finite},
                           {"Ri", Domain::Finite, OPENS},    {"Xi", Domain::Finite, OPENS},
                           {"R0", Domain::Finite, OPENS},    {"X0", Domain::Finite, OPENS}};
// A capacitance's zero-sequence value, read only where the element has a capacitance.
constexpr Rule CAPACITANCE[] = {{"C0", Domain::NonNegative}};
// Without a limit on the earth-fault current the resistor is 0 Ω (Un / (√3 · ∞)); one not above 0 is none and
// leaves the resistor to earthR. A resistor or reactor of +inf leaves the neutral open.
constexpr Rule RESISTANCE_EARTHING[] = {{"earthIlim", Domain::Finite, LIMIT_OR_DEFAULT},
                                        {"earthR", Domain::NonNegative, PLUS_KEPT}};
constexpr Rule REACTANCE_EARTHING[] = {{"earthX", Domain::NonNegative, PLUS_KEPT}};
// A coil of 0 H or less is tuned automatically, one of +inf is an open coil (the parallel resistor alone); a
// parallel resistor of 0 % or less is none. The detuning and the resistor are percentages of the capacitive
// current: +inf of either would short the neutral (a coil of 0 H, a resistor of 0 Ω), which no Petersen device
// does.
constexpr Rule PETERSEN_EARTHING[] = {
    {"earthL", Domain::Finite, LIMIT_OR_DEFAULT}, {"earthDetune", Domain::Finite}, {"earthRp", Domain::Finite}};

[[noreturn]] void refuse(const network::Dipole& d, std::string_view key, const std::string& fault) {
    throw core::ValueError(fmt::format("réglage {} du dipole {} : {}", key, d.label(), fault));
}

void check(const network::Dipole& d, double x, const Rule& rule) {
    if (const std::optional<std::string> fault = core::domainFault(x, rule.domain, rule.kept)) {
        refuse(d, rule.key, *fault);
    }
}

// A word, a list or a complex number, which the readers take as an absent setting.
void checkNumber(const network::Dipole& d, std::string_view key, const core::Value& value) {
    if (const std::optional<std::string> fault = core::notNumberFault(value)) refuse(d, key, *fault);
}

// The settings as the preparation reads them (num: a number, a boolean as 1 or 0, anything else absent), in
// the element's order: one walk over its few settings costs less than a look-up per rule.
void checkExtra(const network::Dipole& d, std::span<const Rule> rules) {
    for (const auto& [key, value] : d.extra()) {
        for (const Rule& rule : rules) {
            if (key != rule.key) continue;
            checkNumber(d, rule.key, value);
            if (const std::optional<double> x = value.real()) check(d, *x, rule);
            break;
        }
    }
}

// The earthing mode decides which settings its neutral impedance reads, through the device's own reader.
void checkEarthing(const network::Dipole& d) {
    const std::string mode = earth_mode(d);
    std::span<const Rule> rules;
    if (mode == "resistance") rules = RESISTANCE_EARTHING;
    if (mode == "reactance") rules = REACTANCE_EARTHING;
    if (mode == "petersen") rules = PETERSEN_EARTHING;
    for (const Rule& rule : rules) {
        if (const core::Value* value = d.extra().find(rule.key)) checkNumber(d, rule.key, *value);
        check(d, earth_setting(d, rule.key, 0.0), rule);
    }
}

// The element's own values, which its sequence impedance keeps: NaN means nothing; an infinite R, L or X opens
// the element and an infinite C shorts it.
void checkOwnValues(const network::Dipole& d) {
    const std::pair<std::string_view, double> values[] = {
        {"R", d.R()}, {"L", d.L()}, {"C", d.storedC().value_or(0.0)}, {"X", d.Xs()}};
    for (const auto& [key, x] : values) {
        if (std::isnan(x)) refuse(d, key, *core::domainFault(x, Domain::Finite));
    }
}

// KG = (Un / UrG) · cmax / (1 + x''d · sin φ): a subtransient reactance negative enough to bring the
// denominator to 0 or below gives a factor that is infinite or negative, which corrects nothing. The voltages
// and cmax are positive wherever KG applies, so the factor's sign is the denominator's. An infinite Xd, an open
// generator without KG, gives a factor of 0 (or none, 0 · ∞, at cos φ 1) that would scale an open impedance.
void checkCorrection(const network::Dipole& d, const network::Network& net) {
    const double kg = generator_kg(d, net, SequenceSettings{}, nullptr);
    if (kg > 0.0 && std::isfinite(kg)) return;
    const double xd = num(d, "Xd");
    if (std::isinf(xd)) {
        refuse(d, "Xd",
               fmt::format("valeur {} refusée : le facteur KG n'a pas de valeur pour une réactance x''d infinie",
                           core::numberText(xd)));
    }
    refuse(d, "Xd",
           fmt::format("valeur {} refusée : le facteur KG serait négatif ou infini (1 + x''d · sin φ ≤ 0)",
                       core::numberText(xd)));
}

// The converter's fault current, by the first rule that gives one: Isk above 0; a doubly-fed machine's own
// limit and rating, which its record judges but for Sn; else the limit Imax (its default when not above 0) times the
// rating Sn, a STATCOM's larger reactive limit, or 1.1 |Pgen|. The study counts an inverter only by that
// limited current, so an infinity that would make it infinite has no reading where the rule in force reads
// it; a setting that an earlier rule makes unread keeps whatever another road gives it (a STATCOM's reactive
// limit of +inf is none in a load flow). A word, a list or NaN means nothing on any road.
void checkConverter(const network::Dipole& d) {
    constexpr std::string_view KEYS[] = {"Isk", "Imax", "Sn", "statQmax", "statQmin"};
    for (const std::string_view key : KEYS) {
        const core::Value* value = d.extra().find(key);
        if (value == nullptr) continue;
        checkNumber(d, key, *value);
        if (const std::optional<double> x = value->real(); x && std::isnan(*x)) {
            refuse(d, key, *core::domainFault(*x, Domain::Finite));
        }
    }
    // A reactive limit counts by its magnitude. A current, a limit or a rating of -inf is one more value not
    // above 0, which leaves the current to the next rule or the limit to its default.
    const auto read = [&d](std::string_view key, bool byMagnitude, Infinity kept) {
        const double x = num(d, key);
        if (x == network::INF || (byMagnitude && std::isinf(x))) {
            refuse(d, key,
                   fmt::format("valeur {} refusée : le courant de court-circuit limité de l'onduleur serait infini",
                               core::numberText(x)));
        }
        check(d, x, Rule{key, Domain::Finite, kept});
        return x;
    };
    if (read("Isk", false, Infinity::Minus) > 0.0) return;
    if (is_dfig(d)) {
        // Its record reads the rest, and takes an infinite rating as none, where one not above 0 is estimated
        // from Pgen: Sn is its rating where dfSn is 0, and -inf no value of it.
        if (num(d, "dfSn") == 0.0) (void)read("Sn", false, Infinity::None);
        return;
    }
    (void)read("Imax", false, Infinity::Minus);
    if (read("Sn", false, Infinity::Minus) > 0.0) return;
    if (var_kind(d) == "statcom") {
        (void)read("statQmax", true, Infinity::None);
        (void)read("statQmin", true, Infinity::None);
        return;
    }
    check(d, d.Pgen(), Rule{"Pgen", Domain::Finite});
}

void checkSeries(const network::Dipole& d) {
    checkOwnValues(d);
    checkExtra(d, SERIES);
    if (d.storedC()) checkExtra(d, CAPACITANCE);
}

}  // namespace

void check_header_settings(const ScHeader& header) {
    checkIdentifier(header.fault_port_id, "fault-port-Id");
    checkIdentifier(header.neutral_port_id, "neutral-port-Id");
    // A nominal voltage not above 0 has the study's own refusal; grid-voltage is that voltage without
    // cc-voltage, and the inverters' voltage with it.
    checkHeader(header.cc_voltage, "cc-voltage", Domain::Finite);
    checkHeader(header.grid_voltage, "grid-voltage", is_false_like(header.cc_voltage) ? Domain::Finite
                                                                                        : Domain::Positive);
    // 0 is the default 50 Hz: only a negative frequency is refused, as on every road.
    checkHeader(header.grid_frequency, "grid-frequency", Domain::NonNegative);
    // A voltage tolerance is a band around Un, no share of anything: the voltage factor takes every band
    // from 8 % up, one wider than Un or without bound alike, as the widest class.
    checkHeader(header.cc_tolerance, "cc-tolerance", Domain::NonNegative, Infinity::Plus);
    // A margin is a requirement between the first device to trip and each other one: any length is one, and
    // +inf asks that no other device trip at all.
    checkHeader(header.sel_margin, "sel-margin", Domain::NonNegative, Infinity::Plus);
}

void check_element_settings(const network::Network& net, std::span<const SequenceRole> roles) {
    for (std::size_t k = 0; k < roles.size(); ++k) {
        const network::Dipole& d = net.networkComponents()[k];
        switch (roles[k]) {
        case SequenceRole::Earthing:
            checkEarthing(d);
            break;
        case SequenceRole::Inverter:
            checkConverter(d);
            break;
        case SequenceRole::Generator:
            checkExtra(d, GENERATOR);
            if (truthy(d, "scKG")) {
                checkExtra(d, GENERATOR_KG);
                checkCorrection(d, net);
            }
            break;
        case SequenceRole::VoltageSource:
            checkOwnValues(d);
            break;
        case SequenceRole::Shunt:
            // Open but for a capacitance, which the zero sequence keeps under the series rule.
            if (d.storedC()) checkSeries(d);
            break;
        case SequenceRole::Series:
            checkSeries(d);
            break;
        case SequenceRole::Dfig:
            check_dfig_settings(d);
            break;
        case SequenceRole::VarCompensator:
        case SequenceRole::Machine:
        case SequenceRole::Load:
        case SequenceRole::CurrentSource:
            break;
        }
    }
}

}  // namespace tarvolt::shortcircuit
