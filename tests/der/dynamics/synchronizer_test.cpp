#include "der/dynamics/synchronizer.hpp"

#include <cmath>
#include <complex>
#include <functional>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/dynamics/events.hpp"
#include "der/dynamics/grid.hpp"
#include "der/dynamics/grid_forming.hpp"
#include "der/dynamics/rms_cases.hpp"

namespace tarvolt::der::dynamics {
namespace {

TEST(Synchronizer, LimitsByIslandPower) {
    struct Case {
        double kva;
        SyncLimits lim;
    };
    for (const Case& c : {Case{500.0, {0.3, 10.0, 20.0}}, Case{500.5, {0.2, 5.0, 15.0}}, Case{1500.0, {0.2, 5.0, 15.0}},
                          Case{1500.5, {0.1, 3.0, 10.0}}}) {
        SCOPED_TRACE(c.kva);
        EXPECT_EQ(sync_limits(c.kva), c.lim);
    }
}

// 1 MVA base. Grid (zth 0) at bus 0, coupling line 0 (0–1), island bus 1 with a load and the given devices;
// a second island bus 2 behind line 1.
std::unique_ptr<RMSSimulator> islanded(std::vector<std::unique_ptr<Device>> island) {
    RNetwork net(3, 1.0);
    net.add_line(0, 1, 0.01, 0.05);
    net.add_line(1, 2, 0.01, 0.05);
    net.add_load(1, 0.2, 0.05);
    net.add_load(2, 0.1, 0.02);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0, GridSettings{}));
    for (auto& d : island) devices.push_back(std::move(d));
    auto sim = std::make_unique<RMSSimulator>(std::move(net), std::move(devices));
    (void)sim->initialize();
    sim->net.lines[0].in_service = false;
    sim->dirty = true;
    return sim;
}

TEST(Synchronizer, FindsTheIslandBehindTheLine) {
    std::vector<std::unique_ptr<Device>> island;
    island.push_back(std::make_unique<GridForming>(2, 0.4, GridFormingSettings{.p_set = 0.5}));
    island.push_back(std::make_unique<cases::Probe>(1, 0, "load", 0.7));
    auto sim = islanded(std::move(island));
    const Synchronizer sync(*sim, 0, 1.0, {});
    EXPECT_EQ(sync.grid_bus(), 0);
    EXPECT_EQ(sync.island_bus(), 1);
    EXPECT_EQ(sync.inverters(), 1u);
    EXPECT_EQ(sync.limits(), sync_limits(1100.0));  // every device in the island counts, 0.4 + 0.7 MVA
    EXPECT_TRUE(sim->log_extra.empty());
}

TEST(Synchronizer, RefusesALineThatSeparatesNothing) {
    auto sim = islanded({});
    sim->net.add_line(0, 2, 0.01, 0.05);  // the island is fed another way
    std::vector<Event> ev = reconnect(0, 1.0, {.name = "PCC1"});
    EXPECT_EQ(ev[0].label, "demande de reconnexion par PCC1");
    try {
        ev[0].action(*sim);
        ADD_FAILURE() << "no error";
    } catch (const core::SimulationError& e) {
        EXPECT_STREQ(e.what(), "reconnexion par PCC1 : la ligne ne sépare pas un îlot du réseau");
    }
}

// Island bus dead (nothing feeds it): φ = 0, ΔV = −100 %; wide limits make only the hold-off and time-out count.
struct DeadIsland {
    std::unique_ptr<RMSSimulator> sim = islanded({});
    bool call(Synchronizer& s, double t) { return s(*sim, t, *sim->x0, 0.01); }
};

TEST(Synchronizer, ClosesOnlyAfterTheHoldOff) {
    DeadIsland rig;
    Synchronizer sync(*rig.sim, 0, 0.0, {.limits = SyncLimits{1.0, 1000.0, 180.0}});
    ASSERT_EQ(rig.sim->log_extra.size(), 1u);
    EXPECT_EQ(rig.sim->log_extra[0],
              (LogEntry{0.0, "PCC : aucun onduleur formant le réseau dans l'îlot (synchronisation passive)"}));
    EXPECT_FALSE(rig.call(sync, 0.05));
    EXPECT_FALSE(rig.sim->net.lines[0].in_service);
    rig.sim->dirty = false;
    EXPECT_TRUE(rig.call(sync, 0.06));
    EXPECT_TRUE(rig.sim->net.lines[0].in_service);
    EXPECT_TRUE(rig.sim->dirty);
    EXPECT_EQ(rig.sim->log_extra.back(),
              (LogEntry{0.06, "reconnexion par PCC (synchro-check : Δf = 0.000 Hz, ΔV = -100.00 %, Δφ = 0.0°)"}));
    const std::size_t entries = rig.sim->log_extra.size();
    EXPECT_TRUE(rig.call(sync, 0.07));  // finished: nothing more happens
    EXPECT_EQ(rig.sim->log_extra.size(), entries);
}

