#pragma once
// Quasi-static time series: one three-phase load flow per step, loads scaled by the step's load factor and
// each profiled DER given the step's available power, every step started from the voltages of the previous
// one. The caller's feeder is never changed: the series runs on a copy.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "der/feeder.hpp"

namespace tarvolt::der {

// Available active power per step (kW) of the DERs of one name.
using DerProfiles = std::vector<std::pair<std::string, std::vector<double>>>;

struct TimeSeriesOptions {
    double dt_h = 1.0;    // step length, h
    double v_low = 0.95;  // lower voltage limit for the hour counts, pu
    double v_high = 1.05;
    // Passed to every load flow; the load scale and the start voltages are the series' own.
    double tol = 1e-8;
    int max_iter = 200;
    double relax = 0.6;
};

// The series of one DER name ("p_", "q_", "curt_" + name) and its energies ("energy_" + name + "_kwh",
// "energy_curt_" + name + "_kwh").
struct DerSeries {
    std::string name{};
    std::vector<double> p{};     // kW injected
    std::vector<double> q{};     // kvar supplied
    std::vector<double> curt{};  // kW available but not injected, never below 0
    double energy_kwh = 0.0;
    double energy_curt_kwh = 0.0;
};

struct TimeSeriesResult {
    std::vector<double> v_min;        // pu, lowest present phase voltage of the step
    std::vector<double> v_max;        // pu
    std::vector<double> p_loss;       // kW
    std::vector<double> q_loss;       // kvar
    std::vector<double> p_source;     // kW
    std::vector<double> q_source;     // kvar
    std::vector<double> vuf_max;      // %, 0.0 when no bus has a finite factor
    std::vector<double> loading_max;  // %, a non-finite loading counting as 0
    // One row per step, one column per bus: the mean of the bus's present phase voltages, pu; none when the
    // profile is empty.
    std::optional<std::vector<std::vector<double>>> v_bus_pu;
    std::vector<DerSeries> ders;  // in the feeder's DER order, one per distinct name
    std::optional<std::vector<std::string>> bus_names;  // column order of v_bus_pu; none when the profile is empty
    double energy_loss_kwh = 0.0;
    double energy_source_kwh = 0.0;  // signed: reverse flow counts negative
    double hours_overvoltage = 0.0;   // steps with v_max strictly above v_high, times dt_h
    double hours_undervoltage = 0.0;  // steps with v_min strictly below v_low, times dt_h
};

// LoadFlowError "pas <t> : load flow non convergé" for a step that does not converge (t from 0); the load
// flow's own errors pass unchanged; ValueError for a DER profile shorter than the load profile or a feeder
// without branches.
[[nodiscard]] TimeSeriesResult time_series(const Feeder& fd, std::span<const double> load_profile,
                                           const DerProfiles& der_profiles = {}, const TimeSeriesOptions& options = {});

}  // namespace tarvolt::der
