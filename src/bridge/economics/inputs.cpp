/*
 * Turns the network's bus elements and the request header into the inputs of an economic study,
 * and carries the optimised series back to the elements and the answer text. The horizon comes
 * first: econ_header takes the number of steps from the load profile, and components needs that
 * number to read the device profiles. Powers leave the network in MW and are held here in kW until
 * set_profiles divides them by 1000 again. The order of the devices in Components is shared state
 * of a kind: a refusal gives a record and an index, and the refusing functions use that index to
 * find the element whose setting or name they quote.
 */
#include "bridge/economics/inputs.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "bridge/der_mapping.hpp"
#include "bridge/topology.hpp"
#include "bridge/values.hpp"
#include "core/domain.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::bridge {
namespace {

using der::economics::OrderedEntries;

// Null, none, an empty text and an empty list count as not given. A numeric 0 counts as given, so
// a caller for which 0 also means absent has to test for it separately, as components does for
// Emax.
bool empty_setting(const core::Value* v) {
    if (v == nullptr || v->isNone()) return true;
    if (v->isText()) return v->asText().empty();
    if (v->isList()) return v->asList().empty();
    return false;
}

// A setting whose absence, blank or zero means zero.
// kW to MW by a true division; a divisor of 1 copies the values (the running states).
core::Value mw(const std::vector<double>& kw, double divisor = 1000.0) {
    core::Value::List out;
    out.reserve(kw.size());
    for (const double x : kw) out.emplace_back(x / divisor);
    return core::Value(std::move(out));
}

const std::vector<double>& series(const OrderedEntries<std::vector<double>>& S, std::string_view key) {
    return S.at(key);
}

// The lookup is a find, so a device without a "q_" series simply gets no Qt tag, whereas its
// active power series is required.
void add_reactive(core::OrderedMap& tags, const OrderedEntries<std::vector<double>>& S, const std::string& name) {
    if (const auto* q = S.find("q_" + name)) tags.set("Qt", mw(*q));
}

}  // namespace

// This name becomes part of the series keys, such as "p_" followed by the name, by which
// set_profiles finds a device's results. An unnamed element with Id 7 is called "G7", which can
// still coincide with a name given to another element; the clash check deals with that.
std::string device_name(const network::Dipole& d) {
    const core::Value& name = d.name();
    if (name.isNone() || (name.isText() && name.asText().empty())) return fmt::format("G{}", d.Id());
    return name_text(name);
}

// An explicit 0 is returned as 0 and does not give way to the fallback: Pmin given as 0 stays 0,
// while a blank Pmin reads 0.3 in components.
double element_real(const network::Dipole& d, std::string_view key, double fallback) {
    const core::Value* v = d.extra().find(key);
    if (empty_setting(v)) return fallback;
    return setting_real(*v, key, d.text());
}

