#pragma once
// Metering study, second stage: a seeded fleet of customers per zone, their true consumption and what their
// meters record, with fraudsters hiding part of it and honest customers whose consumption genuinely drops.
// Every draw comes from the study's one NumpyRandom, in a fixed order, so a request always gives one fleet.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "der/numpy_random.hpp"

namespace tarvolt::bridge {

// Customers × steps, row-major: a customer's series is contiguous, as the per-customer means read it.
using AmiTable = Eigen::Array<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Above this many customer-step values a study is refused before anything is allocated.
inline constexpr double AMI_MAX_VALUES = 2e7;

struct FleetZone {
    double pload_mw = 0.0;
    int nc = 1;
    double fraud_rate = 0.0;  // share of fraudsters, already resolved from the element or the study
};

struct FleetOptions {
    double fraud_factor = 0.6;
    std::int64_t fraud_start = 3;  // day
    double meter_err = 0.01;       // fraction
    double old_frac = 0.4;
    double chg = 0.05;
    double step_h = 0.25;
    int per_day = 96;
};

struct CustomerEntry {
    int ib = 0;  // zone
    int c = 0;   // index within the zone
    bool fraud = false;
};

struct AmiFleet {
    std::vector<CustomerEntry> cust;
    std::vector<int> bus_of;
    std::vector<bool> is_fraud;
    AmiTable real;
    AmiTable metered;
    std::int64_t t_start = 0;
    std::vector<double> f_part;
    std::vector<bool> f_old;
    std::vector<bool> honest_chg;
    AmiTable bus_real;  // zones × steps
};

// Draw 1: one factor per day, each repeated per_day times; steps beyond the last whole day keep its factor.
[[nodiscard]] std::vector<double> day_factors(der::NumpyRandom& rng, int days, int per_day, std::size_t n);

// BridgeError "étude AMI trop grande : %d clients × %d pas" above AMI_MAX_VALUES.
void check_fleet_size(std::int64_t customers, std::size_t n);

// Draws 2 to 7 on the zones in order; base and day_factor have one value per step.
[[nodiscard]] AmiFleet simulate_fleet(der::NumpyRandom& rng, std::span<const FleetZone> zones,
                                      std::span<const double> base, std::span<const double> day_factor,
                                      const FleetOptions& options);

}  // namespace tarvolt::bridge
