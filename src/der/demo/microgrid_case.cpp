/*
 * Builds a ready-to-run dynamic case: a network of three lines that meet at bus 3, where the load
 * sits, three devices on the outer buses, and a time-ordered list of disturbances. The devices are
 * created before the events because the power event is built from a reference to one of them. All
 * three parts are then handed to the caller together, and the devices must live as long as the
 * events that refer to them.
 */
#include "der/demo/microgrid_case.hpp"

#include "circuits/battery.hpp"
#include "core/value.hpp"
#include "der/dynamics/grid_following.hpp"
#include "der/dynamics/grid_forming.hpp"
#include "der/dynamics/sync_gen.hpp"

namespace tarvolt::der::demo {

MicrogridCase microgrid_case() {
    using namespace dynamics;
    RNetwork net(4, 1.0);
    (void)net.add_line(0, 3, 0.02, 0.06);
    (void)net.add_line(1, 3, 0.02, 0.06);
    (void)net.add_line(2, 3, 0.03, 0.05);
    net.add_load(3, 0.9, 0.3);
    // The position in this vector matters: the event below picks the PV inverter as devices[2].
    // Here positions and bus numbers coincide, so inserting a device earlier means changing that
    // index.
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<SyncGen>(0, 0.8,
                                                SyncGenSettings{.p_set = 0.5,
                                                                .H = 1.5,
                                                                .D = 1.0,
                                                                .xd_p = 0.25,
                                                                .R = 0.04,
                                                                .Tg = 0.4,
                                                                .xd = 2.0,
                                                                .Td0p = 4.0,
                                                                .Ka = 100.0,
                                                                .Ta = 0.05,
                                                                .efd_max = 3.5,
                                                                .name = "DG",
                                                                .slack = true}));
    devices.push_back(std::make_unique<GridForming>(
        1, 0.5,
        GridFormingSettings{
            .p_set = 0.0,
            .mode = "vsm",
            .mp = 0.02,
            .H = 3.0,
            .battery = circuits::Battery(circuits::BatterySpec{.capacity_kwh = 200.0, .p_max_kw = 400.0, .soc = 0.6}),
            .name = "BESS"}));
    devices.push_back(
        std::make_unique<GridFollowing>(2, 0.5, GridFollowingSettings{.p_set = 0.8, .R = 0.05, .name = "PV"}));
    // The event is tied to the PV device itself. Moving the vector later moves only the owning
    // pointers, not the devices, so the reference stays good after the return.
    std::vector<Event> events = set_attr(*devices[2], "p_avail", core::Value(0.3), 1.0);
    // Appended after the 1 s event, the fault events from 4.0 to 4.1 s keep the list in order of
    // time.
    for (Event& e : fault(3, 4.0, 4.1, 0.02)) events.push_back(std::move(e));
    // The devices are held by unique_ptr and cannot be copied, hence the moves.
    return {std::move(net), std::move(devices), std::move(events)};
}

}  // namespace tarvolt::der::demo