// Devices keep the order of the bus elements within their class. The studies fill their problem
// records by walking these vectors in the same order, so a fault on item k leads back to entry k;
// sorting or filtering one side alone would make a refusal name the wrong element.
Components components(const Topology& topo, std::size_t T) {
    Components c;
    const network::Network& net = topo.net();
    for (const network::DipoleIndex idx : topo.bus_dipoles()) {
        const network::Dipole& d = net.dipole(idx);
        if (d.type() != "PVbus" || var_comp(d)) continue;
        const core::Value* typeValue = d.extra().find("derType");
        // An element without derType takes the genset branch at the end, as does a type that none
        // of the branches recognises.
        const std::string typ = typeValue == nullptr ? "diesel" : name_text(*typeValue);
        const std::string name = device_name(d);
        // Held to its domain here, where every economic study reads it, since some carry no rating of a renewable
        // or of a battery whose Pgen gives its power. A rating of 0 is none given.
        const core::Value* sn = d.extra().find("Sn");
        const double kva =
            (empty_setting(sn) ? 0.0 : setting_in(*sn, "Sn", d.text(), core::Domain::NonNegative)) * 1000.0;
        const double kw = d.Pgen() * 1000.0;
        if (typ == "pv" || typ == "wind" || typ == "dfig") {
            const core::Value* prof = d.extra().find("profile");
            // Without a profile the full power is available at each step. With Pgen at 2 MW and a
            // profile factor of 0.5, the step offers 0.5 * 2 * 1000 = 1000 kW.
            std::vector<double> avail(T, 1.0);
            if (prof != nullptr && !prof->isNone()) {
                const std::string what = "profil de " + name;
                avail = finite_reals(profile(*prof, T, what), what);
            }
            for (double& x : avail) x = x * d.Pgen() * 1000.0;
            // Without a rating the inverter is taken 10 % above the power: 2 MW gives 2200 kVA.
            // The floor of 0.001 kW keeps the derived rating above zero when Pgen is zero or
            // negative.
            c.ren.push_back({.element = idx,
                             .name = name,
                             .p_avail = std::move(avail),
                             .s_kva = kva != 0.0 ? kva : 1.1 * std::max(kw, 0.001)});
        } else if (typ == "bess") {
            const core::Value* emax = d.extra().find("Emax");
            // A capacity of 0 is refused with the same message as a missing one. A value with no
            // real reading passes this test and is left to setting_real below, whose error can
            // name the tag and the element.
            const bool zero = !empty_setting(emax) && emax->real() && *emax->real() == 0.0;
            if (empty_setting(emax) || zero) {
                throw core::BridgeError(fmt::format("{} : énergie Emax (MWh) de la batterie manquante", name));
            }
            // Power prefers Pgen and falls back on Sn, while the apparent rating prefers Sn and
            // falls back on Pgen. Pgen 0.5 MW with Sn 0.6 MVA gives 500 kW and 600 kVA; with Pgen
            // alone both are 500. preferred_setting has to repeat these orders so that a refusal
            // quotes the tag that was really used.
            c.sto.push_back({.element = idx,
                             .name = name,
                             .e_kwh = setting_real(*emax, "Emax", d.text()) * 1000.0,
                             .p_kw = kw != 0.0 ? kw : kva,
                             .s_kva = kva != 0.0 ? kva : kw,
                             .soc0 = element_real(d, "soc0", 0.5)});
        } else {
            // The rating in kVA is used directly as a power in kW, without a power factor, and
            // Pgen serves when Sn is absent or 0. The fallbacks for the other settings are
            // repeated in request_setting and have to stay equal there.
            c.gen.push_back({.element = idx,
                             .name = name,
                             .p_rated = kva != 0.0 ? kva : kw,
                             .p_min_pu = element_real(d, "Pmin", 0.3),
                             .fuel_price = element_real(d, "fuelPrice", 800.0),
                             .start_cost = element_real(d, "startCost", 1000.0)});
        }
    }
    return c;
}

der::economics::Genset genset_of(const GensetEntry& e) {
    return {.name = e.name,
            .p_rated = e.p_rated,
            .p_min_pu = e.p_min_pu,
            .fuel_price = e.fuel_price,
            .start_cost = e.start_cost};
}

der::economics::Storage storage_of(const StorageEntry& e) {
    return {.name = e.name, .e_kwh = e.e_kwh, .p_ch_max = e.p_kw, .p_dis_max = e.p_kw, .soc0 = e.soc0};
}

der::economics::Renewable renewable_of(const RenewableEntry& e) { return {.name = e.name, .p_avail = e.p_avail}; }

// The loads are summed first and then multiplied step by step, so a single factor applies to the
// whole network. Loads adding up to 2 MW with the profile {0.5, 1} give {1000, 2000}.
std::vector<double> scaled_load(const Topology& topo, std::span<const double> profile) {
    double pload = 0.0;  // MW
    for (const network::DipoleIndex idx : topo.bus_dipoles()) {
        const network::Dipole& d = topo.net().dipole(idx);
        if (!special(d)) pload += d.Pload();
    }
    const double kw = pload * 1000.0;
    std::vector<double> out;
    out.reserve(profile.size());
    for (const double m : profile) out.push_back(m * kw);
    return out;
}

