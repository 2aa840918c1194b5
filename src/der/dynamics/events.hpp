#pragma once
// Timed actions of a run: a three-phase fault and its clearing, opening and closing a line, a constant-
// impedance load step, a device setting and the start of an induction machine. Each factory returns new
// events whose actions keep the factory's arguments; bus and line numbers are checked when the action runs,
// against the simulator's network.

#include <complex>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "der/dynamics/simulator.hpp"

namespace tarvolt::der::dynamics {

// Fault of impedance z (pu; below 1e-9 in magnitude the bus is held at 0 V) from t_on to t_off.
[[nodiscard]] std::vector<Event> fault(int bus, double t_on, double t_off, std::complex<double> z = 0.0);
[[nodiscard]] std::vector<Event> line_trip(int k, double t);
[[nodiscard]] std::vector<Event> line_close(int k, double t);
// Adds the admittance that draws dp + j·dq (pu, consumption positive) at 1 pu: yload += dp − j·dq.
[[nodiscard]] std::vector<Event> load_step(int bus, double dp, double dq, double t);
// Sets a device field by name; the network is not rebuilt. ValueError, when the event is made, for a name the
// device has no field of (field_info), one fixed for the run or a value the field cannot take (check_change);
// the label says so when the field is read only at initialisation.
[[nodiscard]] std::vector<Event> set_attr(const Device& dev, const std::string& attr, const core::Value& value,
                                          double t);
// Energises an induction machine held at standstill.
[[nodiscard]] std::vector<Event> start_motor(const Device& dev, double t);

}  // namespace tarvolt::der::dynamics
