/*
 * Reads one feeder study out of a JSON map, runs the matching steady-state solver and writes its
 * record back as a JSON map. Each study function builds the feeder first, then reads and checks
 * its own options, and solves last, so a bad option fails before any solving starts. Nothing is
 * caught here: every failure leaves as an exception for the caller to turn into an answer. Output
 * maps keep insertion order, so the order of the assignments is the order the reader sees. No
 * state is kept between calls.
 */
#include "der/api/static_json.hpp"

#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "der/api/feeder_json.hpp"
#include "der/api/json_values.hpp"
#include "der/dynamics/setting_range.hpp"
#include "der/hosting_capacity.hpp"
#include "der/loadflow3ph.hpp"
#include "der/time_series.hpp"

namespace tarvolt::der::api {
namespace {

using dynamics::require_in;

// Positional triple of value, bus and phase; a reader of the answer relies on this order, as the
// entries carry no names.
Json extreme(const VoltageExtreme& e) { return Json::array({real_json(e.value), e.bus, e.phase}); }

// A load multiplier keeps its sign, as a negative load is generation; it only has to be finite.
double load_scale(const Json& study, double fallback, std::string_view name) {
    return require_in(real_or(study, "load_scale", fallback, name), dynamics::ANY, fmt::format("{}.load_scale", name));
}

// One value per step, each finite, named by its place ("qsts.load_profile[4]").
std::vector<double> finite_series(const Json& value, const std::string& what) {
    std::vector<double> xs = reals(value, what);
    // Called only for its failure, so the checked value is dropped. The index in the message
    // counts from zero: a bad fifth value is named "[4]".
    for (std::size_t t = 0; t < xs.size(); ++t) (void)require_in(xs[t], dynamics::ANY, fmt::format("{}[{}]", what, t));
    return xs;
}

}  // namespace

// Names and numeric rows are matched by position: entry i of bus_names belongs to row i of v_pu, V
// and vuf_pct, and branch_names pairs the same way with the branch arrays. The convergence flag is
// copied as it stands, so a reader must look at "converged" before using the voltages.
Json lf_result(const LoadFlowResult& r) {
    Json out = Json::object();
    out["converged"] = r.converged;
    out["iterations"] = r.iterations;
    Json buses = Json::object();
    for (std::size_t i = 0; i < r.bus_names.size(); ++i) {
        const auto row = static_cast<Eigen::Index>(i);
        Json bus = Json::object();
        Json v = Json::array();
        Json angle = Json::array();
        for (int p = 0; p < 3; ++p) {
            v.push_back(real_json(r.v_pu(row, p)));
            // std::arg gives radians between -pi and pi, so the angle lies between -180 and 180
            // degrees: a phasor of -0.5 - 0.866j is written as about -120, not 240.
            angle.push_back(real_json(std::arg(r.V(row, p)) * 180.0 / std::numbers::pi));
        }
        bus["v_pu"] = std::move(v);
        bus["angle_deg"] = std::move(angle);
        bus["vuf_pct"] = real_json(r.vuf_pct(row));
        buses[r.bus_names[i]] = std::move(bus);
    }
    out["buses"] = std::move(buses);
    Json branches = Json::object();
    for (std::size_t i = 0; i < r.branch_names.size(); ++i) {
        const auto row = static_cast<Eigen::Index>(i);
        Json branch = Json::object();
        Json current = Json::array();
        Json s_from = Json::array();
        for (int p = 0; p < 3; ++p) {
            // Only the magnitude of the current is written; its angle is lost here, while the
            // power below keeps both its parts.
            current.push_back(real_json(std::abs(r.I_branch(row, p))));
            s_from.push_back(complex_json(r.S_from(row, p)));
        }
        branch["I_A"] = std::move(current);
        branch["S_from_kva"] = std::move(s_from);
        branch["loss_kva"] = complex_json(r.loss_branch(row));
        branch["loading_pct"] = real_json(r.loading_pct(row));
        // A repeated branch name keeps its first place and takes the later values.
        branches[r.branch_names[i]] = std::move(branch);
    }
    out["branches"] = std::move(branches);
    out["S_source_kva"] = complex_json(r.S_source);
    out["losses_kva"] = complex_json(r.losses());
    out["S_load_kva"] = complex_json(r.S_load);
    // Stays an empty map, not null, when the feeder has no DER result.
    Json ders = Json::object();
    for (const auto& [name, s] : r.S_der) ders[name] = complex_json(s);
    out["S_der_kva"] = std::move(ders);
    out["v_min"] = extreme(r.v_min());
    out["v_max"] = extreme(r.v_max());
    return out;
}

Json loadflow3ph_study(const Json& study) {
    const Feeder fd = feeder_from_dict(at(study, "feeder"));
    const double scale = load_scale(study, 1.0, "loadflow3ph");
    return lf_result(solve(fd, SolveOptions{.load_scale = scale}));
}

Json qsts_study(const Json& study) {
    const Feeder fd = feeder_from_dict(at(study, "feeder"));
    // The length of this profile sets the number of steps that the DER profiles are measured
    // against.
    const std::vector<double> profile = finite_series(at(study, "load_profile"), "qsts.load_profile");
    DerProfiles der_profiles;
    if (const Json* given = find(study, "der_profiles")) {
        for (const auto& [name, values] : as_map(*given, "qsts.der_profiles").items()) {
            der_profiles.emplace_back(name, finite_series(values, fmt::format("qsts.der_profiles.{}", name)));
        }
    }
    // A profile that ends before the load profile would be read past its end at the first missing step.
    for (const auto& [name, values] : der_profiles) {
        // A profile whose name matches no DER of the feeder is not checked for length, and one
        // longer than the load profile passes.
        bool used = false;
        for (const DER& d : fd.ders) used = used || d.name == name;
        if (used && values.size() < profile.size()) {
            // The size of the short profile is also the first index it lacks: 20 values for 24
            // steps are reported as index 20.
            throw core::IndexError(fmt::format("index {} is out of bounds : profil de {} ({} valeurs pour {} pas)",
                                               values.size(), name, values.size(), profile.size()));
        }
    }
    const double dt_h = require_in(real_or(study, "dt_h", 1.0, "qsts"), dynamics::POSITIVE, "qsts.dt_h");
    const TimeSeriesResult ts = time_series(fd, profile, der_profiles, TimeSeriesOptions{.dt_h = dt_h});
    Json out = Json::object();
    out["v_min"] = reals_json(ts.v_min);
    out["v_max"] = reals_json(ts.v_max);
    out["p_loss"] = reals_json(ts.p_loss);
    out["q_loss"] = reals_json(ts.q_loss);
    out["p_source"] = reals_json(ts.p_source);
    out["q_source"] = reals_json(ts.q_source);
    out["vuf_max"] = reals_json(ts.vuf_max);
    out["loading_max"] = reals_json(ts.loading_max);
    // The key is present either way, null when no bus voltages were recorded, whereas "bus_names"
    // below is left out altogether when absent.
    if (ts.v_bus_pu) {
        Json rows = Json::array();
        for (const auto& row : *ts.v_bus_pu) rows.push_back(reals_json(row));
        out["v_bus_pu"] = std::move(rows);
    } else {
        out["v_bus_pu"] = nullptr;
    }
    // Keys are built from the DER name: "pv1" gives "p_pv1", "q_pv1" and "curt_pv1".
    for (const DerSeries& d : ts.ders) {
        out["p_" + d.name] = reals_json(d.p);
        out["q_" + d.name] = reals_json(d.q);
        out["curt_" + d.name] = reals_json(d.curt);
    }
    if (ts.bus_names) out["bus_names"] = *ts.bus_names;
    out["energy_loss_kwh"] = real_json(ts.energy_loss_kwh);
    out["energy_source_kwh"] = real_json(ts.energy_source_kwh);
    out["hours_overvoltage"] = real_json(ts.hours_overvoltage);
    out["hours_undervoltage"] = real_json(ts.hours_undervoltage);
    // A second pass over the same DERs, so that their energies follow the feeder totals in the
    // answer instead of sitting beside the series.
    for (const DerSeries& d : ts.ders) {
        out["energy_" + d.name + "_kwh"] = real_json(d.energy_kwh);
        out["energy_curt_" + d.name + "_kwh"] = real_json(d.energy_curt_kwh);
    }
    return out;
}

Json hosting_capacity_study(const Json& study) {
    const Feeder fd = feeder_from_dict(at(study, "feeder"));
    const std::string bus = text_at(study, "bus", "hosting_capacity");
    // Tested before the limits are read, so an unknown bus is reported first and the search below
    // starts from a bus that exists.
    if (!fd.buses.contains(bus)) throw core::KeyError(fmt::format("hosting_capacity.bus : noeud {} inconnu", bus));
    // A limit at +inf is no limit; below zero, or a voltage at zero, no size could pass it.
    const HostingOptions options{
        .v_max = require_in(real_or(study, "v_max", 1.05, "hosting_capacity"),
                            dynamics::UNBOUNDED_POSITIVE, "hosting_capacity.v_max"),
        .loading_max = require_in(real_or(study, "loading_max", 100.0, "hosting_capacity"), dynamics::LIMIT,
                                  "hosting_capacity.loading_max"),
        .load_scale = load_scale(study, 0.3, "hosting_capacity")};
    Json out = Json::object();
    out["p_max_kw"] = real_json(hosting_capacity(fd, bus, options));
    return out;
}

}  // namespace tarvolt::der::api
