/*
 * Reads the free-form settings of a network element and builds DER-side records from them. Two
 * small readers, one for text and one for numbers, supply a fallback when a key is absent, and the
 * numeric one also enforces a domain. der_of takes one of two paths, a compensator driven by a
 * voltage curve or a generator with its chosen control, and leaves the bus for its caller to fill.
 * ev_der builds on ev_fleet and finds the bus itself through the topology.
 */
#include "bridge/der_mapping.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include <fmt/format.h>

#include "bridge/topology.hpp"
#include "bridge/values.hpp"
#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/text_case.hpp"
#include "network/dipole.hpp"

namespace tarvolt::bridge {
namespace {

// The fallback stands in only for an absent key; a key that is present, even with an empty value,
// goes through name_text.
std::string setting_text(const network::Dipole& d, std::string_view key, std::string_view fallback) {
    const core::Value* v = d.extra().find(key);
    return v == nullptr ? std::string(fallback) : name_text(*v);
}

// A numeric setting of the element held to the domain where it means something; the fallback when absent.
double setting_real(const network::Dipole& d, std::string_view key, double fallback, core::Domain domain) {
    const core::Value* v = d.extra().find(key);
    if (v == nullptr) return fallback;
    return setting_in(*v, key, d.text(), domain);
}

// An unnamed element is named from its Id: the pattern SVC{} with Id 7 gives SVC7. The pattern is
// a run-time argument, so the compiler does not check it, and it must hold no placeholder beyond
// the one for the Id.
std::string element_name(const network::Dipole& d, std::string_view pattern) {
    const core::Value& name = d.name();
    if (name.isNone() || (name.isText() && name.asText().empty())) return fmt::format(fmt::runtime(pattern), d.Id());
    return name_text(name);
}

}  // namespace

double element_real(const network::Dipole& d, std::string_view key, double x, core::Domain domain) {
    // A value inside the domain returns at once. setting_in is called only for a value already
    // known to be outside, to raise the error that names the key and the element.
    return core::inDomain(x, domain) ? x : setting_in(core::Value(x), key, d.text(), domain);
}

bool var_comp(const network::Dipole& d) {
    const std::string kind = core::lowerAscii(core::trimText(setting_text(d, "derType", "")));
    return kind == "statcom" || kind == "svc";
}

std::optional<std::string> special(const network::Dipole& d) {
    if (d.type() != "PQbus") return std::nullopt;
    std::string kind = core::lowerAscii(setting_text(d, "derType", ""));
    if (kind == "ev" || kind == "capbank") return kind;
    return std::nullopt;
}

// The limits of a compensator and its slope are taken as magnitudes, and a power factor is clipped by the
// control law: finite is all they need. A voltage set-point is positive; a rating Sn of 0 is no rating given.
der::DER der_of(const network::Dipole& d) {
    using core::Domain;
    if (var_comp(d)) {
        const double qc = std::abs(setting_real(d, "statQmax", 1.0, Domain::Finite));
        // Without statQmin the range is symmetric: statQmax at 5 alone allows 5 in both
        // directions.
        const double qi = std::abs(setting_real(d, "statQmin", setting_real(d, "statQmax", 1.0, Domain::Finite),
                                                Domain::Finite));
        // The larger limit becomes the rating. The floor keeps the divisions by S defined when
        // both limits are 0.
        const double S = std::max({qc, qi, 0.001});
        const double vref = setting_real(d, "statVref", 1.0, Domain::Positive);
        // The floor keeps the first two curve points at distinct voltages when the slope is given
        // as 0.
        const double slope = std::max(std::abs(setting_real(d, "statSlope", 0.03, Domain::Finite)), 0.005);
        const der::InverterControl control{
            .mode = "volt_var",
            .vv_curve = {{vref - slope, qc / S}, {vref, 0.0}, {vref + slope * qi / std::max(qc, 0.001), -qi / S}},
            .priority = "Q"};
        return der::DER::create({.bus = "",
                                 .s_kva = S * 1000.0,
                                 .p_kw = 0.0,
                                 .kind = core::lowerAscii(core::trimText(setting_text(d, "derType", ""))),
                                 .control = control,
                                 .name = element_name(d, "SVC{}"),
                                 .p_rated = 0.001});
    }
    // Powers flow either way: a negative one is only the other direction.
    const double P = element_real(d, "Pgen", d.Pgen(), Domain::Finite) * 1000.0;
    const double Q = element_real(d, "Qgen", d.Qgen(), Domain::Finite) * 1000.0;
    der::InverterControl control;
    control.mode = setting_text(d, "derControl", "q");
    control.pf = setting_real(d, "pf", 1.0, Domain::Finite);
    const core::Value* absorb = d.extra().find("pfAbsorb");
    // Absorbing is the default: only a pfAbsorb that is present and not set turns it off.
    control.absorb = absorb == nullptr || is_set(*absorb);
    control.q_kvar = Q;
    control.priority = setting_text(d, "priority", "P");
    const double sn = setting_real(d, "Sn", 0.0, Domain::NonNegative);
    double s_kva = 0.0;
    // A given Sn is used as it stands, from MVA to kVA. Otherwise the rating follows the control.
    // In mode q the reactive power is known, so P 300 and Q 400 give 500 kVA. In the other modes a
    // 10 % margin over P leaves room for reactive power: P 300 gives 330 kVA, or about 137 kvar at
    // full P. The floor keeps the rating above zero.
    if (sn != 0.0) {
        s_kva = sn * 1000.0;
    } else if (control.mode == "q") {
        s_kva = std::max(std::abs(std::complex<double>(P, Q)), 0.001);
    } else {
        s_kva = std::max(1.1 * std::abs(P), 0.001);
    }
    return der::DER::create({.bus = "",
                             .s_kva = s_kva,
                             .p_kw = P,
                             .kind = setting_text(d, "derType", "generic"),
                             .control = control,
                             .name = element_name(d, "G{}"),
                             .p_rated = std::max(std::abs(P), 0.001)});
}

// Counts, energies and charging powers are never negative and states of charge are shares; the hours of
// arrival and departure are read on the clock, any finite value.
der::economics::EVFleet ev_fleet(const network::Dipole& d) {
    using core::Domain;
    const double count = setting_real(d, "evCount", 10.0, Domain::NonNegative);
    // Half to even, as the fleet size is a count; a count beyond any real fleet is refused before any cast.
    const double rounded = std::nearbyint(count);
    // The bound is below the largest 32-bit int, 2147483647, so the cast to int that follows stays
    // in range. Under the default rounding mode 2.5 vehicles become 2 and 3.5 become 4.
    if (!std::isfinite(rounded) || std::abs(rounded) > 1e9) {
        throw core::ValueError(fmt::format("réglage evCount du dipole {} hors limites : {}", d.text(),
                                           core::numberText(count)));
    }
    return {.name = element_name(d, "VE{}"),
            .n = static_cast<int>(rounded),
            .e_kwh = setting_real(d, "evBattery", 50.0, Domain::NonNegative),
            .p_kw = setting_real(d, "evCharger", 7.4, Domain::NonNegative),
            .arrival_h = setting_real(d, "evArrival", 18.0, Domain::Finite),
            .departure_h = setting_real(d, "evDeparture", 7.0, Domain::Finite),
            .soc_arr = setting_real(d, "evSocArr", 0.3, Domain::Fraction),
            .soc_dep = setting_real(d, "evSocDep", 0.9, Domain::Fraction),
            .mode = setting_text(d, "evMode", "uncontrolled")};
}

std::pair<der::DER, std::vector<double>> ev_der(const Topology& topo, const network::Dipole& d, std::size_t T,
                                                double dt, const std::optional<std::vector<double>>& p_kw) {
    const der::economics::EVFleet fleet = ev_fleet(d);
    std::vector<double> prof;
    if (p_kw) {
        // A given profile is taken with its signs as they are, so the caller must already count
        // charging as negative.
        prof = *p_kw;
    } else {
        // ev_uncontrolled takes the number of steps as an int, so a larger T is refused before the
        // cast could change it.
        if (T > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            throw core::ValueError(fmt::format("flotte VE {} : {} pas, trop nombreux", fleet.name, T));
        }
        prof = der::economics::ev_uncontrolled(fleet, static_cast<int>(T), dt);
        // The fleet model gives charging as a positive demand, while a DER counts injection as
        // positive: 74 kW of charging becomes -74.
        for (double& x : prof) x = -x;
    }
    // Must precede the call of front() below, which needs at least one value.
    if (prof.empty()) throw core::ValueError(fmt::format("flotte VE {} : profil vide", fleet.name));
    const auto node = topo.node_of(d);
    // An element without a node gets an empty bus name, not an error.
    std::string bus = node ? topo.names()[static_cast<std::size_t>(*node)] : std::string{};
    const der::InverterControl control{.mode = "q", .q_kvar = 0.0};
    // The rating covers all chargers running at once: 10 vehicles at 7.4 kW give 74 kVA, and an
    // empty fleet gets the floor. The DER itself carries only the power of the first step; the
    // later steps are in the profile returned with it.
    der::DER der = der::DER::create({.bus = std::move(bus),
                                     .s_kva = std::max(fleet.n * fleet.p_kw, 0.001),
                                     .p_kw = prof.front(),
                                     .kind = "ev",
                                     .control = control,
                                     .name = fleet.name});
    return {std::move(der), std::move(prof)};
}

}  // namespace tarvolt::bridge