// The load profile is read first and without an expected length, because its own length defines T;
// the two price profiles are then read against that T. With none of these tags given, the study
// has one step of one hour, a multiplier of 1, an import price of 110 and an export price of 0.
EconHeader econ_header(const core::XmlTree& root) {
    EconHeader h;
    const core::Value lp = hv(root, "load-profile", core::Value(core::Value::List{core::Value(1.0)}));
    h.load_profile = finite_reals(profile(lp, std::nullopt, "load-profile"), "<load-profile>");
    h.T = h.load_profile.size();
    // An empty horizon has nothing to optimise, and every series of the answer would be empty.
    if (h.T == 0) throw core::ValueError("<load-profile> vide : aucun pas à calculer");
    h.price_import = finite_reals(
        profile(hv(root, "price-import", core::Value(core::Value::List{core::Value(110.0)})), h.T, "price-import"),
        "<price-import>");
    h.price_export = finite_reals(
        profile(hv(root, "price-export", core::Value(core::Value::List{core::Value(0.0)})), h.T, "price-export"),
        "<price-export>");
    h.dt_h = as_real(hv(root, "time-step", core::Value(1.0)), "<time-step>");
    // A step that is not a positive finite length gives negative or empty energies and costs that read as a result.
    if (!(h.dt_h > 0.0) || !std::isfinite(h.dt_h)) {
        throw core::BridgeError(
            fmt::format("<time-step> de {} h : un pas positif et fini est attendu", core::numberText(h.dt_h)));
    }
    return h;
}

double import_max(const core::XmlTree& root, std::span<const double> load_kw, const EvPairs& evs,
                  std::span<const StorageEntry> sto) {
    // Read as a raw value rather than through a numeric fallback, so that an absent or blank tag
    // can be told from a given one and lead to the estimate below.
    const core::Value given = hv(root, "p-import-max");
    if (!empty_setting(&given)) {
        // +inf is no limit, which the dispatch takes as such; a limit below zero is refused with the problem's.
        const double v = in_domain(as_real(given, "<p-import-max>"), core::Domain::Finite, "<p-import-max>",
                                   core::Infinity::Plus);
        // A limit of 0 is treated as not given and falls through to the estimate, so a request
        // cannot forbid imports with it. A negative limit is returned as it stands, for the
        // problem's checker.
        if (v != 0.0) return v * 1000.0;
    }
    double peak = load_kw.empty() ? 0.0 : *std::max_element(load_kw.begin(), load_kw.end());
    for (const auto& [element, fleet] : evs) peak += fleet.n * fleet.p_kw;
    for (const StorageEntry& s : sto) peak += s.p_kw;
    // With a peak load of 400 kW, ten vehicles at 7 kW and a 100 kW battery, the peak is 570 and
    // the limit 1710 kW. The factor leaves the estimate well above the foreseeable draw, and the
    // floor of 100 kW also covers an empty or zero load.
    return std::max(100.0, 3.0 * peak);
}

// Multiplying by 1000 leaves +inf unchanged, so an unlimited export stays unlimited in kW.
double export_max(const core::XmlTree& root, core::Domain domain) {
    return 1000.0 * header_in(root, "p-export-max", 0.0, domain, core::Infinity::Plus);
}

