/*
 * Turns a sizing study in JSON into a SizingProblem, has it solved by economics::solve_sizing and
 * writes the result back as JSON. Two tables drive the reading: each row ties a key to a required
 * flag and to the setter that stores its value, with COST_FIELDS serving the nested "costs" record
 * of PROBLEM_FIELDS. The small readers ahead of the tables handle values that come in more than
 * one shape, such as one day or several, or one price or a list. After solving, value_json and
 * table_json convert the values that need more than a plain number or list. The functions here
 * keep no state between calls; the tables are constant.
 */
#include "der/api/sizing_json.hpp"

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/value.hpp"
#include "der/api/json_values.hpp"
#include "der/economics/sizing.hpp"

namespace tarvolt::der::api {
namespace {

using economics::Costs;
using economics::SizingProblem;

// One list of hourly values is one day; a list of lists is one row per typical day.
Eigen::ArrayXXd days(const Json& v, std::string_view what) {
    const Json& list = as_list(v, what);
    // The first element alone decides the shape: [1, 2] is one day of two values, [[1, 2], [3, 4]]
    // two days of two. An empty list has no first element to look at and goes to one_day as an
    // empty day.
    if (!list.empty() && list.front().is_array()) {
        std::vector<std::vector<double>> rows;
        for (const Json& row : list) rows.push_back(reals(row, what));
        return economics::day_matrix(rows, what);
    }
    return economics::one_day(reals(list, what));
}

// A bare number becomes a list of one, so 0.2 and [0.2] store the same vector. Spreading a single
// value over several hours or days is not done here.
std::vector<double> one_or_many(const Json& v, std::string_view what) {
    if (v.is_array()) return reals(v, what);
    return {real(v, what)};
}

const Field<Costs> COST_FIELDS[] = {
    {"pv_capex", false, real_field(&Costs::pv_capex)},
    {"pv_life", false, real_field(&Costs::pv_life)},
    {"pv_om", false, real_field(&Costs::pv_om)},
    {"wt_capex", false, real_field(&Costs::wt_capex)},
    {"wt_life", false, real_field(&Costs::wt_life)},
    {"wt_om", false, real_field(&Costs::wt_om)},
    {"bat_e_capex", false, real_field(&Costs::bat_e_capex)},
    {"bat_p_capex", false, real_field(&Costs::bat_p_capex)},
    {"bat_life", false, real_field(&Costs::bat_life)},
    {"conv_life", false, real_field(&Costs::conv_life)},
    {"bat_om", false, real_field(&Costs::bat_om)},
    {"dg_capex", false, real_field(&Costs::dg_capex)},
    {"dg_life_years", false, real_field(&Costs::dg_life_years)},
    {"dg_om_hour", false, real_field(&Costs::dg_om_hour)},
    {"fuel_price", false, real_field(&Costs::fuel_price)},
    {"grid_connection", false, real_field(&Costs::grid_connection)},
    {"grid_import", false, [](Costs& c, const Json& v, std::string_view w) { c.grid_import = one_or_many(v, w); }},
    {"grid_export", false, [](Costs& c, const Json& v, std::string_view w) { c.grid_export = one_or_many(v, w); }},
    {"voll", false, real_field(&Costs::voll)},
    {"discount", false, real_field(&Costs::discount)},
    {"years", false, int_field(&Costs::years)},
    {"escalation", false, real_field(&Costs::escalation)},
};

// An explicit null clears the profile, which differs from a list of zeros: the zeros are kept as a
// profile that is present.
void set_profile(std::optional<Eigen::ArrayXXd>& target, const Json& v, std::string_view what) {
    if (v.is_null()) {
        target = std::nullopt;
    } else {
        target = days(v, what);
    }
}

// A stress day that tests false (null, false, 0, an empty list) is none; otherwise its three parameters.
void set_stress_day(SizingProblem& p, const Json& v, std::string_view what) {
    // Each type test must precede its get: get<bool>() throws on a value that is no boolean, and
    // get<double>() on a string or a list. The value true is not "none" and goes on to reals().
    if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0) ||
        (v.is_array() && v.empty())) {
        p.stress_day = std::nullopt;
        return;
    }
    const std::vector<double> s = reals(v, what);
    // The count is checked before the indexing below, which has no bounds check; [1, 2] is refused
    // with a count of 2.
    if (s.size() != 3) throw core::ValueError(fmt::format("{} : 3 valeurs attendues ({} données)", what, s.size()));
    p.stress_day = std::array<double, 3>{s[0], s[1], s[2]};
}

// Sizes are set one by one on the existing p.fixed, each under its JSON key. This function does
// not compare the names with a list of its own.
void set_fixed(SizingProblem& p, const Json& v, std::string_view what) {
    for (const auto& [name, size] : as_map(v, what).items()) p.fixed.set(name, real(size, what));
}

