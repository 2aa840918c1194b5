#include "der/api/emt_json.hpp"

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "der/api/json_ranges.hpp"
#include "der/api/json_values.hpp"
#include "der/dynamics/emt.hpp"
#include "der/dynamics/setting_range.hpp"

namespace tarvolt::der::api {
namespace {

using dynamics::EMTInverter;

const Field<EMTInverter> INVERTER_FIELDS[] = {
    {"s_kva", false, real_field(&EMTInverter::s_kva)},
    {"v_ll", false, real_field(&EMTInverter::v_ll)},
    {"f", false, real_field(&EMTInverter::f)},
    {"lf_pu", false, real_field(&EMTInverter::lf_pu)},
    {"rf_pu", false, real_field(&EMTInverter::rf_pu)},
    {"scr", false, real_field(&EMTInverter::scr)},
    {"xr_grid", false, real_field(&EMTInverter::xr_grid)},
    {"ts", false, real_field(&EMTInverter::ts)},
    {"substeps", false, int_field(&EMTInverter::substeps)},
    {"bw_current_hz", false, real_field(&EMTInverter::bw_current_hz)},
    {"pll_wn_hz", false, real_field(&EMTInverter::pll_wn_hz)},
    {"pll_zeta", false, real_field(&EMTInverter::pll_zeta)},
    {"pll_maf", false, bool_field(&EMTInverter::pll_maf)},
    {"imax_pu", false, real_field(&EMTInverter::imax_pu)},
    {"lvrt", false, bool_field(&EMTInverter::lvrt)},
    {"v_lvrt", false, real_field(&EMTInverter::v_lvrt)},
    {"k_lvrt", false, real_field(&EMTInverter::k_lvrt)},
    {"dc_link", false, bool_field(&EMTInverter::dc_link)},
    {"v_dc_ref", false, real_field(&EMTInverter::v_dc_ref)},
    {"c_dc", false, real_field(&EMTInverter::c_dc)},
    {"dc_bw_hz", false, real_field(&EMTInverter::dc_bw_hz)},
    {"v_dc_fixed", false, real_field(&EMTInverter::v_dc_fixed)},
    {"t_init", false, real_field(&EMTInverter::t_init)},
};

// Where each number of the study means something (setting_range.hpp). Kept as the model reads them: an
// imax_pu of +inf (no limit), an scr of +inf (a grid without impedance), a ride-through gain of 0 (no boost), a
// t_init of 0 (no settling run), a set-point, a phase jump or an entry time of either sign (before 0 the entry
// holds from the start). A negative ride-through gain would draw reactive current from a sagging grid.
constexpr KeyRange INVERTER_RANGES[] = {
    {"s_kva", dynamics::POSITIVE},         {"v_ll", dynamics::POSITIVE},          {"f", dynamics::POSITIVE},
    {"lf_pu", dynamics::POSITIVE},         {"rf_pu", dynamics::NON_NEGATIVE},     {"scr", dynamics::UNBOUNDED_POSITIVE},
    {"xr_grid", dynamics::NON_NEGATIVE},   {"ts", dynamics::POSITIVE},            {"substeps", dynamics::POSITIVE},
    {"bw_current_hz", dynamics::POSITIVE}, {"pll_wn_hz", dynamics::POSITIVE},     {"pll_zeta", dynamics::NON_NEGATIVE},
    {"imax_pu", dynamics::LIMIT},          {"v_lvrt", dynamics::NON_NEGATIVE},    {"k_lvrt", dynamics::NON_NEGATIVE},
    {"t_init", dynamics::NON_NEGATIVE},
};
// The DC bus's settings are read only where the bus is simulated, the fixed DC voltage only where it is not;
// unread, a setting is only required finite.
constexpr KeyRange DC_LINK_RANGES[] = {
    {"v_dc_ref", dynamics::POSITIVE}, {"c_dc", dynamics::POSITIVE}, {"dc_bw_hz", dynamics::POSITIVE}};
constexpr KeyRange FIXED_DC_RANGES[] = {{"v_dc_fixed", dynamics::POSITIVE}};
constexpr KeyRange STUDY_RANGES[] = {{"t_end", dynamics::NON_NEGATIVE}};
// The value of each scalar schedule: a grid frequency is positive, PV power (read with the DC bus only) is
// delivered, never drawn.
constexpr KeyRange SCHEDULE_RANGES[] = {{"p_ref", dynamics::ANY}, {"q_ref", dynamics::ANY},
                                        {"grid_f", dynamics::POSITIVE}, {"grid_phase", dynamics::ANY}};

// The one test of the study's numbers, before the inverter is built: "emt.inverter.ts : …",
// "emt.grid_f[1][1] : …". An entry that is not a pair [time, value] is left to the schedule's reader.
void check_domains(const Json& study) {
    const Json* inverter = find(study, "inverter");
    // dc_link as the reader takes it; a value of another kind is left to the reader.
    const bool dc_link = inverter != nullptr && inverter->is_object() &&
                         read_as(*inverter, "dc_link", 0.0).value_or(0.0) != 0.0;
    const auto read = [dc_link](dynamics::Range range, bool with_dc_link) {
        return dc_link == with_dc_link ? range : dynamics::ANY;
    };
    if (inverter != nullptr) {
        check_keys(*inverter, INVERTER_RANGES, "emt.inverter");
        for (const KeyRange& r : DC_LINK_RANGES) check_key(*inverter, r.key, read(r.range, true), "emt.inverter");
        for (const KeyRange& r : FIXED_DC_RANGES) check_key(*inverter, r.key, read(r.range, false), "emt.inverter");
    }
    check_keys(study, STUDY_RANGES, "emt");
    const auto entries = [&study](std::string_view key, const auto& check_value) {
        const Json* schedule = find(study, key);
        if (schedule == nullptr || !schedule->is_array()) return;
        for (std::size_t k = 0; k < schedule->size(); ++k) {
            const Json& entry = (*schedule)[k];
            if (!entry.is_array() || entry.size() != 2) continue;
            const std::string path = item(field_name("emt", key), k);
            check_number(entry[0], dynamics::ANY, path + "[0]");
            check_value(entry[1], path + "[1]");
        }
    };
    for (const KeyRange& r : SCHEDULE_RANGES) {
        entries(r.key, [&r](const Json& value, const std::string& path) { check_number(value, r.range, path); });
    }
    const dynamics::Range pv = read(dynamics::NON_NEGATIVE, true);
    entries("p_pv", [pv](const Json& value, const std::string& path) { check_number(value, pv, path); });
    // A phase amplitude of 0 removes the phase's source; a negative one would reverse it.
    entries("grid_v", [](const Json& value, const std::string& path) {
        if (!value.is_array()) return;
        for (std::size_t j = 0; j < value.size(); ++j) check_number(value[j], dynamics::NON_NEGATIVE, item(path, j));
    });
}

// One schedule entry as read; a malformed one is kept with its failure, raised only when a scan reaches it.
template <class V>
struct Entry {
    double t = 0.0;
    V value{};
    std::shared_ptr<const std::exception> failure{};
};

template <class V>
class Schedule {
public:
    Schedule(std::vector<Entry<V>> entries, V fallback) : entries_(std::move(entries)), fallback_(fallback) {}

