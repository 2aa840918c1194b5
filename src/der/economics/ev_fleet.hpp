#pragma once
// Electric-vehicle fleets plugged in once a day, from arrival to departure (hours of the day), and the three
// quantities the dispatch and the feeder studies draw from that pattern: the plug-in windows of a horizon as step
// indices, the fleet's energy on arrival and at departure, and the profile of charging at full power from arrival.
//
// The horizon of T steps of dt hours starts at 0 h of its first day and is cyclic: a window that runs past the last
// step continues at step 0, so the vehicles that arrive on the last evening are those plugged in on the first
// morning. Hours become steps by rounding half to even. Energies are in kWh and powers in kW for the whole fleet;
// charging power is counted at the charger input, so p during one step stores p·eta·dt.

#include <string>
#include <utility>
#include <vector>

namespace tarvolt::der::economics {

struct EVFleet {
    std::string name;
    int n = 10;                // vehicles
    double e_kwh = 50.0;       // battery of one vehicle
    double p_kw = 7.4;         // charger of one vehicle
    double arrival_h = 18.0;   // plug-in hour of the day
    double departure_h = 7.0;  // earlier than arrival: the next day; equal: plugged in all day
    double soc_arr = 0.3;
    double soc_dep = 0.9;
    // "uncontrolled" (a fixed load at full power from arrival), "v1g" (charging scheduled), "v2g" (charging and
    // discharging scheduled); any other text is scheduled as "v1g".
    std::string mode = "v1g";
    double eta = 0.92;  // charger efficiency, each direction
    double soc_min = 0.2;
    double deg_cost = 40.0;  // F per kWh given back
};

// The windows of the horizon, one per day that has one, each the step indices in charging order. A non-positive or
// non-finite dt, or non-finite hours, are a ValueError.
[[nodiscard]] std::vector<std::vector<int>> ev_windows(int T, double dt, double arrival_h, double departure_h);

// (e0, e1): the fleet's energy on arrival, and its departure target capped by what the chargers can store at full
// power during a window of n_steps.
[[nodiscard]] std::pair<double, double> ev_targets(const EVFleet& f, int n_steps, double dt);

// The charging power per step of a fleet that charges at full power from arrival until its target is reached; steps
// shared by two windows carry the sum of both.
[[nodiscard]] std::vector<double> ev_uncontrolled(const EVFleet& f, int T, double dt);

}  // namespace tarvolt::der::economics