TEST(Synchronizer, GivesUpAfterItsTimeOut) {
    DeadIsland rig;
    Synchronizer sync(*rig.sim, 0, 2.0, {.active = false});
    EXPECT_TRUE(rig.sim->log_extra.empty());  // passive by choice: no notice
    EXPECT_FALSE(rig.call(sync, 32.0));
    EXPECT_TRUE(rig.call(sync, 32.01));
    EXPECT_FALSE(rig.sim->net.lines[0].in_service);
    EXPECT_EQ(rig.sim->log_extra.back(),
              (LogEntry{32.01, "PCC : synchronisation impossible en 30 s (Δf = 0.000 Hz, ΔV = -100.00 %, Δφ = 0.0°)"}));
    // Closing and time-out at the same call: the line closes.
    Synchronizer both(*rig.sim, 0, 0.0, {.limits = SyncLimits{1.0, 1000.0, 180.0}, .timeout = 0.01});
    EXPECT_TRUE(rig.call(both, 0.06));
    EXPECT_TRUE(rig.sim->net.lines[0].in_service);
}

TEST(Synchronizer, LogEntriesInARun) {
    // The request acts at the time point 1.0 s; the passive notice carries the request's own time and joins the
    // log after the first step; the give-up comes after the time-out counted from 0.995 s.
    auto sim = islanded({});
    const RunResult r = sim->run(1.6, 0.01, reconnect(0, 0.995, {.timeout = 0.5}));
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[0], (LogEntry{1.0, "demande de reconnexion par PCC"}));
    EXPECT_EQ(r.events[1],
              (LogEntry{0.995, "PCC : aucun onduleur formant le réseau dans l'îlot (synchronisation passive)"}));
    EXPECT_NEAR(r.events[2].first, 1.5, 1e-9);
    EXPECT_TRUE(r.events[2].second.starts_with("PCC : synchronisation impossible en 0 s"));
    // A request at the last time point builds a synchroniser that is never called: nothing more is logged.
    auto late = islanded({});
    const RunResult l = late->run(1.0, 0.01, reconnect(0, 1.0));
    EXPECT_EQ(l.events, (std::vector<LogEntry>{{1.0, "demande de reconnexion par PCC"}}));
    EXPECT_FALSE(late->net.lines[0].in_service);
}

TEST(Synchronizer, SteersAGridFormingIslandBackAndCloses) {
    // The inverter carried 0.5 pu with the grid's help; alone it takes the whole island load and its droop
    // lowers the frequency, so the island drifts in phase until the loops pull it back within the limits.
    RNetwork net(2, 1.0);
    net.add_line(0, 1, 0.01, 0.05);
    net.add_load(1, 0.3, 0.05);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0, GridSettings{}));
    devices.push_back(std::make_unique<GridForming>(1, 0.4, GridFormingSettings{.p_set = 0.5}));
    RMSSimulator sim(std::move(net), std::move(devices));
    std::vector<Event> events = line_trip(0, 0.5);
    for (Event& e : reconnect(0, 1.0, {.timeout = 20.0})) events.push_back(std::move(e));
    const RunResult r = sim.run(25.0, 0.005, events, 20);
    const LogEntry* closing = nullptr;
    for (const LogEntry& e : r.events) {
        if (e.second.starts_with("reconnexion par")) closing = &e;
    }
    ASSERT_NE(closing, nullptr);
    EXPECT_GT(closing->first, 1.05);
    EXPECT_TRUE(sim.net.lines[0].in_service);
    const auto& gfm = dynamic_cast<const GridForming&>(sim.device(1));
    EXPECT_EQ(gfm.w_bias, 0.0);
    EXPECT_EQ(gfm.v_bias, 0.0);
    // Back in parallel with the grid, the island returns to the nominal frequency.
    const std::vector<double>& f = *r.device("GFM")->find("f");
    EXPECT_NEAR(f.back(), 1.0, 1e-3);
}

}  // namespace
}  // namespace tarvolt::der::dynamics
