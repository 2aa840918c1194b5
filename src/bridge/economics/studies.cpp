/*
 * Runs the two optimisation studies of the server, the optimal power flow and the dispatch, from
 * the request to the answer section. Both read the header and devices, fill a problem record in
 * device order, have it checked so that a refusal can name the request's own setting, solve it,
 * and then write the profiles on the elements. The power flow study works on the feeder and ends
 * with a full load flow at its heaviest step. The dispatch ignores the feeder's lines, adds the
 * vehicle fleets, and balances the network either with a grid link or with a reference genset at
 * the slack.
 */
#include "bridge/economics/studies.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "bridge/der_mapping.hpp"
#include "bridge/feeder_conversion.hpp"
#include "bridge/static_studies.hpp"
#include "bridge/topology.hpp"
#include "bridge/values.hpp"
#include "core/domain.hpp"
#include "core/errors.hpp"
#include "der/economics/dispatch.hpp"
#include "der/economics/opf.hpp"
#include "der/economics/problem_checks.hpp"
#include "der/feeder.hpp"
#include "der/loadflow3ph.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::bridge {
namespace {

namespace eco = der::economics;
using Series = eco::OrderedEntries<std::vector<double>>;

// The optimisation and the feeder know a connection point by its name, so the element's node
// number is translated here; an element connected to no node is refused, as there is nowhere to
// inject its power.
std::string bus_of(const Topology& topo, network::DipoleIndex idx) {
    const network::Dipole& d = topo.net().dipole(idx);
    const auto node = topo.node_of(d);
    if (!node) throw core::BridgeError(fmt::format("dipole {} : aucun noeud de raccordement", d.text()));
    return topo.names()[static_cast<std::size_t>(*node)];
}

// kW to MW (kvar to Mvar) by a true division, so that whole kilowatts read as their exact megawatts.
std::vector<double> megawatts(const std::vector<double>& x) {
    std::vector<double> out(x.size());
    std::transform(x.begin(), x.end(), out.begin(), [](double v) { return v / 1000.0; });
    return out;
}

std::vector<double> difference(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out(a.size());
    // The length follows the first series, and at throws if the second is shorter, so a mismatch
    // is not read past its end.
    for (std::size_t t = 0; t < a.size(); ++t) out[t] = a[t] - b.at(t);
    return out;
}

// A limit of the request header, +inf for none; the problem's checker judges every other value.
double upper_limit(const core::XmlTree& root, std::string_view tag, double fallback) {
    return header_in(root, tag, fallback, core::Domain::Finite, core::Infinity::Plus);
}

// A text setting of an element as its text form; the fallback when absent.
std::string element_text(const network::Dipole& d, std::string_view key, std::string_view fallback) {
    // The fallback covers a missing tag only. Unlike element_real, a tag that is present but blank
    // is converted to text as it stands.
    const core::Value* v = d.extra().find(key);
    return v == nullptr ? std::string(fallback) : name_text(*v);
}

}  // namespace

// Replays one step of the optimised plan through the three-phase load flow. It expects the
// renewables under the prefix "p_", as the OPF names them, and a feeder whose own DERs were
// cleared, since devices left there would inject a second time beside the optimised ones.
void lf_at(network::Network& net, const Topology& topo, const der::Feeder& fd, const Series& S, std::size_t t,
           const std::vector<double>& lp, const Components& c) {
    // The devices are added to a copy, so the caller's feeder stays free of them and can be used
    // for another step.
    der::Feeder copy = fd;
    std::vector<std::pair<std::string, network::DipoleIndex>> elements;
    // A fixed reactive set-point and a rating no set-point can reach make each device inject exactly its
    // optimised P and Q: no control law or limit moves them during the sweep.
    const auto add = [&](network::DipoleIndex element, const std::string& name, double p, double q) {
        copy.add_der(der::DER::create(
            {.bus = bus_of(topo, element), .s_kva = 1e9, .p_kw = p, .control = {.mode = "q", .q_kvar = q}, .name = name}));
        elements.emplace_back(name, element);
    };
    // Renewables and gensets without a reactive series inject zero; for the storages below the
    // "q_" series is required and its absence is an error.
    const auto reactive = [&](const std::string& name) {
        const auto* q = S.find("q_" + name);
        return q == nullptr ? 0.0 : q->at(t);
    };
    for (const RenewableEntry& e : c.ren) add(e.element, e.name, S.at("p_" + e.name).at(t), reactive(e.name));
    for (const GensetEntry& e : c.gen) add(e.element, e.name, S.at("p_" + e.name).at(t), reactive(e.name));
    for (const StorageEntry& e : c.sto) {
        add(e.element, e.name, S.at("pd_" + e.name).at(t) - S.at("pc_" + e.name).at(t), S.at("q_" + e.name).at(t));
    }
    // The feeder carries the unscaled loads, so the multiplier of the same step t is applied here.
    // Taking another index would pair the plan of one step with the load of another.
    const der::LoadFlowResult r = der::solve(copy, {.load_scale = lp.at(t)});
    write_lf_results(net, topo, r, elements);
}

