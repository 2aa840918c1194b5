/*
 * Runs an optimal power flow study from its JSON map and returns the results as JSON. The field
 * tables drive read_records, which fills the gensets, storages and renewables, while the feeder,
 * profiles, prices and limits are read one by one into the same problem. Everything is read before
 * solve_opf is called, so an entry of the wrong kind throws before any solving. The results are
 * then copied out, with real numbers that are not finite written as null.
 */
#include "der/api/opf_json.hpp"

#include "core/value.hpp"
#include "der/api/dispatch_json.hpp"
#include "der/api/feeder_json.hpp"
#include "der/api/json_values.hpp"
#include "der/economics/opf.hpp"
#include "der/economics/opf_records.hpp"

namespace tarvolt::der::api {
namespace {

using namespace economics;

// The second column marks the required fields. An optional field left out is not touched by
// read_record, so it keeps the value a default-constructed OPFGenset gives it.
const Field<OPFGenset> GENSET_FIELDS[] = {
    {"bus", true, text_field(&OPFGenset::bus)},
    {"p_rated", true, real_field(&OPFGenset::p_rated)},
    {"p_min_pu", false, real_field(&OPFGenset::p_min_pu)},
    {"q_max_pu", false, real_field(&OPFGenset::q_max_pu)},
    {"f0", false, real_field(&OPFGenset::f0)},
    {"f1", false, real_field(&OPFGenset::f1)},
    {"fuel_price", false, real_field(&OPFGenset::fuel_price)},
    {"om_per_hour", false, real_field(&OPFGenset::om_per_hour)},
    {"start_cost", false, real_field(&OPFGenset::start_cost)},
    {"name", false, text_field(&OPFGenset::name)},
};

// s_kva may be null, which leaves the optional empty; the other entries of this table refuse null
// with a TypeError.
const Field<OPFStorage> STORAGE_FIELDS[] = {
    {"bus", true, text_field(&OPFStorage::bus)},
    {"e_kwh", true, real_field(&OPFStorage::e_kwh)},
    {"p_max", true, real_field(&OPFStorage::p_max)},
    {"s_kva", false, optional_real_field(&OPFStorage::s_kva)},
    {"eta", false, real_field(&OPFStorage::eta)},
    {"soc_min", false, real_field(&OPFStorage::soc_min)},
    {"soc_max", false, real_field(&OPFStorage::soc_max)},
    {"soc0", false, real_field(&OPFStorage::soc0)},
    {"deg_cost", false, real_field(&OPFStorage::deg_cost)},
    {"name", false, text_field(&OPFStorage::name)},
};

// p_avail is a list of numbers whose length is not compared with the load profile here.
const Field<OPFRenewable> RENEWABLE_FIELDS[] = {
    {"bus", true, text_field(&OPFRenewable::bus)},
    {"p_avail", true, reals_field(&OPFRenewable::p_avail)},
    {"s_kva", true, real_field(&OPFRenewable::s_kva)},
    {"reactive", false, bool_field(&OPFRenewable::reactive)},
    {"curtail_cost", false, real_field(&OPFRenewable::curtail_cost)},
    {"name", false, text_field(&OPFRenewable::name)},
};

Json kpi_json(const core::OrderedMap& kpi) {
    Json out = Json::object();
    for (const auto& [key, value] : kpi) {
        // Integers and booleans are tested ahead of real() so that their JSON kind is settled
        // first, whatever real() accepts: a count of 3 is written 3, not 3.0.
        if (value.isInteger()) {
            out[key] = value.asInteger();
        } else if (value.isBool()) {
            out[key] = value.asBool();
        } else if (const auto x = value.real()) {
            out[key] = real_json(*x);
        } else if (value.isText()) {
            out[key] = value.asText();
        } else {
            // A value of another kind keeps its key, with null, so the key set of the KPIs stays
            // complete.
            out[key] = nullptr;
        }
    }
    return out;
}

}  // namespace

Json opf_study(const Json& study) {
    // The empty profile and the zero price only fill the initialiser; the next two statements
    // replace them, and both keys are required.
    OPFProblem pb{.feeder = feeder_from_dict(at(study, "feeder")), .load_profile = {}, .price_import = 0.0};
    pb.load_profile = reals(at(study, "load_profile"), "opf.load_profile");
    pb.price_import = reals_value(at(study, "price_import"), "opf.price_import");
    // Without the key, pb.price_export keeps the default of OPFProblem.
    if (const Json* v = find(study, "price_export")) pb.price_export = reals_value(*v, "opf.price_export");
    pb.p_export_max = real_or(study, "p_export_max", 0.0, "opf");
    pb.v_min = real_or(study, "v_min", 0.95, "opf");
    pb.v_max = real_or(study, "v_max", 1.05, "opf");
    pb.v_source = real_or(study, "v_source", 1.0, "opf");
    pb.dt_h = real_or(study, "dt_h", 1.0, "opf");
    pb.gensets = read_records<OPFGenset>(study, "gensets", "OPFGenset", GENSET_FIELDS);
    pb.storages = read_records<OPFStorage>(study, "storages", "OPFStorage", STORAGE_FIELDS);
    pb.renewables = read_records<OPFRenewable>(study, "renewables", "OPFRenewable", RENEWABLE_FIELDS);
    // Absent and null both leave the limits as OPFProblem sets them, whereas an empty object
    // stores an empty map.
    if (const Json* limits = find(study, "s_line_max"); limits != nullptr && !limits->is_null()) {
        std::map<std::string, double, std::less<>> m;
        for (const auto& [name, value] : as_map(*limits, "opf.s_line_max").items()) {
            m[name] = real(value, "opf.s_line_max");
        }
        pb.s_line_max = std::move(m);
    }
    const OPFResult r = solve_opf(pb);
    // The output is built the same way whatever r.status says.
    Json out = Json::object();
    out["status"] = r.status;
    out["cost"] = real_json(r.cost);
    out["kpi"] = kpi_json(r.kpi);
    Json series = Json::object();
    for (const auto& [key, value] : r.series) series[key] = reals_json(value);
    out["series"] = std::move(series);
    out["loss_ac_kw"] = reals_json(r.loss_ac_kw);
    out["v_min_ac"] = reals_json(r.v_min_ac);
    out["v_max_ac"] = reals_json(r.v_max_ac);
    return out;
}

}  // namespace tarvolt::der::api