    V operator()(double t) const {
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            if (it->failure) {
                if (const auto* e = dynamic_cast<const core::TypeError*>(it->failure.get())) throw *e;
                throw core::ValueError(it->failure->what());
            }
            if (it->t <= t) return it->value;
        }
        return fallback_;
    }

private:
    std::vector<Entry<V>> entries_;
    V fallback_;
};

double number_value(const Json& v, std::string_view what) { return real(v, what); }

std::array<double, 3> amplitudes(const Json& v, std::string_view what) {
    if (!v.is_array()) throw core::TypeError(fmt::format("{} : trois amplitudes attendues, pas {}", what, quoted(v)));
    const std::vector<double> k = reals(v, what);
    if (k.size() != 3) {
        throw core::ValueError(fmt::format("{} : 3 amplitudes attendues ({} trouvées)", what, k.size()));
    }
    return {k[0], k[1], k[2]};
}

// Reads the entries; `strict` raises a malformed entry at once instead of keeping it for the scan.
template <class V, class Read>
std::vector<Entry<V>> entries_of(const Json& schedule, std::string_view what, Read read, bool strict) {
    std::vector<Entry<V>> out;
    for (const Json& item : as_list(schedule, what)) {
        Entry<V> e;
        try {
            if (!item.is_array()) {
                throw core::TypeError(
                    fmt::format("{} : une paire [temps, valeur] est attendue, pas {}", what, quoted(item)));
            }
            if (item.size() != 2) {
                throw core::ValueError(
                    fmt::format("{} : 2 valeurs attendues par entrée ({} trouvées)", what, item.size()));
            }
            e.t = real(item[0], what);
            e.value = read(item[1], what);
        } catch (const core::ValueError& failure) {
            if (strict) throw;
            if (dynamic_cast<const core::TypeError*>(&failure) != nullptr) {
                e.failure = std::make_shared<core::TypeError>(failure.what());
            } else {
                e.failure = std::make_shared<core::ValueError>(failure.what());
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::function<double(double)> scalar_schedule(const Json& study, std::string_view key, const Json& fallback_schedule,
                                              double fallback) {
    const Json* given = find(study, key);
    const Json& schedule = given == nullptr ? fallback_schedule : *given;
    return Schedule<double>(entries_of<double>(schedule, key, number_value, false), fallback);
}

// The integer part of "decimate", a text holding an integer counting as that integer; at least 1. A factor
// past every length keeps sample 0 only.
std::size_t decimation(const Json& v) {
    double k = 0.0;
    if (v.is_string()) {
        const auto n = core::parseInteger(v.get_ref<const std::string&>());
        if (!n) throw core::ValueError(fmt::format("decimate : entier illisible {}", quoted(v)));
        k = static_cast<double>(*n);
    } else if (v.is_number() || v.is_boolean()) {
        k = std::trunc(real(v, "decimate"));
        if (std::isnan(k)) throw core::ValueError("decimate : NaN n'est pas un entier");
    } else {
        throw core::TypeError(fmt::format("decimate : un nombre est attendu, pas {}", quoted(v)));
    }
    if (!(k >= 1.0)) return 1;
    if (k >= 1e15) return static_cast<std::size_t>(1e15);
    return static_cast<std::size_t>(k);
}

}  // namespace

Json emt_study(const Json& study) {
    check_domains(study);
    const Json* given = find(study, "inverter");
    const EMTInverter inv = dynamics::emt_inverter(
        read_record<EMTInverter>("EMTInverter", given == nullptr ? Json::object() : *given, INVERTER_FIELDS));
    dynamics::EMTProfiles profiles;
    profiles.p_ref = scalar_schedule(study, "p_ref", Json::array({Json::array({0, 0.5 * inv.s_kva * 1000.0})}), 0.0);
    profiles.q_ref = scalar_schedule(study, "q_ref", Json::array({Json::array({0, 0.0})}), 0.0);
    profiles.grid_f = scalar_schedule(study, "grid_f", Json::array({Json::array({0, inv.f})}), inv.f);
    profiles.grid_phase = scalar_schedule(study, "grid_phase", Json::array({Json::array({0, 0.0})}), 0.0);
    if (find(study, "p_pv") != nullptr) profiles.p_pv = scalar_schedule(study, "p_pv", Json::array(), 0.0);
    const Json* grid_v = find(study, "grid_v");
    const Json nominal = Json::array({Json::array({0, Json::array({1, 1, 1})})});
    profiles.grid_v = Schedule<std::array<double, 3>>(
        entries_of<std::array<double, 3>>(grid_v == nullptr ? nominal : *grid_v, "grid_v", amplitudes, true),
        {1.0, 1.0, 1.0});
    const double t_end = real_or(study, "t_end", 0.5, "emt");
    const Json* dec = find(study, "decimate");
    const std::size_t k = dec == nullptr ? 10 : decimation(*dec);

    const dynamics::EMTResult r = inv.run(t_end, profiles);
    Json out = Json::object();
    for (std::size_t s = 0; s < dynamics::EMT_SERIES.size(); ++s) {
        const std::vector<double>& x = r.series(s);
        Json thinned = Json::array();
        for (std::size_t i = 0; i < x.size(); i += k) {
            thinned.push_back(real_json(x[i]));
            if (x.size() - i <= k) break;
        }
        out[std::string(dynamics::EMT_SERIES[s])] = std::move(thinned);
    }
    return out;
}

}  // namespace tarvolt::der::api
