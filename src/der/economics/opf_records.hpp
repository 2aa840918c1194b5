#pragma once
// The records of a multi-period optimal power flow of a radial feeder: its devices, the problem and the result.
// They carry values only; every rule on their contents is applied by solve_opf before a model is built.
// Units: kW, kvar, kVA, kWh, F, hours; voltages in pu of the source bus's nominal phase-to-phase voltage.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ordered_map.hpp"
#include "der/economics/dispatch_records.hpp"
#include "der/economics/reals.hpp"
#include "der/feeder.hpp"

namespace tarvolt::der::economics {

struct OPFGenset {
    std::string bus;
    double p_rated = 0.0;  // kW
    double p_min_pu = 0.3;
    double q_max_pu = 0.6;  // |Q| limit while committed, fraction of p_rated
    double f0 = 0.08145;    // L/h per kW of rating while committed
    double f1 = 0.246;      // L/kWh
    double fuel_price = 800.0;
    double om_per_hour = 500.0;
    double start_cost = 1000.0;
    std::string name{};
};

struct OPFStorage {
    std::string bus;
    double e_kwh = 0.0;
    double p_max = 0.0;                   // kW, charge and discharge
    std::optional<double> s_kva = std::nullopt;  // absent or 0: p_max is the inverter rating
    double eta = 0.95;                    // one way
    double soc_min = 0.1;                 // fractions of e_kwh
    double soc_max = 0.95;
    double soc0 = 0.5;                    // also the least stored energy after the last step
    double deg_cost = 30.0;               // F per kWh discharged
    std::string name{};

    // The inverter rating, kVA.
    [[nodiscard]] double rating_kva() const { return s_kva.has_value() && *s_kva != 0.0 ? *s_kva : p_max; }
};

struct OPFRenewable {
    std::string bus;
    std::vector<double> p_avail;  // kW, one value per step
    double s_kva = 0.0;
    bool reactive = true;  // false: active power only, no rating limit in the model
    double curtail_cost = 1.0;  // F per kWh available and not used
    std::string name{};
};

struct OPFProblem {
    Feeder feeder;                    // without transformers; its loads at nominal power are the base load
    std::vector<double> load_profile;  // multiplier of every load per step; its length is the horizon
    Reals price_import;               // F/kWh, one or T values
    Reals price_export = 0.0;
    double p_export_max = 0.0;  // kW; 0 forbids export
    double v_min = 0.95;
    double v_max = 1.05;
    double v_source = 1.0;
    double dt_h = 1.0;
    std::vector<OPFGenset> gensets = {};
    std::vector<OPFStorage> storages = {};
    std::vector<OPFRenewable> renewables = {};
    std::optional<std::map<std::string, double, std::less<>>> s_line_max = std::nullopt;  // kVA by branch name
    int n_angles = 8;  // angles of the fixed loss cuts
    std::vector<double> mags = {0.05, 0.12, 0.25, 0.45, 0.7, 1.0};  // their radii, fractions of the flow scale
    double loss_penalty = 5.0;  // F per kWh of linearised loss; left out of the reported cost
};

struct OPFResult {
    double cost = 0.0;  // F, without the loss penalty
    std::string status;
    OrderedEntries<std::vector<double>> series;
    std::vector<double> loss_lin_kw;
    std::vector<double> loss_ac_kw;  // NaN without the AC check
    std::vector<double> v_min_lin;
    std::vector<double> v_min_ac;
    std::vector<double> v_max_ac;
    core::OrderedMap kpi;  // the last four entries are integers
};

// The name under which a device's blocks and series are known: its own, or prefix + its 1-based position in
// its own list (REN1, DG2, BESS1).
[[nodiscard]] std::string device_name(std::string_view name, std::string_view prefix, std::size_t position);

}  // namespace tarvolt::der::economics
