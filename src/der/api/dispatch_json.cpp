/*
 * Turns a JSON study into a DispatchProblem, solves it and writes the result as JSON. Static
 * tables pair each key with a required flag and a setter; read_record and read_records apply them
 * to the demand, the device lists and the grid link. The scalar settings follow, and
 * solve_dispatch runs only once the problem is filled.
 */
#include "der/api/dispatch_json.hpp"

#include "der/api/json_values.hpp"
#include "der/economics/dispatch.hpp"
#include "der/economics/dispatch_records.hpp"

namespace tarvolt::der::api {
namespace {

using namespace economics;

// Makes the setter for a Reals member. The lambda captures the member pointer by value, so it
// stays usable in a static table after this call returns.
template <class R>
auto prices_field(Reals R::*member) {
    return [member](R& r, const Json& v, std::string_view what) { r.*member = reals_value(v, what); };
}

// The load uses reals_field, not the reals_value path that accepts prices and profiles as a number
// or a list.
const Field<Demand> DEMAND_FIELDS[] = {
    {"load", true, reals_field(&Demand::load)},
    {"curtail_max_frac", false, real_field(&Demand::curtail_max_frac)},
    {"curtail_cost", false, real_field(&Demand::curtail_cost)},
    {"shift_max_frac", false, real_field(&Demand::shift_max_frac)},
    {"shift_cost", false, real_field(&Demand::shift_cost)},
    {"voll", false, real_field(&Demand::voll)},
};

const Field<Genset> GENSET_FIELDS[] = {
    {"name", true, text_field(&Genset::name)},
    {"p_rated", true, real_field(&Genset::p_rated)},
    {"p_min_pu", false, real_field(&Genset::p_min_pu)},
    {"f0", false, real_field(&Genset::f0)},
    {"f1", false, real_field(&Genset::f1)},
    {"fuel_price", false, real_field(&Genset::fuel_price)},
    {"om_per_hour", false, real_field(&Genset::om_per_hour)},
    {"start_cost", false, real_field(&Genset::start_cost)},
    {"min_up", false, int_field(&Genset::min_up)},
    {"min_down", false, int_field(&Genset::min_down)},
    {"ramp_kw_per_h", false, optional_real_field(&Genset::ramp_kw_per_h)},
    {"co2_kg_per_l", false, real_field(&Genset::co2_kg_per_l)},
    {"initial_on", false, bool_field(&Genset::initial_on)},
};

const Field<Storage> STORAGE_FIELDS[] = {
    {"name", true, text_field(&Storage::name)},          {"e_kwh", true, real_field(&Storage::e_kwh)},
    {"p_ch_max", true, real_field(&Storage::p_ch_max)},  {"p_dis_max", true, real_field(&Storage::p_dis_max)},
    {"eta_ch", false, real_field(&Storage::eta_ch)},     {"eta_dis", false, real_field(&Storage::eta_dis)},
    {"soc_min", false, real_field(&Storage::soc_min)},   {"soc_max", false, real_field(&Storage::soc_max)},
    {"soc0", false, real_field(&Storage::soc0)},         {"cyclic", false, bool_field(&Storage::cyclic)},
    {"deg_cost", false, real_field(&Storage::deg_cost)},
};

const Field<Renewable> RENEWABLE_FIELDS[] = {
    {"name", true, text_field(&Renewable::name)},
    {"p_avail", true, prices_field(&Renewable::p_avail)},
    {"curtail_cost", false, real_field(&Renewable::curtail_cost)},
};

const Field<GridLink> GRID_FIELDS[] = {
    {"price_import", true, prices_field(&GridLink::price_import)},
    {"price_export", true, prices_field(&GridLink::price_export)},
    {"p_import_max", false, real_field(&GridLink::p_import_max)},
    {"p_export_max", false, real_field(&GridLink::p_export_max)},
    {"demand_charge", false, real_field(&GridLink::demand_charge)},
    {"co2_kg_per_kwh", false, real_field(&GridLink::co2_kg_per_kwh)},
};

// Writes the entries as an object in their own order, which ordered_json keeps. The value type
// picks the branch at compile time: a double becomes one number, any other type goes to
// reals_json. A repeated key would keep its first place and take the last value.
template <class T>
Json entries_json(const OrderedEntries<T>& entries) {
    Json out = Json::object();
    for (const auto& [key, value] : entries) {
        if constexpr (std::is_same_v<T, double>) {
            out[key] = real_json(value);
        } else {
            out[key] = reals_json(value);
        }
    }
    return out;
}

}  // namespace

// The JSON type alone decides: 0.2 is a constant for every step, while [0.2] stays a list of one
// value.
Reals reals_value(const Json& value, std::string_view what) {
    if (value.is_array()) return Reals(reals(value, what));
    return Reals(real(value, what));
}

Json dispatch_study(const Json& study) {
    // Reading order decides which mistake is reported when a study holds several: the demand comes
    // first, then the devices, the grid and the scalars.
    DispatchProblem pb{.demand = read_record<Demand>("Demand", at(study, "demand"), DEMAND_FIELDS)};
    pb.gensets = read_records<Genset>(study, "gensets", "Genset", GENSET_FIELDS);
    pb.storages = read_records<Storage>(study, "storages", "Storage", STORAGE_FIELDS);
    // The starting record needs some p_avail; its 0.0 and the empty name are placeholders that the
    // two required keys replace.
    pb.renewables = read_records<Renewable>(study, "renewables", "Renewable", RENEWABLE_FIELDS,
                                            Renewable{.name = "", .p_avail = 0.0});
    // The pointer test must come first, since the later ones dereference it. An empty array also
    // counts as no grid; a number is not empty and goes on to read_record.
    if (const Json* grid = find(study, "grid"); grid != nullptr && !grid->is_null() && !grid->empty()) {
        pb.grid =
            read_record<GridLink>("GridLink", *grid, GRID_FIELDS, GridLink{.price_import = 0.0, .price_export = 0.0});
    }
    // A study without these four keys runs with a step of 1.0, reserve fractions of 0.1 and 0.2,
    // and a carbon price of zero.
    pb.dt_h = real_or(study, "dt_h", 1.0, "dispatch");
    pb.reserve_load_frac = real_or(study, "reserve_load_frac", 0.1, "dispatch");
    pb.reserve_ren_frac = real_or(study, "reserve_ren_frac", 0.2, "dispatch");
    pb.carbon_price = real_or(study, "carbon_price", 0.0, "dispatch");
    const DispatchResult r = solve_dispatch(pb);
    // Keys appear in the answer in the order they are assigned here.
    Json out = Json::object();
    out["status"] = r.status;
    out["cost"] = real_json(r.cost);
    out["breakdown"] = entries_json(r.breakdown);
    out["kpi"] = entries_json(r.kpi);
    out["series"] = entries_json(r.series);
    return out;
}

}  // namespace tarvolt::der::api
