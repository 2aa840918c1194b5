/*
 * Answers questions about single elements from their settings and node numbers: which port is on
 * the bus, whether a generator acts as a current source in a fault, and how many amperes it then
 * feeds. is_current_source and converter_current share the same DFIG and var_kind tests, so both
 * sort an element alike. Answers about ports hold only for the node numbers at the time of the
 * call.
 */
#include "shortcircuit/element_tests.hpp"

#include <algorithm>
#include <cmath>

#include "core/number_text.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "shortcircuit/fault_formulas.hpp"
#include "shortcircuit/machine_models.hpp"

namespace tarvolt::shortcircuit {
namespace {

std::string lowerText(const network::Dipole& d, std::string_view name, std::string_view fallback) {
    const core::Value* v = d.extra().find(name);
    return unicode_lower(v == nullptr ? std::string(fallback) : core::valueText(*v));
}

bool isStrippable(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

double num(const network::Dipole& d, std::string_view name, double fallback) {
    const core::Value* v = d.extra().find(name);
    if (v == nullptr) return fallback;
    return v->real().value_or(fallback);
}

// Presence alone counts, whatever the value.
bool has(const network::Dipole& d, std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&d](std::string_view n) { return d.extra().contains(n); });
}

// Other than a boolean, only the word "true" in any case passes; the number 1 does not.
bool truthy(const core::Value& v) {
    if (v.isBool()) return v.asBool();
    return unicode_lower(core::valueText(v)) == "true";
}

bool truthy(const network::Dipole& d, std::string_view name) {
    const core::Value* v = d.extra().find(name);
    return v != nullptr && truthy(*v);
}

// A port's own Id wins over any mention in a connection list, hence two full passes. A hit in the
// second pass returns the port that lists the Id. Within a pass the first element wins, and its in
// port comes before its out port.
std::optional<network::PortIndex> port_by_id(const network::Network& net, std::int64_t port_id) {
    for (const network::Dipole& d : net.networkComponents()) {
        if (d.portIn().Id() == port_id) return d.portInIndex();
        if (d.portOut().Id() == port_id) return d.portOutIndex();
    }
    const auto lists = [port_id](const network::Port& p) {
        return std::any_of(p.IdConnectedPorts().begin(), p.IdConnectedPorts().end(),
                           [port_id](const core::Value& v) { return network::identifierOf(v) == port_id; });
    };
    for (const network::Dipole& d : net.networkComponents()) {
        if (lists(d.portIn())) return d.portInIndex();
        if (lists(d.portOut())) return d.portOutIndex();
    }
    return std::nullopt;
}

// Needs exactly one port on node 0; a port without a node number counts as the bus side.
std::optional<network::PortIndex> bus_port(const network::Dipole& d) {
    const bool inN = d.portIn().numNode() == 0;
    const bool outN = d.portOut().numNode() == 0;
    if (inN && !outN) return d.portOutIndex();
    if (outN && !inN) return d.portInIndex();
    return std::nullopt;
}

std::string var_kind(const network::Dipole& d) {
    const core::Value* v = d.extra().find("derType");
    std::string text = v == nullptr ? std::string() : core::valueText(*v);
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isStrippable(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && isStrippable(static_cast<unsigned char>(text[end - 1]))) --end;
    std::string kind = unicode_lower(std::string_view(text).substr(begin, end - begin));
    // Anything else becomes empty text, so " SVC " gives "svc" and "bess" gives "".
    return kind == "statcom" || kind == "svc" ? kind : std::string();
}

bool is_current_source(const network::Dipole& d) {
    if (!is_generator_type(d.type().value_or(""))) return false;
    // For a DFIG dfScMode alone decides and scModel is not read; without the setting it is a
    // crowbar machine, hence no current source.
    if (is_dfig(d)) {
        const std::string mode = lowerText(d, "dfScMode", "crowbar");
        return mode == "converter" || mode == "currentsource";
    }
    if (var_kind(d) == "statcom") return true;
    const std::string model = lowerText(d, "scModel", "");
    return model == "currentsource" || model == "current" || model == "pf" || model == "inverter";
}

// A positive Isk is returned directly, in amperes. Otherwise a rating in MVA is converted at
// U_grid, which must be in volts and not zero. With only Pgen = 2 at 400 V, the rating is 2.2, the
// limit 1.1 and the result about 3493 A.
double converter_current(const network::Dipole& d, double U_grid) {
    const double isk = num(d, "Isk");
    if (isk > 0.0) return isk;
    if (is_dfig(d)) return dfig_current_rating(d) * 1000000.0 / (std::sqrt(3.0) * U_grid);
    const bool battery = lowerText(d, "derType", "") == "bess";
    const double imaxSetting = num(d, "Imax");
    const double limit = imaxSetting > 0.0 ? imaxSetting : (battery ? 1.2 : 1.1);
    const double snSetting = num(d, "Sn");
    double rating = 0.0;
    if (snSetting > 0.0) {
        rating = snSetting;
    } else if (var_kind(d) == "statcom") {
        // The larger magnitude counts, as the lower limit may be negative: 3 and -5 give 5.
        rating = std::max(std::abs(num(d, "statQmax")), std::abs(num(d, "statQmin")));
    } else {
        rating = 1.1 * std::abs(d.Pgen());
    }
    return limit * rating * 1000000.0 / (std::sqrt(3.0) * U_grid);
}

}  // namespace tarvolt::shortcircuit
