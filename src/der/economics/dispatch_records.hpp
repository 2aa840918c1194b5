#pragma once
// The records of an economic dispatch: the devices and the problem as the caller states them, and the result.
// They carry values only; every rule on their contents (lengths, which fields are read when) is applied by the
// dispatch when it reads them. Units: kW, kWh, hours, F, litres of fuel, kg of CO2.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "der/economics/ev_fleet.hpp"
#include "der/economics/reals.hpp"

namespace tarvolt::der::economics {

// A fuel-driven generating set, committed on and off per step. It burns f0·p_rated·u + f1·p litres per hour.
struct Genset {
    std::string name;
    double p_rated = 0.0;  // kW
    double p_min_pu = 0.3;
    double f0 = 0.08145;  // L/h per kW of rating while running
    double f1 = 0.246;    // L/kWh
    double fuel_price = 800.0;
    double om_per_hour = 500.0;
    double start_cost = 1000.0;
    int min_up = 1;  // steps
    int min_down = 1;
    std::optional<double> ramp_kw_per_h = std::nullopt;  // absent, 0 or +inf: no limit
    double co2_kg_per_l = 2.68;
    bool initial_on = false;
};

struct Storage {
    std::string name;
    double e_kwh = 0.0;
    double p_ch_max = 0.0;
    double p_dis_max = 0.0;
    double eta_ch = 0.95;
    double eta_dis = 0.95;
    double soc_min = 0.1;  // fractions of e_kwh
    double soc_max = 0.95;
    double soc0 = 0.5;
    bool cyclic = true;  // the last step ends at least as full as the first began
    double deg_cost = 30.0;
};

// kW: a grid link's import limit by default, 1 GW, which no feeder's exchange reaches. The models hold an exchange
// limit above it, +inf (none) among them, to the most the exchange can ever carry, which no plan passes: an
// infinite bound or a big-M many orders beyond the plan's powers then never reaches the solver.
inline constexpr double UNLIMITED_EXCHANGE_KW = 1e6;

struct GridLink {
    Reals price_import;  // F/kWh, one or T values
    Reals price_export;
    double p_import_max = UNLIMITED_EXCHANGE_KW;
    double p_export_max = 0.0;   // 0 forbids export
    double demand_charge = 0.0;  // F per kW of the highest import of the horizon
    double co2_kg_per_kwh = 0.6;
};

struct Renewable {
    std::string name;
    Reals p_avail;  // kW per step
    double curtail_cost = 0.0;
};

struct Demand {
    std::vector<double> load;  // kW per step; its length is the horizon
    double curtail_max_frac = 0.0;
    double curtail_cost = 300.0;
    double shift_max_frac = 0.0;
    double shift_cost = 5.0;
    double voll = 5000.0;  // F per kWh not served
};

struct DispatchProblem {
    Demand demand;
    std::vector<Genset> gensets = {};
    std::vector<Storage> storages = {};
    std::vector<Renewable> renewables = {};
    std::optional<GridLink> grid = std::nullopt;  // absent: islanded, and the programme and demand response unread
    double dt_h = 1.0;
    double reserve_load_frac = 0.1;
    double reserve_ren_frac = 0.2;
    double carbon_price = 0.0;  // F/kg
    bool binary_storage = true;
    std::vector<EVFleet> ev_fleets = {};
    std::optional<Reals> vpp_target = std::nullopt;  // kW of net import (import minus export)
    double vpp_penalty = 500.0;
    double reserve_price = 0.0;  // F per kW and hour; 0 or less: no offers
    std::optional<Reals> dr_baseline = std::nullopt;
    std::optional<Reals> dr_request = std::nullopt;
    double dr_incentive = 0.0;
    double dr_penalty = 0.0;
};

// Text keys in the order they were first written; writing a key again keeps its place. The maps are small (tens
// of keys), so a key is looked up by a scan.
template <class T>
class OrderedEntries {
public:
    void set(std::string_view key, T value) {
        for (auto& entry : entries_) {
            if (entry.first == key) {
                entry.second = std::move(value);
                return;
            }
        }
        entries_.emplace_back(std::string(key), std::move(value));
    }
    [[nodiscard]] const T* find(std::string_view key) const {
        for (const auto& entry : entries_) {
            if (entry.first == key) return &entry.second;
        }
        return nullptr;
    }
    [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
    // The value of the key; a KeyError names a missing one.
    [[nodiscard]] const T& at(std::string_view key) const;
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] auto begin() const { return entries_.begin(); }
    [[nodiscard]] auto end() const { return entries_.end(); }

private:
    std::vector<std::pair<std::string, T>> entries_;
};

[[noreturn]] void throwMissingKey(std::string_view key);

template <class T>
const T& OrderedEntries<T>::at(std::string_view key) const {
    const T* value = find(key);
    if (value == nullptr) throwMissingKey(key);
    return *value;
}

struct DispatchResult {
    std::string status;
    double cost = 0.0;                           // F over the horizon
    OrderedEntries<double> breakdown;            // F per item
    OrderedEntries<std::vector<double>> series;  // one value per step; "load" first
    OrderedEntries<double> kpi;

    // The series as a fixed-width text table: a header and one line per step of the first series.
    [[nodiscard]] std::string table() const;
};

// The renewable share of the energy served, in %, from the non-renewable energy produced or bought and the
// renewable energy used (kWh): 100·(1 − non-renewable ÷ served), never below 0. Non-renewable energy lost in
// storage, sold or charged into vehicles counts in the formula without being served, which would put the share
// below zero. 0 when nothing is served or no renewable energy is used, whatever a store held before the horizon.
[[nodiscard]] double renewable_share_pct(double served, double non_renewable, double renewable);

}  // namespace tarvolt::der::economics
