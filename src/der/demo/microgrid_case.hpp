#pragma once
// The four-bus microgrid of the dynamic demonstration: a diesel set (bus 0), a grid-forming battery inverter
// (bus 1) and a grid-following PV inverter (bus 2) feeding a load at bus 3; a drop of PV power at 1 s and a
// 100 ms three-phase fault at bus 3 from 4 s.

#include <memory>
#include <vector>

#include "der/dynamics/device.hpp"
#include "der/dynamics/events.hpp"
#include "der/dynamics/rnetwork.hpp"

namespace tarvolt::der::demo {

struct MicrogridCase {
    dynamics::RNetwork network;
    std::vector<std::unique_ptr<dynamics::Device>> devices;
    // Built against the devices above: an event that names a device refers to one of these.
    std::vector<dynamics::Event> events;
};

[[nodiscard]] MicrogridCase microgrid_case();

}  // namespace tarvolt::der::demo
