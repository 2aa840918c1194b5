#pragma once
// Demand-response events of a virtual-power-plant request: one <dr-event> element per event, written with
// attributes only, each an OpenADR signal over a window of the study profile. Each becomes a record with a
// step mask on the study's time grid.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_tree.hpp"

namespace tarvolt::bridge {

inline constexpr std::string_view DR_SIGNALS[] = {"SIMPLE", "LOAD_DISPATCH", "ELECTRICITY_PRICE"};

struct DrEvent {
    std::string id;
    std::string signal;       // one of DR_SIGNALS
    double start = 0.0;       // h from the start of the study profile
    double end = 0.0;         // h, same base
    std::vector<bool> mask;   // one flag per step: the step starts inside [start, end)
    double value = 1.0;       // MW of reduction, OpenADR level or price adder per kWh, by signal
    double incentive = 300.0; // F/kWh
    double penalty = 0.0;     // F/kWh
    double notice = 60.0;     // min
};

// The events in document order; empty without any <dr-event> child of the root. T steps of dt hours.
// BridgeError for an unknown signal, a missing start or end, an empty or reversed window, a window that
// covers no step and a number outside its domain (not finite; a negative incentive, penalty or notice), naming
// the event by its id; ValueError for a value that is not a number. The first failing element ends the reading.
[[nodiscard]] std::vector<DrEvent> dr_events(const core::XmlTree& root, std::size_t T, double dt);

}  // namespace tarvolt::bridge
