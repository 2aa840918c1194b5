/*
 * Answers a study of one fault on a distribution grid, comparing restoration with automation
 * against restoration by hand. The request becomes a grid and a set of settings, the normal
 * configuration is checked, the fault point is resolved to a bus or an edge, and one simulation
 * gives both sets of outage times per zone. The indices, the switch states and an optional annual
 * reliability study go into one text section. The final voltages, outage times and switch states
 * are then set on the network's elements. Load scaling has to come before the check and the
 * simulation, since all of them work on the same grid object.
 */
#include "bridge/smartgrid/flisr_study.hpp"

#include <cmath>
#include <complex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "bridge/smartgrid/graph.hpp"
#include "bridge/topology.hpp"
#include "bridge/values.hpp"
#include "core/domain.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "der/flisr/config_check.hpp"
#include "der/flisr/fault_simulation.hpp"
#include "der/flisr/reliability.hpp"
#include "der/flisr/restoration.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::bridge {
namespace {

using der::flisr::DistGrid;

bool yes(const core::XmlTree& root, std::string_view key, bool fallback) { return truthy(hv(root, key), fallback); }

// A reference as the request writes it: a whole number without decimals, any text stripped.
std::string reference_text(const core::Value& v) {
    // Infinity equals its own truncation, so the finiteness test is what keeps it out of the
    // whole-number form. Booleans are left to name_text for the same reason: they must not turn
    // into a numeric reference. A value of 12.0 gives "12", while 12.5 takes the other path.
    if (const std::optional<double> x = v.real(); x && !v.isBool() && std::isfinite(*x) && *x == std::trunc(*x)) {
        // Adding 0.0 turns a negative zero into plain zero, which prints as "0" and not "-0".
        return fmt::format("{:.0f}", *x + 0.0);
    }
    return std::string(core::trimText(name_text(v)));
}

// An element name of a section names the fault point when it is the reference or continues it after a blank.
bool names_reference(std::string_view element, std::string_view ref) {
    // The blank after the reference stops a shorter name from matching a longer one: "L1" accepts
    // "L1" and "L1 b" but not "L12". The size test comes first, so the character read after the
    // prefix exists.
    return element == ref ||
           (element.size() > ref.size() && element.substr(0, ref.size()) == ref && element[ref.size()] == ' ');
}

// An edge name may join several elements with "+" or " // ", and a reference to any one of them
// finds the edge. With "L1+L2 // L3" the parts tested are "L1", then "L2" from position 3, then
// "L3" from position 9.
bool edge_matches(std::string_view edgeName, std::string_view ref) {
    std::size_t begin = 0;
    while (begin <= edgeName.size()) {
        std::size_t plus = edgeName.find('+', begin);
        std::size_t parallel = edgeName.find(" // ", begin);
        // npos is the largest value of its type, so the minimum is the nearest separator present,
        // and npos only when none remains and the last part has been reached.
        std::size_t stop = std::min(plus, parallel);
        const std::string_view part = edgeName.substr(begin, stop == std::string_view::npos ? stop : stop - begin);
        if (names_reference(part, ref)) return true;
        if (stop == std::string_view::npos) return false;
        // Four characters are skipped for " // " and one for "+". A name that ends in a separator
        // leaves begin equal to the size, which find and substr both accept.
        begin = stop + (stop == parallel ? 4 : 1);
    }
    return false;
}

// Only the text is escaped. The tag is written as given, so it has to be a valid fixed name, as in
// the calls below.
void line(std::string& out, std::string_view tag, std::string_view text) {
    out += fmt::format("<{0}>{1}</{0}>\n", tag, esc(text));
}

// These defaults are also the fallbacks that read_settings passes for each cost, so changing one
// changes the result of every request that omits that setting.
struct AnnualCosts {
    double ens = 1000.0;        // F per kWh not distributed
    double remote = 4000000.0;  // F per remote-controlled switch
    double fpi = 600000.0;      // F per fault passage indicator
    double discount = 0.08;     // per year
    int years = 15;
};

// Every setting of the study, read and refused before any calculation. Times are delays or durations and
// costs are money: neither may be negative. The voltage limits are levels: the lower one 0 for none (every
// voltage lies above it, as in the check of the normal configuration), the upper one positive and +inf for none;
// the loading limit may be zero or +inf for none. The load scale multiplies the loads whose energy not supplied
// the study counts, demand left unserved, which is never negative: the scale may be zero, not below. A discount
// rate of zero or below has its own annuity (capital over the years), so any finite rate is taken.
struct FlisrSettings {
    der::flisr::FlisrParams p;
    double load_scale = 1.0;
    std::optional<AnnualCosts> annual;  // absent: no annual study
};

// Each field keeps its default unless the request gives a value, and the first refused value ends
// the reading. The order of the lines therefore decides which error is reported when several
// settings are wrong.
FlisrSettings read_settings(const core::XmlTree& root) {
    using core::Domain;
    FlisrSettings s;
    der::flisr::FlisrParams& p = s.p;
    p.fault_kind = name_text(hv(root, "flisr-fault-kind", core::Value("permanent")));
    p.t_detect = request_in(root, "flisr-t-detect", p.t_detect, Domain::NonNegative);
    p.t_remote_op = request_in(root, "flisr-t-remote", p.t_remote_op, Domain::NonNegative);
    // The request gives minutes and the parameters hold seconds. The default is divided by 60
    // before it serves as fallback, so that the multiplication applies equally to both: a request
    // of 30 is stored as 1800.
    p.t_crew = request_in(root, "flisr-t-crew", p.t_crew / 60.0, Domain::NonNegative) * 60.0;
    p.t_patrol = request_in(root, "flisr-t-patrol", p.t_patrol / 60.0, Domain::NonNegative) * 60.0;
    p.t_manual_op = request_in(root, "flisr-t-manual", p.t_manual_op / 60.0, Domain::NonNegative) * 60.0;
    // Repair time is given in hours, so its factor is 3600: 2 is stored as 7200.
    p.t_repair = request_in(root, "flisr-t-repair", p.t_repair / 3600.0, Domain::NonNegative) * 3600.0;
    p.momentary_s = request_in(root, "flisr-momentary", p.momentary_s, Domain::NonNegative);
    p.vmin = request_in(root, "flisr-vmin", p.vmin, Domain::NonNegative);
    p.vmax = request_in(root, "flisr-vmax", p.vmax, Domain::Positive, core::Infinity::Plus);
    // Each limit can be valid alone while the pair is not, so this comparison has to wait until
    // both are read.
    refuse_inverted_band(root, p.vmin, "flisr-vmin", p.vmax, "flisr-vmax");
    p.loading_max = request_in(root, "flisr-loading-max", p.loading_max, Domain::NonNegative, core::Infinity::Plus);
    p.reconnect_der = yes(root, "flisr-reconnect-der", false);
    p.automation = yes(root, "flisr-automation", true);
    // Read as merely finite so that a negative scale gets through to the test below, whose message
    // says why it is refused.
    s.load_scale = request_in(root, "flisr-load-scale", 1.0, Domain::Finite);
    if (const std::optional<std::string> fault = core::domainFault(s.load_scale, Domain::NonNegative)) {
        throw core::BridgeError(fmt::format(
            "<flisr-load-scale> : {} (elle multiplie les charges dont l'étude compte l'énergie non distribuée)",
            *fault));
    }
    // Without the annual study the cost settings are not read at all, so an invalid one among them
    // does not refuse the request.
    if (!yes(root, "flisr-annual", true)) return s;

    AnnualCosts a;
    a.ens = request_in(root, "ens-cost", a.ens, Domain::NonNegative);
    a.remote = request_in(root, "remote-cost", a.remote, Domain::NonNegative);
    a.fpi = request_in(root, "fpi-cost", a.fpi, Domain::NonNegative);
    a.discount = request_in(root, "discount-rate", a.discount, Domain::Finite);
    // The lifetime counts whole years, its fraction cut: less than one year would leave no year to spread over.
    const double lifetime = request_in(root, "lifetime", a.years, Domain::Positive);
    if (lifetime < 1.0) {
        throw core::BridgeError(fmt::format(
            "<lifetime> : valeur {} refusée : elle doit être au moins égale à 1 (années entières)",
            core::numberText(lifetime)));
    }
    // Converting a double beyond the range of int is undefined, so this bound, the largest 32-bit
    // int, must be tested before the cast. Within it the fraction is dropped: 15.9 becomes 15.
    if (lifetime > 2147483647.0) {
        throw core::BridgeError(fmt::format("<lifetime> : durée hors limites ({})", core::numberText(lifetime)));
    }
    a.years = static_cast<int>(std::trunc(lifetime));
    s.annual = a;
    return s;
}

}  // namespace

