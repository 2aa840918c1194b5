#include "der/economics/problem_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <span>
#include <utility>

#include "core/errors.hpp"
#include "core/number_text.hpp"

namespace tarvolt::der::economics {
namespace {

using core::Domain;

// A record of the problem: the problem itself, one of its records, or an item of one of its lists.
struct Place {
    std::string record;
    std::optional<std::size_t> item = std::nullopt;
};

// Keeps the first fault of a walk over the problem's settings; once it holds one, every later test is a no-op.
class FirstFault {
public:
    void value(const Place& at, std::string_view key, double x, ValueRule rule, std::vector<std::size_t> entry = {}) {
        if (fault_ || holds(x, rule)) return;
        fault_ = SettingFault{{at.record, at.item, std::string(key), std::move(entry)}, x,
                              std::visit([](auto r) -> SettingRule { return r; }, std::move(rule))};
    }
    // A key of the map setting `map` names one of the decisions.
    void decision(const Place& at, std::string_view map, std::string_view key,
                  const std::vector<std::string_view>& names) {
        if (fault_ || std::find(names.begin(), names.end(), key) != names.end()) return;
        fault_ = SettingFault{
            {at.record, at.item, std::string(map), {}}, 0.0, UnknownDecision{std::string(key), names}};
    }
    // A series names its entries only when it holds more than one: a single value stands for every step.
    void series(const Place& at, std::string_view key, std::span<const double> xs, const ValueRule& rule) {
        for (std::size_t t = 0; t < xs.size(); ++t) {
            value(at, key, xs[t], rule, xs.size() > 1 ? std::vector<std::size_t>{t} : std::vector<std::size_t>{});
        }
    }
    void days(const Place& at, std::string_view key, const Eigen::ArrayXXd& a, Domain domain) {
        for (Eigen::Index d = 0; d < a.rows(); ++d) {
            for (Eigen::Index h = 0; h < a.cols(); ++h) {
                value(at, key, a(d, h), domain, {static_cast<std::size_t>(d), static_cast<std::size_t>(h)});
            }
        }
    }
    // The lower of a pair after both have passed their own domains.
    void pair(const Place& at, std::string_view lowKey, double low, std::string_view highKey, double high) {
        value(at, lowKey, low, AtMost{std::string(highKey), high});
    }

    [[nodiscard]] std::optional<SettingFault> take() { return std::move(fault_); }

private:
    static bool holds(double x, const ValueRule& rule) {
        if (const auto* domain = std::get_if<Domain>(&rule)) return core::inDomain(x, *domain);
        if (const auto* most = std::get_if<AtMost>(&rule)) return !(x > most->bound);
        if (const auto* limit = std::get_if<UpperLimit>(&rule)) return core::inDomain(x, limit->domain, limit->kept);
        if (std::holds_alternative<WholeCount>(rule)) {
            return core::inDomain(x, Domain::NonNegative) && x == std::floor(x);
        }
        return core::inDomain(x, Domain::Finite) && x > -1.0;
    }