namespace {

// A refused setting as the request gives it.
struct RequestSetting {
    std::string name;
    // Held in the unit of the request, not in the kW of the problem, because it is quoted to the
    // person who wrote the request.
    double shown = 0.0;
};

// Pgen and V are the element's own fields; every other setting is a request tag of its extra.
RequestSetting element_setting(const network::Dipole& d, std::string_view tag, double fallback) {
    double shown = 0.0;
    if (tag == "Pgen") {
        shown = d.Pgen();
    } else if (tag == "V") {
        shown = d.V();
    } else {
        shown = element_real(d, tag, fallback);
    }
    return {fmt::format("réglage {} du dipole {}", tag, d.text()), shown};
}

// Of two element settings, the one a device's power was taken from: the first when it is set and non-zero.
RequestSetting preferred_setting(const network::Dipole& d, std::string_view first, std::string_view second) {
    // If both settings are 0 the second one is named, with its value of 0. The caller chooses the
    // order, which has to match the one components used for the same quantity.
    const RequestSetting a = element_setting(d, first, 0.0);
    return a.shown != 0.0 ? a : element_setting(d, second, 0.0);
}

// A fault that points at no particular step is read as step 0, which lets the settings with a
// single value share the same path as the series.
std::size_t step_of(const der::economics::SettingFault& f) {
    return f.setting.entry.empty() ? 0 : f.setting.entry.front();
}

// The header is read again instead of converting the problem's value back, which gives the number
// in the request's own unit. The fallback has to be the one used when the problem was built, or
// the message would quote another value.
RequestSetting header_setting(const EconomicRequest& r, std::string_view tag, double fallback) {
    return {fmt::format("<{}>", tag), header_real(r.root, tag, fallback)};
}

// The device settings are the element's own; every other the request header's. A setting the request does not
// give keeps the problem's default, which the checker never refuses: it is named by its record path. An EV
// fleet's settings are held to the same domains where its element is read, so none of them reaches here.
RequestSetting request_setting(const EconomicRequest& r, const der::economics::SettingFault& f) {
    // The lookup goes by record and then by key: header settings first, then the device lists by
    // item index. A pair that no branch matches drops through to the last line, so a new problem
    // setting without a branch here is still reported, but by its record path.
    const der::economics::SettingRef& s = f.setting;
    const network::Network& net = r.topo.net();
    const std::size_t t = step_of(f);
    const std::string& key = s.key;
    if (s.record.empty() || s.record == "grid" || s.record == "demand") {
        if (key == "load_profile") return {"<load-profile>", r.header.load_profile.at(t)};
        if (key == "price_import") return {"<price-import>", r.header.price_import.at(t)};
        if (key == "price_export") return {"<price-export>", r.header.price_export.at(t)};
        if (key == "dt_h") return {"<time-step>", r.header.dt_h};
        if (key == "p_export_max") return header_setting(r, "p-export-max", 0.0);
        if (key == "p_import_max") return header_setting(r, "p-import-max", 0.0);
        if (key == "v_min") return header_setting(r, "v-min", 0.95);
        if (key == "v_max") return header_setting(r, "v-max", 1.05);
        if (key == "reserve_load_frac") return header_setting(r, "reserve", 0.1);
        if (key == "reserve_ren_frac") return header_setting(r, "reserve-ren", 0.2);
        if (key == "curtail_max_frac") return header_setting(r, "curtail-max", 0.0);
        if (key == "shift_max_frac") return header_setting(r, "shift-max", 0.0);
        if (key == "v_source") return element_setting(net.dipole(r.topo.slack_dipole()), "V", 0.0);
        if (key == "load") {
            // The load of a step is the network's active load times the step's multiplier: the one below zero.
            const double multiplier = r.header.load_profile.at(t);
            if (multiplier < 0.0) return {"<load-profile>", multiplier};
            // Reaching this point means the multiplier is not below zero, so the total load is
            // what gets named. A profile of {1.0} makes scaled_load return that total in kW, and
            // the division brings it back to MW: loads of 0.3 and -0.5 MW are shown as -0.2.
            const double mw = scaled_load(r.topo, std::vector{1.0}).front() / 1000.0;
            return {"charge active du réseau (somme des Pload)", mw};
        }
    }
    // A missing item counts as 0. The size tests in the branches below keep an index beyond the
    // list from being used and send it to the record path at the end.
    const std::size_t k = s.item.value_or(0);
    if (s.record == "gensets" && k < r.c.gen.size()) {
        const network::DipoleIndex idx = r.c.gen[k].element;
        const network::Dipole& d = net.dipole(idx);
        if (key == "p_rated") {
            // The slack element enters the gensets only as the dispatch's reference group, whose
            // rating is read from Sn alone with no fallback on Pgen. Naming Pgen for it would
            // point at a setting that played no part.
            return idx == r.topo.slack_dipole() ? element_setting(d, "Sn", 0.0) : preferred_setting(d, "Sn", "Pgen");
        }
        if (key == "p_min_pu") return element_setting(d, "Pmin", 0.3);
        if (key == "fuel_price") return element_setting(d, "fuelPrice", 800.0);
        if (key == "start_cost") return element_setting(d, "startCost", 1000.0);
    }
    if (s.record == "storages" && k < r.c.sto.size()) {
        const network::Dipole& d = net.dipole(r.c.sto[k].element);
        if (key == "e_kwh") return element_setting(d, "Emax", 0.0);
        if (key == "p_max" || key == "p_ch_max" || key == "p_dis_max") return preferred_setting(d, "Pgen", "Sn");
        if (key == "s_kva") return preferred_setting(d, "Sn", "Pgen");
        if (key == "soc0") return element_setting(d, "soc0", 0.5);
    }
    if (s.record == "renewables" && k < r.c.ren.size()) {
        const network::Dipole& d = net.dipole(r.c.ren[k].element);
        if (key == "s_kva") return preferred_setting(d, "Sn", "Pgen");
        if (key == "p_avail") {
            // The available power is the element's power times its profile: the factor below zero is refused.
            const core::Value* prof = d.extra().find("profile");
            // p_avail is a product, so the guilty factor has to be found. With Pgen at -1 MW the
            // power itself is named; with Pgen at 2 MW and a factor of -0.1 at step t, the profile
            // is read again and -0.1 is shown.
            if (d.Pgen() < 0.0 || prof == nullptr || prof->isNone()) return element_setting(d, "Pgen", 0.0);
            return {fmt::format("réglage profile du dipole {}", d.text()),
                    profile(*prof, r.header.T, "profil de " + r.c.ren[k].name).at(t)};
        }
    }
    return {der::economics::setting_path(r.study, s), f.value};
}

// Type and Id are joined without a space, as in "dipole PVbus7"; an element without a type reads
// "None" in its place.
std::string element_label(const network::Dipole& d) {
    return fmt::format("dipole {}{}", d.type().value_or("None"), d.Id());
}

// Why a dispatch refuses a load below zero that the load flows take as generation: the shed load of a step lies
// between zero and its load, and no plan meets both bounds.
constexpr std::string_view NEGATIVE_LOAD_REASON =
    " (le dispatch déleste entre zéro et la charge du pas : une charge négative ne lui laisse aucun plan)";

// Minus infinity is left out on purpose: the explanation about shedding fits a load that is really
// negative, not a value that is no finite number.
bool finite_below_zero(double x) { return x < 0.0 && std::isfinite(x); }

}  // namespace