std::string solve_opf(network::Network& net, const core::XmlTree& root) {
    const Topology topo(net);
    der::Feeder fd = to_feeder(topo).feeder;
    // The generators take part as optimised devices only, never as the feeder's own DERs.
    fd.ders.clear();
    // The header has to be read before the devices, because the length of its load profile is the
    // number of steps the device profiles must cover.
    const EconHeader h = econ_header(root);
    const Components c = components(topo, h.T);

    eco::OPFProblem pb{.feeder = fd,
                       .load_profile = h.load_profile,
                       .price_import = h.price_import,
                       .price_export = h.price_export,
                       .p_export_max = export_max(root),
                       .v_min = header_real(root, "v-min", 0.95),
                       .v_max = upper_limit(root, "v-max", 1.05),
                       .v_source = fd.v_source_pu,
                       .dt_h = h.dt_h};
    // The three loops keep the order of c, on which the naming of a refused device rests: item k
    // of a problem list is taken to be entry k of the matching list in c.
    for (const GensetEntry& e : c.gen) {
        pb.gensets.push_back({.bus = bus_of(topo, e.element),
                              .p_rated = e.p_rated,
                              .p_min_pu = e.p_min_pu,
                              .fuel_price = e.fuel_price,
                              .start_cost = e.start_cost,
                              .name = e.name});
    }
    for (const StorageEntry& e : c.sto) {
        pb.storages.push_back({.bus = bus_of(topo, e.element),
                               .e_kwh = e.e_kwh,
                               .p_max = e.p_kw,
                               .s_kva = e.s_kva,
                               .soc0 = e.soc0,
                               .name = e.name});
    }
    for (const RenewableEntry& e : c.ren) {
        pb.renewables.push_back(
            {.bus = bus_of(topo, e.element), .p_avail = e.p_avail, .s_kva = e.s_kva, .name = e.name});
    }
    // A named variable rather than a temporary, because the request holds references and has to
    // find the empty list alive when a refusal is built.
    const EvPairs noFleets;
    const EconomicRequest request{"opf", topo, root, h, c, noFleets};
    // Both refusals throw, so the solver is reached only by a problem without a fault or clash.
    // Settings come before names, so a request with both kinds of trouble hears about the setting.
    if (const auto fault = eco::opf_fault(pb)) refuse_request_setting(request, *fault);
    if (const auto clash = eco::opf_name_clash(pb)) refuse_request_clash(request, *clash);
    const eco::OPFResult res = eco::solve_opf(pb);

    // Comes before the load flow: set_profiles replaces the elements' tags whole and would wipe
    // anything written to them earlier.
    set_profiles(net, res.series, c);
    const auto peak = std::max_element(h.load_profile.begin(), h.load_profile.end());  // the first of equal maxima
    // The profile {0.6, 1, 1} gives step 1. The subtraction is valid because econ_header refuses
    // an empty profile, so the search always finds an element.
    lf_at(net, topo, fd, res.series, static_cast<std::size_t>(peak - h.load_profile.begin()), h.load_profile, c);

    Series section;
    // Series of single devices are skipped here, as they already went to the elements as tags; the
    // section keeps the network totals.
    for (const auto& [name, x] : res.series) {
        if (name == "import" || name == "export" || name == "q_source" || name == "loss_lin" || name == "load_kw") {
            section.set(name, megawatts(x));
        }
    }
    section.set("loss_ac", megawatts(res.loss_ac_kw));
    section.set("v_min_ac", res.v_min_ac);
    section.set("v_max_ac", res.v_max_ac);
    return kpi_section("opf", res.cost, res.kpi, section, res.status);
}