// Setters taking w pass it down so that a refused value can be named in the error. "study" is an
// accepted key whose value is dropped. "costs" replaces the whole Costs record instead of merging
// into the one already in the problem.
const Field<SizingProblem> PROBLEM_FIELDS[] = {
    {"study", false, [](SizingProblem&, const Json&, std::string_view) {}},
    {"load", true, [](SizingProblem& p, const Json& v, std::string_view w) { p.load = days(v, w); }},
    {"weights", true, [](SizingProblem& p, const Json& v, std::string_view w) { p.weights = one_or_many(v, w); }},
    {"pv_pu", false, [](SizingProblem& p, const Json& v, std::string_view w) { set_profile(p.pv_pu, v, w); }},
    {"wt_pu", false, [](SizingProblem& p, const Json& v, std::string_view w) { set_profile(p.wt_pu, v, w); }},
    {"costs", false,
     [](SizingProblem& p, const Json& v, std::string_view) { p.costs = read_record<Costs>("Costs", v, COST_FIELDS); }},
    {"wt_unit_kw", false, real_field(&SizingProblem::wt_unit_kw)},
    {"dg_unit_kw", false, real_field(&SizingProblem::dg_unit_kw)},
    {"dg_p_min_pu", false, real_field(&SizingProblem::dg_p_min_pu)},
    {"dg_f0", false, real_field(&SizingProblem::dg_f0)},
    {"dg_f1", false, real_field(&SizingProblem::dg_f1)},
    {"pv_max", false, real_field(&SizingProblem::pv_max)},
    {"wt_max_units", false, int_field(&SizingProblem::wt_max_units)},
    {"bat_e_max", false, real_field(&SizingProblem::bat_e_max)},
    {"bat_p_max", false, real_field(&SizingProblem::bat_p_max)},
    {"dg_max_units", false, int_field(&SizingProblem::dg_max_units)},
    {"eta_ch", false, real_field(&SizingProblem::eta_ch)},
    {"eta_dis", false, real_field(&SizingProblem::eta_dis)},
    {"soc_min", false, real_field(&SizingProblem::soc_min)},
    {"soc_max", false, real_field(&SizingProblem::soc_max)},
    {"bat_deg", false, real_field(&SizingProblem::bat_deg)},
    {"grid", false, text_field(&SizingProblem::grid)},
    {"grid_p_max", false, real_field(&SizingProblem::grid_p_max)},
    {"min_renewable", false, real_field(&SizingProblem::min_renewable)},
    {"max_unserved", false, real_field(&SizingProblem::max_unserved)},
    {"reserve_frac", false, real_field(&SizingProblem::reserve_frac)},
    {"fixed", false, set_fixed},
    {"grid_export_max", false, real_field(&SizingProblem::grid_export_max)},
    {"stress_day", false, set_stress_day},
    {"firm_margin", false, optional_real_field(&SizingProblem::firm_margin)},
};

// The integer test comes ahead of the real one so that an integer stays an integer in JSON. A
// value that is neither integer, boolean, text nor real becomes null and raises no error.
Json value_json(const core::Value& v) {
    if (v.isInteger()) return v.asInteger();
    if (v.isBool()) return v.asBool();
    if (v.isText()) return v.asText();
    if (const auto x = v.real()) return real_json(*x);
    return nullptr;
}

// Writes one inner list per matrix row, the same row-by-row layout that days() reads: a 2 by 24
// array gives two lists of 24 numbers. An array without rows gives an empty list.
Json table_json(const Eigen::ArrayXXd& a) {
    Json rows = Json::array();
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
        Json row = Json::array();
        for (Eigen::Index j = 0; j < a.cols(); ++j) row.push_back(real_json(a(i, j)));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

Json sizing_study(const Json& study) {
    // "load" and "weights" missing are missing keys, as for every other study.
    (void)at(study, "load");
    (void)at(study, "weights");
    // The whole record is read before the solver starts, so an exception from a setter ends the
    // study with nothing solved.
    const SizingProblem pb = read_record<SizingProblem>("SizingProblem", study, PROBLEM_FIELDS);
    const economics::SizingResult r = economics::solve_sizing(pb);
    // The JSON type is ordered: keys appear in the output in the order they are assigned below, so
    // moving a block changes the layout of the result.
    Json out = Json::object();
    Json sizes = Json::object();
    for (const auto& [key, value] : r.sizes) sizes[key] = value_json(value);
    out["sizes"] = std::move(sizes);
    out["annual_cost"] = real_json(r.annual_cost);
    out["npc"] = real_json(r.npc);
    out["lcoe"] = real_json(r.lcoe);
    Json breakdown = Json::object();
    for (const auto& [key, value] : r.breakdown) breakdown[key] = real_json(value);
    out["breakdown"] = std::move(breakdown);
    Json kpi = Json::object();
    for (const auto& [key, value] : r.kpi) kpi[key] = real_json(value);
    out["kpi"] = std::move(kpi);
    Json series = Json::object();
    for (const auto& [key, value] : r.series) {
        // A series holds either a matrix, written as nested lists, or a flat vector, written as
        // one list. An alternative added to the variant would need its own branch, since std::get
        // throws on anything but the vector. The local name days hides the reader function of that
        // name here.
        if (const auto* days = std::get_if<Eigen::ArrayXXd>(&value)) {
            series[key] = table_json(*days);
        } else {
            series[key] = reals_json(std::get<std::vector<double>>(value));
        }
    }
    out["series"] = std::move(series);
    out["summary"] = r.summary();
    return out;
}

}  // namespace tarvolt::der::api