void refuse_request_setting(const EconomicRequest& r, const der::economics::SettingFault& fault) {
    const RequestSetting named = request_setting(r, fault);
    std::string bound;
    if (const auto* most = std::get_if<der::economics::AtMost>(&fault.rule)) {
        // When the broken rule compares two settings, the copy keeps the record, item and step and
        // changes the key alone, so the same lookup finds the name of the other setting. With the
        // key v_max the bound is called "<v-max>". Its value is not used here.
        der::economics::SettingFault upper = fault;
        upper.setting.key = most->key;
        bound = request_setting(r, upper).name;
    }
    std::string text = fmt::format("{} : {}", named.name, der::economics::fault_phrase(fault, named.shown, bound));
    if (fault.setting.record == "demand" && fault.setting.key == "load" && finite_below_zero(named.shown)) {
        text += NEGATIVE_LOAD_REASON;
    }
    throw core::BridgeError(std::move(text));
}

void check_dispatch_problem(const EconomicRequest& r, const der::economics::DispatchProblem& pb) {
    if (const auto fault = der::economics::dispatch_fault(pb)) refuse_request_setting(r, *fault);
    if (const auto clash = der::economics::dispatch_name_clash(pb)) refuse_request_clash(r, *clash);
}

void check_dispatch_load_profile(std::span<const double> multipliers) {
    for (const double m : multipliers) {
        const std::optional<std::string> fault = core::domainFault(m, core::Domain::NonNegative);
        if (!fault) continue;
        // Stops at the first refused multiplier. The domain test decides on the refusal, and the
        // reason about shedding is added just for a finite negative value.
        throw core::BridgeError(
            fmt::format("<load-profile> : {}{}", *fault, finite_below_zero(m) ? NEGATIVE_LOAD_REASON : ""));
    }
}