// Exactly one half of the returned pair is filled: a bus name or an index into g.edges. The port
// identifier is consulted only when no fault reference is given.
std::pair<std::optional<std::string>, std::optional<std::int64_t>> fault_location(const DistGrid& g,
                                                                                  const Topology& topo,
                                                                                  const core::XmlTree& root) {
    const core::Value fault = hv(root, "flisr-fault");
    if (fault.isNone()) {
        const core::Value port = hv(root, "fault-port-Id");
        if (port.isNone()) throw core::BridgeError("point de défaut non indiqué (<flisr-fault>)");
        return {topo.names()[static_cast<std::size_t>(topo.find_node(port, true))], std::nullopt};
    }
    const std::string ref = reference_text(fault);
    // Edges are searched before buses, so a name borne by both places the fault on the edge. Among
    // several matching edges the first in grid order wins. Switches and unnamed edges are passed
    // over.
    for (std::size_t k = 0; k < g.edges.size(); ++k) {
        const der::flisr::GEdge& e = g.edges[k];
        if (!e.switch_ && !e.name.empty() && edge_matches(e.name, ref)) {
            return {std::nullopt, static_cast<std::int64_t>(k)};
        }
    }
    // A failed bus lookup is reported with the reference the request used and the kinds of element
    // tried. Other exception types pass through unchanged.
    try {
        return {topo.names()[static_cast<std::size_t>(topo.find_node(core::Value(ref)))], std::nullopt};
    } catch (const core::BridgeError&) {
        throw core::BridgeError(fmt::format("point de défaut \"{}\" introuvable (élément série, ligne ou bus)", ref));
    }
}

