#pragma once
// Capacity sizing of a hybrid system (PV, wind turbines, battery, gensets, grid link) at the least equivalent
// annual cost, over a few weighted typical days of hourly steps and an unfavourable stress day. Units: kW, kWc,
// kWh, litres, F (CFA francs), hours; lives and periods in years. The records carry data only: every rule on
// their contents is applied by solve_sizing when it reads them.

#include <Eigen/Core>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/value.hpp"
#include "der/economics/dispatch_records.hpp"

namespace tarvolt::der::economics {

// Indicative unit costs in F CFA, meant to be replaced by current prices.
struct Costs {
    double pv_capex = 450000.0;  // F per kWc
    double pv_life = 25;
    double pv_om = 7000.0;        // F per kWc per year
    double wt_capex = 1400000.0;  // F per kW of turbine rating
    double wt_life = 20;
    double wt_om = 25000.0;        // F per kW of rating per year
    double bat_e_capex = 180000.0;  // F per kWh
    double bat_p_capex = 90000.0;   // F per kW of converter
    double bat_life = 10;
    double conv_life = 12;
    double bat_om = 3000.0;     // F per kWh per year
    double dg_capex = 350000.0;  // F per kW of genset rating
    double dg_life_years = 8;
    double dg_om_hour = 4.0;  // F per kW of running rating per hour
    double fuel_price = 800.0;  // F per litre
    double grid_connection = 15000000.0;  // F, once
    // F per kWh, repeated over every hourly step of every day in turn (one value: a flat price; 24: a daily profile)
    std::vector<double> grid_import = {110.0};
    std::vector<double> grid_export = {40.0};
    double voll = 2000.0;  // F per kWh not served
    double discount = 0.08;
    int years = 20;
    double escalation = 0.0;  // yearly, on replacement purchases
};

inline constexpr std::array<double, 3> DEFAULT_STRESS_DAY = {0.25, 0.4, 10.0};

struct SizingProblem {
    Eigen::ArrayXXd load;          // kW, one row per typical day, one column per hour
    std::vector<double> weights;   // days of the year each typical day stands for
    std::optional<Eigen::ArrayXXd> pv_pu = std::nullopt;  // kW per kWc, shaped like load; absent: no PV can be built
    std::optional<Eigen::ArrayXXd> wt_pu = std::nullopt;  // fraction of a turbine's rating, shaped like load
    double wt_unit_kw = 10.0;
    double dg_unit_kw = 50.0;
    double dg_p_min_pu = 0.3;
    double dg_f0 = 0.08145;  // L/h per kW of running rating
    double dg_f1 = 0.246;    // L/kWh
    Costs costs = {};
    double pv_max = 5000.0;  // kWc
    int wt_max_units = 20;
    double bat_e_max = 10000.0;  // kWh
    double bat_p_max = 5000.0;   // kW; also the big M keeping charge and discharge apart
    int dg_max_units = 10;
    double eta_ch = 0.95;
    double eta_dis = 0.95;
    double soc_min = 0.1;  // fractions of the battery energy
    double soc_max = 1.0;
    double bat_deg = 0.0;  // F per kWh discharged
    std::string grid = "none";  // "none", "optional" (the model decides), anything else: connection imposed
    double grid_p_max = 1000.0;  // kW
    double min_renewable = 0.0;  // fraction of the energy served; 0 sets no limit
    double max_unserved = 0.0;   // fraction of the yearly demand
    double reserve_frac = 0.1;   // of each hour's load
    OrderedEntries<double> fixed = {};  // imposed sizes by decision: "pv", "wt_n", "bat_e", "bat_p", "dg_n"
    double grid_export_max = 0.0;  // kW; 0 forbids sales
    // PV factor, wind factor, days it stands for; absent: no stress day
    std::optional<std::array<double, 3>> stress_day = DEFAULT_STRESS_DAY;
    std::optional<double> firm_margin = std::nullopt;
};

// A result series: hourly values D × H (one row per day, the stress day last), or one value per day.
using SizingSeries = std::variant<Eigen::ArrayXXd, std::vector<double>>;

struct SizingResult {
    // "pv_kwc", "wt_n", "wt_unit_kw", "bat_kwh", "bat_kw", "dg_n", "dg_unit_kw" as reals, "grid" as a truth value
    OrderedEntries<core::Value> sizes;
    double annual_cost = 0.0;  // F per year
    double npc = 0.0;          // F over the analysis period
    double lcoe = 0.0;         // F per kWh served; +∞ without energy served
    OrderedEntries<double> breakdown;  // F per year by item
    OrderedEntries<double> kpi;
    // Hourly series D × H; "weights" is the list of the D day weights.
    OrderedEntries<SizingSeries> series;

    // One line of French text; a missing size or indicator is a KeyError.
    [[nodiscard]] std::string summary() const;
};

// The typical days as the model lays them out: the stress day appended, and the hourly arrays flattened day-major
// (hour h of day d is step d·H + h).
struct SizingHorizon {
    Eigen::ArrayXXd load;  // D × H, kW
    Eigen::ArrayXXd pv_pu;
    Eigen::ArrayXXd wt_pu;
    std::vector<double> w;  // D day weights
    int D = 0;
    int H = 0;
    int N = 0;
    std::vector<double> W;   // N step weights
    std::vector<double> Lf;  // N loads
};

// A day × hour matrix from rows of values; rows of different lengths are a ValueError naming `what`.
[[nodiscard]] Eigen::ArrayXXd day_matrix(std::span<const std::vector<double>> rows, std::string_view what);
// One day from a flat sequence of hourly values.
[[nodiscard]] Eigen::ArrayXXd one_day(std::span<const double> hours);

// Checks the shapes and every setting (a ValueError naming it by its record path under "sizing") and appends the
// stress day; refuses a model beyond the coefficient cap before any hourly array is made.
[[nodiscard]] SizingHorizon sizing_horizon(const SizingProblem& pb);

[[nodiscard]] SizingResult solve_sizing(const SizingProblem& pb, double time_limit = 120.0, double gap = 0.002);

}  // namespace tarvolt::der::economics