void refuse_request_clash(const EconomicRequest& r, const der::economics::NameClash& clash) {
    const network::Network& net = r.topo.net();
    const auto element = [&](const der::economics::DeviceRef& device) {
        const std::size_t k = device.item;
        // The slack is the starting value, so a device whose record is none of the four below is
        // named by the slack element. The index is checked by at, which throws if the problem and
        // the request lists have drifted apart.
        network::DipoleIndex idx = r.topo.slack_dipole();
        if (device.record == "renewables") idx = r.c.ren.at(k).element;
        if (device.record == "gensets") idx = r.c.gen.at(k).element;
        if (device.record == "storages") idx = r.c.sto.at(k).element;
        if (device.record == "ev_fleets") idx = r.evs.at(k).first;
        return element_label(net.dipole(idx));
    };
    // A clash without a second device is one with the source's own exchange, so the slack element
    // is named as its place in the request.
    const std::string second = clash.second ? element(*clash.second)
                                            : fmt::format("le poste source ({})",
                                                          element_label(net.dipole(r.topo.slack_dipole())));
    throw core::BridgeError(der::economics::clash_text(clash, element(clash.first), second));
}

std::string kpi_section(std::string_view tag, double cost, const core::OrderedMap& kpi,
                        const OrderedEntries<std::vector<double>>& series, std::string_view status) {
    std::string out = fmt::format("<{}>\n<cost>{}</cost>\n<solver-status>{}</solver-status>\n", tag,
                                  fmt_number(cost), esc(status));
    // Indicators and series are written in the order of their containers, and their names are
    // escaped because they may hold device names from the request.
    for (const auto& [name, value] : kpi) {
        if (!value.isRealNumber()) continue;
        out += fmt::format("<kpi name=\"{}\">{}</kpi>\n", esc(name), fmt_number(value.asReal()));
    }
    for (const auto& [name, values] : series) {
        out += fmt::format("<series name=\"{}\">{}</series>\n", esc(name), list(values));
    }
    out += fmt::format("</{}>\n", tag);
    return out;
}

// Each element's tags are built afresh and moved in, which discards whatever it carried before.
// Anything that adds tags to these elements therefore has to run after this function.
void set_profiles(network::Network& net, const OrderedEntries<std::vector<double>>& S, const Components& c,
                  std::string_view renewable_prefix) {
    for (const RenewableEntry& e : c.ren) {
        core::OrderedMap tags;
        tags.set("Pt", mw(series(S, std::string(renewable_prefix) + e.name)));
        add_reactive(tags, S, e.name);
        net.dipole(e.element).out_tags() = std::move(tags);
    }
    for (const StorageEntry& e : c.sto) {
        const std::vector<double>& pd = series(S, "pd_" + e.name);
        const std::vector<double>& pc = series(S, "pc_" + e.name);
        std::vector<double> net_kw(pd.size());
        // Discharge counts as positive, in line with the generators: charging at 50 kW with no
        // discharge gives -50 kW, written as -0.05 in Pt.
        for (std::size_t t = 0; t < pd.size(); ++t) net_kw[t] = pd[t] - pc.at(t);
        core::OrderedMap tags;
        tags.set("Pt", mw(net_kw));
        tags.set("socT", mw(series(S, "soc_" + e.name)));
        add_reactive(tags, S, e.name);
        net.dipole(e.element).out_tags() = std::move(tags);
    }
    for (const GensetEntry& e : c.gen) {
        core::OrderedMap tags;
        tags.set("Pt", mw(series(S, "p_" + e.name)));
        // The divisor of 1 keeps the running states as they are; the default would turn a state of
        // 1 into 0.001.
        tags.set("ut", mw(series(S, "u_" + e.name), 1.0));
        add_reactive(tags, S, e.name);
        net.dipole(e.element).out_tags() = std::move(tags);
    }
}

}  // namespace tarvolt::bridge