std::string solve_flisr(network::Network& net, const core::XmlTree& root) {
    SmartGrid sg = build_grid(net, root);
    const Topology& topo = sg.topo;
    // A reference into the local sg: the scaling below changes the grid itself, and every later
    // step sees the scaled loads.
    DistGrid& g = sg.g;

    const FlisrSettings settings = read_settings(root);
    const der::flisr::FlisrParams& p = settings.p;
    const double scale = settings.load_scale;
    if (scale != 1.0) {
        for (der::flisr::GLoad& load : g.loads) {
            load.p_kw *= scale;
            load.q_kvar *= scale;
        }
        // Called for its effect on the grid. It has to follow the scaling so that it works from
        // the new loads.
        g.zones();
    }

    // The limits are deliberately wide, and the request's own voltage and loading limits are not
    // applied here: they govern the simulation through p.
    const der::flisr::Check normal =
        der::flisr::check_config(g, g.normal_closed(), der::flisr::CheckLimits{.vmin = 0.0, .vmax = 9.0, .lmax = 1e9});
    if (!normal.ok && !normal.msg.empty()) {
        // Only a loop is the open devices' doing; a load flow that fails on a radial state is not.
        throw core::BridgeError(fmt::format(
            "configuration normale : {}{}", normal.msg,
            normal.meshed ? " (les organes normalement ouverts doivent rendre le réseau radial)" : ""));
    }

    const auto [faultNode, faultEdge] = fault_location(g, topo, root);
    der::flisr::Scenario sc;
    try {
        sc = der::flisr::simulate_fault(g, faultNode, faultEdge, p);
    } catch (const core::ValueError& e) {
        throw core::BridgeError(e.what());
    }
    // Both calls use the same grid and the same momentary threshold, so the two sets of indices
    // differ only through the outage times of the zones.
    const core::OrderedMap ia = der::flisr::Scenario::indices(g, sc.t_auto, p.momentary_s);
    const core::OrderedMap im = der::flisr::Scenario::indices(g, sc.t_manual, p.momentary_s);
    const auto index = [](const core::OrderedMap& m, std::string_view key) { return m.get(key).asReal(); };
    // The indices divide by the customers served: those that nothing feeds in the normal configuration are
    // never interrupted.
    const der::flisr::CustomerCount customers = der::flisr::count_customers(g);
    const double ntot = customers.divisor();

    std::string out = "<flisr>\n";
    line(out, "fault", sc.fault_label);
    line(out, "tripped", sc.tripped);
    line(out, "fault-zone", g.zone_label(sc.fault_zone));
    for (const auto& entry : sc.log_auto) {
        out += fmt::format("<event-log t=\"{}\">{}</event-log>\n", fmt_number(entry.t), esc(entry.text));
    }
    for (const auto& entry : sc.log_manual) {
        out += fmt::format("<event-log-manual t=\"{}\">{}</event-log-manual>\n", fmt_number(entry.t), esc(entry.text));
    }
    for (const auto& op : sc.ops) {
        out +=
            fmt::format("<switch-op t=\"{}\" name=\"{}\">{}</switch-op>\n", fmt_number(op.t), esc(op.name), op.action);
    }
    // A name the grid does not know counts as open. The same test serves the switch rows and the
    // tags on the Switch elements, which keeps the two consistent.
    const auto finallyClosed = [&](const std::string& name) {
        const std::optional<int> id = g.switch_id(name);
        return id && sc.final_closed.test(*id);
    };
    for (const der::flisr::SwitchEntry& s : g.switches()) {
        // Switches on an edge that starts at SRC get no row here, whereas the loop over the
        // network's Switch elements at the end makes no such exception.
        if (g.edges[static_cast<std::size_t>(s.edge)].a == der::flisr::SRC) continue;
        out += fmt::format("<switch-state name=\"{}\" normal=\"{}\">{}</switch-state>\n", esc(s.name),
                           g.switch_of(s.id).closed ? "closed" : "open", finallyClosed(s.name) ? "closed" : "open");
    }

    // Rows are written in insertion order, so later additions follow these. A SAIDI contribution
    // is customer-minutes over customers served: 6000 over 200 gives 30 min. The count of remote
    // operations leaves out one entry of sc.ops, 4 entries giving 3, and the empty case is handled
    // apart because the unsigned size would wrap below zero.
    std::vector<std::pair<std::string, double>> kpi{
        {"clients du réseau", ntot},
        {"clients coupés (coupure longue) avec FLISR", index(ia, "CI")},
        {"clients coupés (coupure longue) sans automatisation", index(im, "CI")},
        {"clients en coupure brève avec FLISR", index(ia, "CI_mom")},
        {"minutes-clients avec FLISR", index(ia, "CMI")},
        {"minutes-clients sans automatisation", index(im, "CMI")},
        {"END avec FLISR (kWh)", index(ia, "ENS")},
        {"END sans automatisation (kWh)", index(im, "ENS")},
        {"contribution au SAIDI avec FLISR (min)", index(ia, "CMI") / ntot},
        {"contribution au SAIDI sans automatisation (min)", index(im, "CMI") / ntot},
        {"manoeuvres télécommandées", sc.ops.empty() ? 0.0 : static_cast<double>(sc.ops.size() - 1)},
    };
    // The final check may be absent, or present without a load flow result. This flag guards both
    // dereferences, here and where the voltages are collected.
    const bool finalFlow = sc.check_final && sc.check_final->result;
    if (finalFlow) {
        kpi.emplace_back("Vmin après report (pu)", sc.check_final->v_min);
        kpi.emplace_back("charge max après report (%)", sc.check_final->loading);
    }
    std::string leftOut;
    if (const std::optional<AnnualCosts>& a = settings.annual) {
        const der::flisr::ReliabilityResult rel =
            der::flisr::reliability(g, p, a->ens, a->remote, a->fpi, a->discount, a->years);
        if (!rel.unsupplied.empty()) {
            leftOut = fmt::format(
                "étude annuelle : tronçons non alimentés en configuration normale laissés de côté (un défaut n'y "
                "coupe personne) : {}",
                joined(rel.unsupplied));
        }
        // The prefix tells annual indicators from those of the single fault. They wait in kpi
        // while the element rows go straight to out, so the element rows come first in the
        // section.
        for (const auto& [label, value] : rel.kpi) kpi.emplace_back("an : " + label, value.asReal());
        for (const core::OrderedMap& row : rel.per_element) {
            out += fmt::format(
                "<element name=\"{}\" rate=\"{}\" trip=\"{}\" cmi-auto=\"{}\" cmi-manual=\"{}\" ens-auto=\"{}\" "
                "ens-manual=\"{}\"/>\n",
                esc(name_text(row.get("name"))), fmt_number(row.get("rate").asReal()), esc(name_text(row.get("trip"))),
                fmt_number(row.get("CMI_auto").asReal()), fmt_number(row.get("CMI_manual").asReal()),
                fmt_number(row.get("ENS_auto").asReal()), fmt_number(row.get("ENS_manual").asReal()));
        }
    }
    // The separator is added only when the annual study has already written its part, so both
    // remarks fit in a single warning.
    if (customers.unfed > 0.0) {
        leftOut += fmt::format(
            "{}clients non alimentés en configuration normale laissés hors des clients desservis, qui divisent les "
            "indices : {}",
            leftOut.empty() ? "" : " ; ", fmt_number(customers.unfed));
    }
    if (!leftOut.empty()) net.addWarning(std::move(leftOut));
    for (const auto& [label, value] : kpi)
        out += fmt::format("<kpi name=\"{}\">{}</kpi>\n", esc(label), fmt_number(value));
    out += "</flisr>\n";

    // The section is complete: only now are the elements written.
    std::unordered_map<std::string, std::complex<double>> va;
    if (finalFlow) {
        const der::LoadFlowResult& r = *sc.check_final->result;
        for (std::size_t i = 0; i < r.bus_names.size(); ++i)
            va.emplace(r.bus_names[i], r.V(static_cast<Eigen::Index>(i), 0));
    }
    for (const network::DipoleIndex di : topo.bus_dipoles()) {
        network::Dipole& d = net.dipole(di);
        const std::string& node = topo.names()[static_cast<std::size_t>(topo.node_of(d).value_or(0))];
        const auto it = va.find(node);
        // A bus missing from the final load flow gets zero voltage, and so do all buses when there
        // was no such flow, since va is then empty.
        const std::complex<double> v = it == va.end() ? std::complex<double>{} : it->second;
        const int zone = g.zone(node);
        // The magnitude goes from phase-to-neutral volts to line-to-line kilovolts: 11547 V gives
        // about 20 kV. U below keeps the phase value in volts, without its angle.
        d.setV(core::Value(std::abs(v) * std::sqrt(3.0) / 1000.0));
        // The angle of a complex zero depends on the signs of its zero parts and can come out as
        // π, hence the explicit 0.
        d.setPhase(core::Value(std::abs(v) == 0.0 ? 0.0 : std::arg(v)));
        d.setU(std::complex<double>(std::abs(v), 0.0));
        core::OrderedMap& tags = d.out_tags();
        // Clearing first removes tags of an earlier calculation, which would otherwise be written
        // beside the new ones.
        tags.clear();
        // Outage times are held per zone in seconds, so buses of one zone share the same figures:
        // 5400 gives 90 min.
        tags.set("outage-min", core::Value(sc.t_auto[static_cast<std::size_t>(zone)] / 60.0));
        tags.set("outage-manual-min", core::Value(sc.t_manual[static_cast<std::size_t>(zone)] / 60.0));
    }
    for (network::Dipole& d : net.networkComponents()) {
        if (d.type() != "Switch") continue;
        core::OrderedMap& tags = d.out_tags();
        tags.clear();
        // The state is stored as 1 or 0 because append_dipole_tags throws on a value that does not
        // read as a number.
        tags.set("state-final", core::Value(finallyClosed(graph_switch_name(d)) ? 1.0 : 0.0));
    }
    return out;
}

}  // namespace tarvolt::bridge