std::string solve_dispatch(network::Network& net, const core::XmlTree& root) {
    const Topology topo(net);
    // The dispatch converts no feeder, yet it reads the same loads: their numbers are checked as every feeder study
    // checks them, its EV points being fleets.
    check_feeder_elements(topo, /*ev_as_der=*/true);
    const EconHeader h = econ_header(root);
    Components c = components(topo, h.T);

    EvPairs evs;
    for (const network::DipoleIndex idx : topo.bus_dipoles()) {
        const network::Dipole& d = net.dipole(idx);
        // Fleets are collected in the order of the bus elements, and pb.ev_fleets is filled from
        // this list in the same order, which is what lets a clash on fleet k find its element.
        if (special(d) == "ev") evs.emplace_back(idx, ev_fleet(d));
    }
    const std::vector<double> load = scaled_load(topo, h.load_profile);

    eco::DispatchProblem pb{.demand = {.load = load,
                                       .curtail_max_frac = header_real(root, "curtail-max", 0.0),
                                       .shift_max_frac = header_real(root, "shift-max", 0.0)}};
    for (const GensetEntry& e : c.gen) pb.gensets.push_back(genset_of(e));
    const network::DipoleIndex slackIdx = topo.slack_dipole();
    const network::Dipole& slack = net.dipole(slackIdx);
    // A slack marked diesel makes the network an island: the slack becomes one more genset and no
    // grid link is set. With any other type, or none, the slack is the grid.
    const bool reference = element_text(slack, "derType", "grid") == "diesel";
    if (reference) {
        const std::string name = device_name(slack);
        // Sn in MVA times 1000 is used as kW, so 2 gives 2000. There is no fallback on Pgen here,
        // so an absent or zero rating stops the study.
        const double rating = element_real(slack, "Sn", 0.0) * 1000.0;
        if (rating == 0.0) {
            throw core::BridgeError(fmt::format("{} : puissance Sn (MVA) du groupe de référence manquante", name));
        }
        pb.gensets.push_back({.name = name,
                              .p_rated = rating,
                              .p_min_pu = element_real(slack, "Pmin", 0.3),
                              .fuel_price = element_real(slack, "fuelPrice", 800.0)});
        // This second entry goes to c so that set_profiles writes the slack's profile and a
        // refusal finds its element. It has to be the last in both lists to keep the indices
        // equal. Its minimum power and costs are placeholders: the problem's genset was already
        // filled above and does not read them.
        c.gen.push_back({.element = slackIdx, .name = name, .p_rated = rating, .p_min_pu = 0.0,
                         .fuel_price = 0.0, .start_cost = 0.0});
    }
    for (const StorageEntry& e : c.sto) pb.storages.push_back(storage_of(e));
    for (const RenewableEntry& e : c.ren) pb.renewables.push_back(renewable_of(e));
    if (!reference) {
        pb.grid = eco::GridLink{.price_import = h.price_import,
                                .price_export = h.price_export,
                                .p_import_max = import_max(root, load, evs, c.sto),
                                .p_export_max = export_max(root)};
    }
    pb.dt_h = h.dt_h;
    // These fallbacks of 0.1 and 0.2 are repeated in request_setting, which reads the header again
    // to quote a refused value; changing one side alone would make the message wrong.
    pb.reserve_load_frac = header_real(root, "reserve", 0.1);
    pb.reserve_ren_frac = header_real(root, "reserve-ren", 0.2);
    for (const auto& [element, fleet] : evs) pb.ev_fleets.push_back(fleet);

    const EconomicRequest request{"dispatch", topo, root, h, c, evs};
    check_dispatch_problem(request, pb);
    const eco::DispatchResult res = eco::solve_dispatch(pb);

    set_profiles(net, res.series, c, "ren_");
    for (const auto& [element, fleet] : evs) {
        core::OrderedMap tags;
        // The difference follows the batteries' form, evd_ less evc_ as pd_ less pc_, so a fleet's
        // profile has the same sign as the other devices.
        tags.set("Pt", as_series(megawatts(difference(res.series.at("evd_" + fleet.name),
                                                      res.series.at("evc_" + fleet.name)))));
        net.dipole(element).out_tags() = std::move(tags);
    }
    // With a reference genset the slack's tags were already written by set_profiles through the
    // last entry of c.gen. Otherwise its Pt is import less export, positive when the network buys:
    // 300 kW in and 0 out gives 0.3.
    if (!reference) {
        core::OrderedMap tags;
        tags.set("Pt",
                 as_series(megawatts(difference(res.series.at("grid_import"), res.series.at("grid_export")))));
        net.dipole(slackIdx).out_tags() = std::move(tags);
    }

    Series section;
    for (const auto& [name, x] : res.series) {
        if (name == "load" || name == "grid_import" || name == "grid_export" || name == "shed" || name == "curtail" ||
            name == "shift_down" || name == "shift_up") {
            section.set(name, megawatts(x));
        }
    }
    core::OrderedMap kpi;
    for (const auto& [name, value] : res.kpi) kpi.set(name, value);
    // The prefix keeps a cost item apart from an indicator of the same name, which set would
    // otherwise address under one key.
    for (const auto& [name, value] : res.breakdown) kpi.set("coût " + name, value);
    return kpi_section("dispatch", res.cost, kpi, section, res.status);
}

}  // namespace tarvolt::bridge