    std::optional<SettingFault> fault_;
};

// A dispatch genset and an OPF genset share their ratings and costs; each has settings of its own in between.
template <class G>
void checkGenset(FirstFault& f, const Place& at, const G& g) {
    f.value(at, "p_rated", g.p_rated, Domain::NonNegative);
    f.value(at, "p_min_pu", g.p_min_pu, Domain::Fraction);
    if constexpr (requires { g.q_max_pu; }) f.value(at, "q_max_pu", g.q_max_pu, Domain::NonNegative);
    f.value(at, "f0", g.f0, Domain::NonNegative);
    f.value(at, "f1", g.f1, Domain::NonNegative);
    f.value(at, "fuel_price", g.fuel_price, Domain::NonNegative);
    f.value(at, "om_per_hour", g.om_per_hour, Domain::NonNegative);
    f.value(at, "start_cost", g.start_cost, Domain::NonNegative);
    if constexpr (requires { g.min_up; }) {
        f.value(at, "min_up", g.min_up, Domain::NonNegative);
        f.value(at, "min_down", g.min_down, Domain::NonNegative);
        if (g.ramp_kw_per_h) f.value(at, "ramp_kw_per_h", *g.ramp_kw_per_h, UpperLimit{});
        f.value(at, "co2_kg_per_l", g.co2_kg_per_l, Domain::NonNegative);
    }
}

// A dispatch storage has a limit and an efficiency each way, an OPF storage one for both and an inverter rating;
// their states of charge and wear cost read alike.
template <class S>
void checkStorage(FirstFault& f, const Place& at, const S& s) {
    f.value(at, "e_kwh", s.e_kwh, Domain::NonNegative);
    if constexpr (requires { s.p_max; }) {
        f.value(at, "p_max", s.p_max, Domain::NonNegative);
        // Zero, like absence, leaves the rating to p_max.
        if (s.s_kva) f.value(at, "s_kva", *s.s_kva, Domain::NonNegative);
        f.value(at, "eta", s.eta, Domain::Efficiency);
    } else {
        f.value(at, "p_ch_max", s.p_ch_max, Domain::NonNegative);
        f.value(at, "p_dis_max", s.p_dis_max, Domain::NonNegative);
        f.value(at, "eta_ch", s.eta_ch, Domain::Efficiency);
        f.value(at, "eta_dis", s.eta_dis, Domain::Efficiency);
    }
    f.value(at, "soc_min", s.soc_min, Domain::Fraction);
    f.value(at, "soc_max", s.soc_max, Domain::Fraction);
    f.pair(at, "soc_min", s.soc_min, "soc_max", s.soc_max);
    f.value(at, "soc0", s.soc0, Domain::Fraction);
    f.value(at, "deg_cost", s.deg_cost, Domain::NonNegative);
}

void checkFleet(FirstFault& f, const Place& at, const EVFleet& e) {
    f.value(at, "n", e.n, Domain::NonNegative);
    f.value(at, "e_kwh", e.e_kwh, Domain::NonNegative);
    f.value(at, "p_kw", e.p_kw, Domain::NonNegative);
    // Any hour of the day is read modulo 24, so every finite hour means one.
    f.value(at, "arrival_h", e.arrival_h, Domain::Finite);
    f.value(at, "departure_h", e.departure_h, Domain::Finite);
    f.value(at, "soc_arr", e.soc_arr, Domain::Fraction);
    f.value(at, "soc_dep", e.soc_dep, Domain::Fraction);
    f.value(at, "eta", e.eta, Domain::Efficiency);
    f.value(at, "soc_min", e.soc_min, Domain::Fraction);
    f.value(at, "deg_cost", e.deg_cost, Domain::NonNegative);
}

Place listItem(std::string_view record, std::size_t i) { return Place{std::string(record), i}; }

// The names of the lists' devices as the OPF knows them, in list order.
template <class Device>
std::vector<std::string> deviceNames(const std::vector<Device>& devices, std::string_view prefix) {
    std::vector<std::string> names;
    names.reserve(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) names.push_back(device_name(devices[i].name, prefix, i));
    return names;
}

}  // namespace

std::string fault_phrase(const SettingFault& fault, double value, std::string_view bound_name) {
    // A value shown in other units stays on the same side of its domain or bound; should it not, the record's own
    // is shown.
    const auto shown = [&](const auto& faultOf) {
        return faultOf(value).value_or(faultOf(fault.value).value_or(std::string()));
    };
    if (const auto* domain = std::get_if<Domain>(&fault.rule)) {
        return shown([&](double x) { return core::domainFault(x, *domain); });
    }
    if (const auto* limit = std::get_if<UpperLimit>(&fault.rule)) {
        return shown([&](double x) { return core::domainFault(x, limit->domain, limit->kept); });
    }
    if (const auto* unknown = std::get_if<UnknownDecision>(&fault.rule)) {
        return fmt::format("aucune décision nommée '{}' (décisions : {})", unknown->key,
                           fmt::join(unknown->names, ", "));
    }
    if (const auto nonFinite = core::domainFault(value, Domain::Finite)) return *nonFinite;
    if (std::holds_alternative<WholeCount>(fault.rule)) {
        return fmt::format("valeur {} refusée : elle doit être un nombre entier positif ou nul",
                           core::numberText(value));
    }
    if (const auto* most = std::get_if<AtMost>(&fault.rule)) {
        return shown([&](double x) { return core::bandFault(x, most->bound, bound_name); });
    }
    return fmt::format("valeur {} refusée : elle doit être strictement supérieure à -1", core::numberText(value));
}

std::string setting_path(std::string_view study, const SettingRef& s) {
    std::string path(study);
    if (!s.record.empty()) fmt::format_to(std::back_inserter(path), ".{}", s.record);
    if (s.item) fmt::format_to(std::back_inserter(path), "[{}]", *s.item);
    fmt::format_to(std::back_inserter(path), ".{}", s.key);
    for (const std::size_t k : s.entry) fmt::format_to(std::back_inserter(path), "[{}]", k);
    return path;
}

std::optional<SettingFault> dispatch_fault(const DispatchProblem& pb) {
    FirstFault f;
    const Place problem{};
    const Place demand{"demand"};
    // A load below zero would bound the shed load below zero: no plan at all, rather than generation.
    f.series(demand, "load", pb.demand.load, Domain::NonNegative);
    f.value(demand, "curtail_max_frac", pb.demand.curtail_max_frac, Domain::Fraction);
    f.value(demand, "curtail_cost", pb.demand.curtail_cost, Domain::NonNegative);
    f.value(demand, "shift_max_frac", pb.demand.shift_max_frac, Domain::Fraction);
    f.value(demand, "shift_cost", pb.demand.shift_cost, Domain::NonNegative);
    f.value(demand, "voll", pb.demand.voll, Domain::NonNegative);
    for (std::size_t i = 0; i < pb.gensets.size(); ++i) checkGenset(f, listItem("gensets", i), pb.gensets[i]);
    for (std::size_t i = 0; i < pb.storages.size(); ++i) checkStorage(f, listItem("storages", i), pb.storages[i]);
    for (std::size_t i = 0; i < pb.renewables.size(); ++i) {
        const Place at = listItem("renewables", i);
        f.series(at, "p_avail", pb.renewables[i].p_avail.values(), Domain::NonNegative);
        f.value(at, "curtail_cost", pb.renewables[i].curtail_cost, Domain::NonNegative);
    }
    if (pb.grid) {
        const Place grid{"grid"};
        // The exchange is bounded on both sides, so a price of either sign keeps the plan exact.
        f.series(grid, "price_import", pb.grid->price_import.values(), Domain::Finite);
        f.series(grid, "price_export", pb.grid->price_export.values(), Domain::Finite);
        f.value(grid, "p_import_max", pb.grid->p_import_max, UpperLimit{});
        f.value(grid, "p_export_max", pb.grid->p_export_max, UpperLimit{});
        f.value(grid, "demand_charge", pb.grid->demand_charge, Domain::NonNegative);
        f.value(grid, "co2_kg_per_kwh", pb.grid->co2_kg_per_kwh, Domain::NonNegative);
    }
    f.value(problem, "dt_h", pb.dt_h, Domain::Positive);
    // A requirement, measured against the load and the renewable power available, that may exceed either.
    f.value(problem, "reserve_load_frac", pb.reserve_load_frac, Domain::NonNegative);
    f.value(problem, "reserve_ren_frac", pb.reserve_ren_frac, Domain::NonNegative);
    f.value(problem, "carbon_price", pb.carbon_price, Domain::NonNegative);
    for (std::size_t i = 0; i < pb.ev_fleets.size(); ++i) checkFleet(f, listItem("ev_fleets", i), pb.ev_fleets[i]);
    // The programme and the demand-response event are read only with a grid link.
    if (pb.grid && pb.vpp_target) {
        f.series(problem, "vpp_target", pb.vpp_target->values(), Domain::Finite);
        f.value(problem, "vpp_penalty", pb.vpp_penalty, Domain::NonNegative);
    }
    // Zero or less means no offers.
    f.value(problem, "reserve_price", pb.reserve_price, Domain::Finite);
    if (pb.grid && pb.dr_request) {
        if (pb.dr_baseline) f.series(problem, "dr_baseline", pb.dr_baseline->values(), Domain::Finite);
        f.series(problem, "dr_request", pb.dr_request->values(), Domain::NonNegative);
        f.value(problem, "dr_incentive", pb.dr_incentive, Domain::NonNegative);
        f.value(problem, "dr_penalty", pb.dr_penalty, Domain::NonNegative);
    }
    return f.take();
}

std::optional<SettingFault> opf_fault(const OPFProblem& pb) {
    FirstFault f;
    const Place problem{};
    // A multiplier below zero turns the loads into generation, which the branch flows carry back to the source.
    f.series(problem, "load_profile", pb.load_profile, Domain::Finite);
    f.series(problem, "price_import", pb.price_import.values(), Domain::Finite);
    f.series(problem, "price_export", pb.price_export.values(), Domain::Finite);
    f.value(problem, "p_export_max", pb.p_export_max, UpperLimit{});
    // A floor of 0 holds no bus up; a ceiling is a voltage level, or +inf for none.
    f.value(problem, "v_min", pb.v_min, Domain::NonNegative);
    f.value(problem, "v_max", pb.v_max, UpperLimit{Domain::Positive});
    f.pair(problem, "v_min", pb.v_min, "v_max", pb.v_max);
    f.value(problem, "v_source", pb.v_source, Domain::Positive);
    f.value(problem, "dt_h", pb.dt_h, Domain::Positive);
    for (std::size_t i = 0; i < pb.gensets.size(); ++i) checkGenset(f, listItem("gensets", i), pb.gensets[i]);
    for (std::size_t i = 0; i < pb.storages.size(); ++i) checkStorage(f, listItem("storages", i), pb.storages[i]);
    for (std::size_t i = 0; i < pb.renewables.size(); ++i) {
        const Place at = listItem("renewables", i);
        const OPFRenewable& r = pb.renewables[i];
        f.series(at, "p_avail", r.p_avail, Domain::NonNegative);
        // An inverter rated 0 delivers nothing, as on the feeder's own DERs.
        f.value(at, "s_kva", r.s_kva, Domain::NonNegative);
        f.value(at, "curtail_cost", r.curtail_cost, Domain::NonNegative);
    }
    if (pb.s_line_max) {
        for (const auto& [branch, limit] : *pb.s_line_max) {
            // A branch limited to 0 carries nothing, one limited to +inf anything.
            f.value(Place{"s_line_max"}, branch, limit, UpperLimit{});
        }
    }
    f.series(problem, "mags", pb.mags, Domain::NonNegative);
    f.value(problem, "loss_penalty", pb.loss_penalty, Domain::NonNegative);
    return f.take();
}

std::optional<SettingFault> sizing_fault(const SizingProblem& pb) {
    FirstFault f;
    const Place problem{};
    // A load below zero would bound the unserved load below zero: no plan at all.
    f.days(problem, "load", pb.load, Domain::NonNegative);
    f.series(problem, "weights", pb.weights, Domain::NonNegative);
    if (pb.pv_pu) f.days(problem, "pv_pu", *pb.pv_pu, Domain::NonNegative);
    // A turbine gives at most its rating.
    if (pb.wt_pu) f.days(problem, "wt_pu", *pb.wt_pu, Domain::Fraction);
    f.value(problem, "wt_unit_kw", pb.wt_unit_kw, Domain::Positive);
    f.value(problem, "dg_unit_kw", pb.dg_unit_kw, Domain::Positive);
    f.value(problem, "dg_p_min_pu", pb.dg_p_min_pu, Domain::Fraction);
    f.value(problem, "dg_f0", pb.dg_f0, Domain::NonNegative);
    f.value(problem, "dg_f1", pb.dg_f1, Domain::NonNegative);
    const Costs& c = pb.costs;
    const Place costs{"costs"};
    // A life is the one duration here whose zero has no meaning: no replacement schedule fits it.
    struct CostSetting {
        std::string_view key;
        double value;
        Domain domain;
    };
    for (const CostSetting& s : {CostSetting{"pv_capex", c.pv_capex, Domain::NonNegative},
                                 CostSetting{"pv_life", c.pv_life, Domain::Positive},
                                 CostSetting{"pv_om", c.pv_om, Domain::NonNegative},
                                 CostSetting{"wt_capex", c.wt_capex, Domain::NonNegative},
                                 CostSetting{"wt_life", c.wt_life, Domain::Positive},
                                 CostSetting{"wt_om", c.wt_om, Domain::NonNegative},
                                 CostSetting{"bat_e_capex", c.bat_e_capex, Domain::NonNegative},
                                 CostSetting{"bat_p_capex", c.bat_p_capex, Domain::NonNegative},
                                 CostSetting{"bat_life", c.bat_life, Domain::Positive},
                                 CostSetting{"conv_life", c.conv_life, Domain::Positive},
                                 CostSetting{"bat_om", c.bat_om, Domain::NonNegative},
                                 CostSetting{"dg_capex", c.dg_capex, Domain::NonNegative},
                                 CostSetting{"dg_life_years", c.dg_life_years, Domain::Positive},
                                 CostSetting{"dg_om_hour", c.dg_om_hour, Domain::NonNegative},
                                 CostSetting{"fuel_price", c.fuel_price, Domain::NonNegative},
                                 CostSetting{"grid_connection", c.grid_connection, Domain::NonNegative}}) {
        f.value(costs, s.key, s.value, s.domain);
    }
    // Grid prices may be of either sign: the exchange is bounded, and the model stays exact.
    f.series(costs, "grid_import", c.grid_import, Domain::Finite);
    f.series(costs, "grid_export", c.grid_export, Domain::Finite);
    f.value(costs, "voll", c.voll, Domain::NonNegative);
    f.value(costs, "discount", c.discount, RateAboveMinusOne{});
    // The analysis period is left to the capital recovery factor, whose refusal is "durée nulle".
    f.value(costs, "escalation", c.escalation, RateAboveMinusOne{});
    // The largest PV and battery energy only bound their sizes: +inf is none. The battery power's also keeps
    // charge and discharge apart, and needs a finite value to do so.
    f.value(problem, "pv_max", pb.pv_max, UpperLimit{});
    f.value(problem, "wt_max_units", pb.wt_max_units, Domain::NonNegative);
    f.value(problem, "bat_e_max", pb.bat_e_max, UpperLimit{});
    f.value(problem, "bat_p_max", pb.bat_p_max, Domain::NonNegative);
    f.value(problem, "dg_max_units", pb.dg_max_units, Domain::NonNegative);
    f.value(problem, "eta_ch", pb.eta_ch, Domain::Efficiency);
    f.value(problem, "eta_dis", pb.eta_dis, Domain::Efficiency);
    f.value(problem, "soc_min", pb.soc_min, Domain::Fraction);
    f.value(problem, "soc_max", pb.soc_max, Domain::Fraction);
    f.pair(problem, "soc_min", pb.soc_min, "soc_max", pb.soc_max);
    f.value(problem, "bat_deg", pb.bat_deg, Domain::NonNegative);
    f.value(problem, "grid_p_max", pb.grid_p_max, Domain::NonNegative);
    f.value(problem, "min_renewable", pb.min_renewable, Domain::Fraction);
    f.value(problem, "max_unserved", pb.max_unserved, Domain::Fraction);
    // A requirement measured against the load, which it may exceed.
    f.value(problem, "reserve_frac", pb.reserve_frac, Domain::NonNegative);
    // Only the five decisions take an imposed size, the two counts whole ones.
    const std::vector<std::string_view> decisions = {"pv", "wt_n", "bat_e", "bat_p", "dg_n"};
    for (const auto& [key, size] : pb.fixed) {
        const Place fixed{"fixed"};
        f.decision(problem, "fixed", key, decisions);
        if (key == "wt_n" || key == "dg_n") {
            f.value(fixed, key, size, WholeCount{});
        } else {
            f.value(fixed, key, size, Domain::NonNegative);
        }
    }
    f.value(problem, "grid_export_max", pb.grid_export_max, Domain::NonNegative);
    if (pb.stress_day) f.series(problem, "stress_day", *pb.stress_day, Domain::NonNegative);
    // A margin below zero asks the firm capacity to cover only a share of the peak.
    if (pb.firm_margin) f.value(problem, "firm_margin", *pb.firm_margin, Domain::Finite);
    return f.take();
}

void refuse_setting(std::string_view study, const std::optional<SettingFault>& fault) {
    if (!fault) return;
    const std::string bound =
        std::holds_alternative<AtMost>(fault->rule)
            ? setting_path(study, SettingRef{fault->setting.record, fault->setting.item,
                                              std::get<AtMost>(fault->rule).key, {}})
            : std::string();
    throw core::ValueError(fmt::format("{} : {}", setting_path(study, fault->setting),
                                       fault_phrase(*fault, fault->value, bound)));
}

std::optional<NameClash> opf_name_clash(const OPFProblem& pb) {
    struct Owner {
        std::optional<DeviceRef> device;  // none: the source's exchange
        std::string name;
    };
    std::vector<std::pair<std::string, Owner>> seen = {
        {"import", {}}, {"export", {}}, {"q_source", {}}};
    std::optional<NameClash> clash;
    const auto report = [&](const DeviceRef& device, const std::string& name,
                            std::initializer_list<std::string_view> prefixes) {
        for (const std::string_view prefix : prefixes) {
            if (clash) return;
            std::string key = std::string(prefix) + name;
            const auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == key; });
            if (it == seen.end()) {
                seen.emplace_back(std::move(key), Owner{device, name});
                continue;
            }
            const std::optional<DeviceRef>& earlier = it->second.device;
            // Two devices of one family named alike define one block twice, which the model refuses.
            if (earlier && earlier->record == device.record) continue;
            clash = NameClash{earlier ? *earlier : device, earlier ? std::optional(device) : std::nullopt, key, name};
        }
    };
    const std::vector<std::string> ren = deviceNames(pb.renewables, "REN");
    for (std::size_t i = 0; i < ren.size(); ++i) {
        if (pb.renewables[i].reactive) {
            report({"renewables", i}, ren[i], {"p_", "q_"});
        } else {
            report({"renewables", i}, ren[i], {"p_"});
        }
    }
    const std::vector<std::string> gen = deviceNames(pb.gensets, "DG");
    for (std::size_t i = 0; i < gen.size(); ++i) report({"gensets", i}, gen[i], {"p_", "q_", "u_"});
    const std::vector<std::string> bat = deviceNames(pb.storages, "BESS");
    for (std::size_t i = 0; i < bat.size(); ++i) report({"storages", i}, bat[i], {"pc_", "pd_", "soc_", "q_"});
    return clash;
}

