#include "protocol/short_circuit_run.hpp"

#include <malloc.h>

#include <cmath>
#include <complex>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/ordered_map.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "protocol/answer.hpp"
#include "protocol/network_builder.hpp"
#include "protocol/request.hpp"
#include "protocol/short_circuit_section.hpp"
#include "protection/evaluation.hpp"
#include "protection/insulation.hpp"
#include "protection/protection_section.hpp"
#include "protection/settings_check.hpp"
#include "shortcircuit/earthing.hpp"
#include "shortcircuit/fault_formulas.hpp"
#include "shortcircuit/short_circuit.hpp"

namespace tarvolt::protocol {
namespace {

using Complex = std::complex<double>;
using network::Network;

// The protection verdict: its warnings, its section, and the three result tags on the first switch of each
// device's name. A switch without a name has a device named after its Id and gets no tags.
std::string protectionReport(Network& net, const shortcircuit::ShortCircuitResult& result, double margin) {
    const std::optional<protection::ProtectionResult> prot =
        protection::evaluate(net, result.scResult, result.per_dipole, margin);
    if (!prot) return {};
    for (const std::string& warning : prot->warnings) net.addWarning(warning);
    std::unordered_map<std::string, std::size_t> switchByName;
    const auto elements = net.networkComponents();
    for (std::size_t k = 0; k < elements.size(); ++k) {
        const network::Dipole& d = elements[k];
        if (!d.type() || *d.type() != "Switch" || d.name().isNone()) continue;
        (void)switchByName.try_emplace(core::valueText(d.name()), k);
    }
    for (const protection::DeviceEntry& r : prot->devices) {
        const auto it = switchByName.find(r.name);
        if (it == switchByName.end()) continue;
        core::OrderedMap& tags = elements[it->second].out_tags();
        // A NaN time (a NaN zone or breaker time) does not operate either: it must not read as 0.0, a trip.
        tags.set("prot-t", std::isfinite(r.t) ? r.t : -1.0);
        tags.set("prot-i", r.I);
        tags.set("prot-first", r.name == prot->first ? 1.0 : 0.0);
    }
    return protection::section(*prot, result.scResult.Ik);
}

// The arresters' warnings and section; their tags are written by the study.
std::string insulationReport(Network& net, const shortcircuit::ShortCircuitResult& result) {
    const std::optional<protection::insulation::InsulationResult> res =
        protection::insulation::evaluate(net, result.scResult, net.Ubase());
    if (!res) return {};
    for (const std::string& warning : res->warnings) net.addWarning(warning);
    return protection::insulation::section(*res);
}

// The selectivity margin (s): 0.3 when missing, zero or false; a value that is no number is malformed.
double selectivityMargin(const core::Value& v) {
    if (shortcircuit::is_false_like(v)) return 0.3;
    if (const auto x = v.real()) return *x;
    throw core::ValueError(fmt::format("valeur numérique attendue pour <sel-margin> : {}", core::valueRepr(v)));
}

bool finite(Complex z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

bool finite(const shortcircuit::ElementRecord& r) {
    for (std::size_t k = 0; k < 3; ++k) {
        if (!finite(r.I[k]) || !finite(r.U[k]) || !finite(r.Iseq[k])) return false;
    }
    return true;
}

// Every number of the request has been judged finite where it means something before the study, so a result that
// is not finite comes from finite values too large or too small for the arithmetic (a 1e308 V voltage): the
// answer would print it as 0.0, a result that looks sound. It is refused instead, and says only what is known.
constexpr std::string_view FINITE_DATA_OVERFLOW = "dépassement de capacité du calcul avec ces données finies";

std::string nonFiniteRefusal(const Network& net, const shortcircuit::ShortCircuitResult& result) {
    const shortcircuit::ScResult& sc = result.scResult;
    const std::pair<std::string_view, double> reals[] = {
        {"Ik", sc.Ik}, {"ip", sc.ip}, {"Sk", sc.Sk}, {"IkPF", sc.Ik_PF}};
    const std::pair<std::string_view, Complex> currents[] = {{"Ia", sc.Ia}, {"Ib", sc.Ib}, {"Ic", sc.Ic}, {"IE", sc.IE},
                                                             {"I0", sc.I0}, {"I1", sc.I1}, {"I2", sc.I2}};
    const auto refusal = [](std::string_view name, std::string_view value) {
        return fmt::format("court-circuit : résultat non fini ({} = {}) : {}", name, value, FINITE_DATA_OVERFLOW);
    };
    for (const auto& [name, x] : reals) {
        if (!std::isfinite(x)) return refusal(name, core::numberText(x));
    }
    for (const auto& [name, z] : currents) {
        if (!finite(z)) return refusal(name, core::complexText(z));
    }
    for (const network::Dipole& d : net.networkComponents()) {
        const shortcircuit::ElementRecord* r = result.per_dipole.find(d);
        if (r != nullptr && !finite(*r)) {
            return fmt::format("court-circuit : résultat non fini pour le dipole {} : {}", d.label(),
                               FINITE_DATA_OVERFLOW);
        }
    }
    return {};
}

}  // namespace

std::string runShortCircuit(Network& net, XmlTree&& tree) {
    shortcircuit::ScHeader header{.fault_port_id = headerValue(tree, SC_HEADER_TAGS[0]),
                                  .neutral_port_id = headerValue(tree, SC_HEADER_TAGS[1]),
                                  .cc_type = headerValue(tree, SC_HEADER_TAGS[2]),
                                  .icc_type = headerValue(tree, SC_HEADER_TAGS[3]),
                                  .cc_tolerance = headerValue(tree, SC_HEADER_TAGS[4]),
                                  .cc_location = headerValue(tree, SC_HEADER_TAGS[5]),
                                  .grid_voltage = headerValue(tree, SC_HEADER_TAGS[6]),
                                  .grid_frequency = net.f(),
                                  .cc_voltage = headerValue(tree, SC_HEADER_TAGS[8]),
                                  .sel_margin = headerValue(tree, "sel-margin")};

    // Every copy comes from the tree parsed once, with no normalisation: the study edits its copies in place.
    // Each copy has room from the start for the elements the study adds to it.
    const shortcircuit::NetworkFactory build = [&tree, neutral = net.networkNeutralPortId(), f = net.f(),
                                                ubase = net.Ubase(), elements = net.size()] {
        auto fresh = std::make_unique<Network>();
        fresh->reserve(elements + shortcircuit::SEQUENCE_SOLVE_ELEMENTS);
        fresh->setProblemType("shortCircuit");
        fresh->setNetworkNeutralPortId(neutral);
        create_network(*fresh, tree, "dipole", "port");
        fresh->setF(f);
        fresh->setUbase(ubase);
        return fresh;
    };
    const network::WarningSink warn = [&net](std::string warning) { net.addWarning(std::move(warning)); };

    // The protection's settings need only the network as built: refused before the study is solved.
    protection::check_protection_settings(net);

    shortcircuit::ShortCircuitResult result;
    try {
        // The tree goes once the last copy is built from it, before that copy is solved: without inverters,
        // right after the one copy the sequences share.
        result = shortcircuit::solve_short_circuit(build, header, warn, [&tree] { tree = XmlTree(); });
    } catch (const core::ShortCircuitError& e) {
        return build_response(net, fmt::format("court-circuit : {}", e.what()));
    }
    // The reports refer the earthing devices and the arresters to the base the study took.
    if (shortcircuit::nominal_voltage_is_base(header)) net.setUbase(result.scResult.Un / 1000.0);

    for (network::Dipole& d : net.networkComponents()) {
        const shortcircuit::ElementRecord* r = result.per_dipole.find(d);
        if (r == nullptr) {
            d.setI(Complex{});
            d.setU(Complex{});
            continue;
        }
        const auto ref = static_cast<std::size_t>(r->ref);
        d.setI(r->I[ref]);
        d.setU(r->U[ref]);
        d.setSc({.I = r->I, .U = r->U, .Iseq = r->Iseq});
    }
    if (std::string refusal = nonFiniteRefusal(net, result); !refusal.empty()) {
        net.setErrorMessage(std::move(refusal));
        return build_response(net);
    }

    // A margin that is no number is refused here, after the study's own refusals; its domain was judged with the
    // study's settings.
    const double margin = selectivityMargin(header.sel_margin);
    std::string sections = protectionReport(net, result, margin);
    const double fValue = net.f().real().value_or(0.0);
    const double f = fValue == 0.0 ? 50.0 : fValue;
    sections += earthingSection(shortcircuit::evaluate(net, result.scResult, result.per_dipole, f));
    sections += insulationReport(net, result);
    // The study's networks and solves are gone, but the allocator keeps their freed pages resident; given back
    // once here (one walk of the heap per short circuit), they no longer count while the answer, the run's
    // largest block and its last, is written.
    ::malloc_trim(0);
    return build_response(net, {}, sections, &result.scResult);
}

}  // namespace tarvolt::protocol