std::optional<NameClash> dispatch_name_clash(const DispatchProblem& pb) {
    for (std::size_t j = 0; j < pb.ev_fleets.size(); ++j) {
        for (std::size_t i = 0; i < j; ++i) {
            const EVFleet& a = pb.ev_fleets[i];
            const EVFleet& b = pb.ev_fleets[j];
            if (a.name == b.name && (a.mode == "uncontrolled") != (b.mode == "uncontrolled")) {
                return NameClash{{"ev_fleets", i}, DeviceRef{"ev_fleets", j}, "evc_" + a.name, a.name};
            }
        }
    }
    return std::nullopt;
}

std::string clash_text(const NameClash& clash, std::string_view first, std::string_view second) {
    return fmt::format("{} et {} donneraient tous deux la série {} : nom {} {}", first, second, clash.series,
                       clash.name, clash.second ? "en double" : "réservé");
}

void refuse_clash(std::string_view study, const std::optional<NameClash>& clash) {
    if (!clash) return;
    const auto path = [&](const DeviceRef& d) { return fmt::format("{}.{}[{}]", study, d.record, d.item); };
    throw core::ValueError(
        clash_text(*clash, path(clash->first), clash->second ? path(*clash->second) : "le poste source"));
}

}  // namespace tarvolt::der::economics
