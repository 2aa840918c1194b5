/*
 * Builds small networks with a few devices, runs the RMS simulator on them and compares the
 * results with hand calculations, exact log entries and exact error texts. Most cases use a
 * machine tied through a lossless reactance to a stiff grid, because its load flow, fault swing
 * and critical clearing time have closed forms. Probe devices stand in where a test needs a chosen
 * state count, injected current or failure time. A run takes the initial state, applies events on
 * its time grid, steps, checks for divergence and then calls the watchers, and the tests pin that
 * order. Events and watchers act on the simulator itself, so changes to its network outlast a run.
 */
#include "der/dynamics/simulator.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "circuits/battery.hpp"
#include "core/errors.hpp"
#include "der/dynamics/events.hpp"
#include "der/dynamics/grid_forming.hpp"
#include "der/dynamics/rms_cases.hpp"

namespace tarvolt::der::dynamics {
namespace {

using cases::Probe;
constexpr double PI = std::numbers::pi;

// The SMIB with probes of the given state counts on bus 1.
std::unique_ptr<RMSSimulator> smib_with(std::vector<std::unique_ptr<Device>> extra, double f = 50.0,
                                        double base = 100.0) {
    RNetwork net(2, base, f);
    net.add_line(0, 1, 0.0, 0.35);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0, GridSettings{.zth = 0.0, .v_set = 1.0}));
    // Without R the machine has no governor, so its mechanical power stays at the set-point during
    // a run.
    devices.push_back(std::make_unique<SyncGen>(
        1, base, SyncGenSettings{.p_set = 0.6, .v_set = 1.05, .H = 4.0, .xd_p = 0.25, .R = std::nullopt}));
    for (auto& d : extra) devices.push_back(std::move(d));
    return std::make_unique<RMSSimulator>(std::move(net), std::move(devices));
}

TEST(RMSSimulator, StateLayoutRatingsAndPulsation) {
    RNetwork net(2, 10.0, 60.0);
    net.add_line(0, 1, 0.0, 0.1);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Probe>(0, 1, "a", 2.5));
    devices.push_back(std::make_unique<Probe>(1, 0, "b"));
    devices.push_back(std::make_unique<Probe>(1, 3, "c"));
    const RMSSimulator sim(std::move(net), std::move(devices));
    // State slices are packed in device order: 1 + 0 + 3 = 4 states.
    EXPECT_EQ(sim.nx(), 4u);
    // Each pair is the offset and size of a device's slice. The stateless device still gets an
    // offset, 1, which it shares with the device after it because its own slice is empty.
    const std::array<std::pair<std::size_t, std::size_t>, 3> slices{{{0, 1}, {1, 0}, {1, 3}}};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(sim.device(k).idx.first, slices[k].first);
        EXPECT_EQ(sim.device(k).idx.size, slices[k].second);
        EXPECT_DOUBLE_EQ(sim.device(k).wb, 2.0 * PI * 60.0);  // 376.99… rad/s
    }
    // The device rating over the network base: 2.5/10 = 0.25.
    EXPECT_DOUBLE_EQ(sim.device(0).sr, 0.25);
    EXPECT_TRUE(sim.dirty);
}

TEST(RMSSimulator, RefusesDevicesOffTheNetwork) {
    RNetwork net(2);
    std::vector<std::unique_ptr<Device>> devices;
    // Buses count from 0, so 2 is the first index outside a network of two. The constructor itself
    // must refuse it, before any load flow.
    devices.push_back(std::make_unique<Probe>(2, 1, "far"));
    try {
        RMSSimulator sim(std::move(net), std::move(devices));
        ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "dispositif far : noeud 2 hors du réseau (0 à 1)");
    }
}

TEST(RMSSimulator, SmibOperatingPointMatchesHandCalculation) {
    // sin θ1 = P·X/(V1·V0) = 0.6·0.35/1.05 = 0.2; Q = (V1² − V1·V0·cos θ1)/X; E' = V1 + j·0.25·conj(S/V1).
    auto sim = cases::smib();
    const PowerFlowResult pf = sim->power_flow();
    EXPECT_NEAR(std::arg(pf.V[1]), std::asin(0.2), 1e-12);  // the load flow converges to 1e-12
    EXPECT_NEAR(std::arg(pf.V[1]), 0.2013579208, 1e-10);
    EXPECT_NEAR(pf.S_dev[1].real(), 0.6, 1e-10);
    EXPECT_NEAR(pf.S_dev[1].imag(), 0.2106123087, 1e-10);
    EXPECT_NEAR(pf.S_dev[0].real(), -0.6, 1e-10);  // a lossless line: the grid takes it all
    const Eigen::VectorXd x = sim->initialize();
    // The machine's own states start with δ and hold |E'| fourth. The grid ahead of it takes one
    // state, which moves them to indices 1 and 4 of the full vector.
    EXPECT_NEAR(x[1], 0.3304882864, 1e-9);  // δ of E'
    EXPECT_NEAR(x[4], 1.1093822234, 1e-9);  // |E'|
    // At rest: every derivative vanishes at the initial state.
    EXPECT_LT(sim->f(x, 0.0).cwiseAbs().maxCoeff(), 1e-9);
}

TEST(RMSSimulator, BoltedTerminalFaultGivesFreeAcceleration) {
    // With V = 0 at the terminals pe = 0: 2H·dω/dt = pm, dδ/dt = ωb·(ω − 1). Then ω = 1 + pm·τ/(2H) and
    // δ = δ0 + ωb·pm·τ²/(4H): polynomials RK4 integrates exactly, so only rounding remains.
    auto sim = cases::smib();
    const RunResult r = sim->run(0.3, 0.001, fault(1, 0.1, 0.25));
    const DeviceSeries* sg = r.device("SG");
    ASSERT_NE(sg, nullptr);
    const std::vector<double>& delta = *sg->find("delta");
    const std::vector<double>& f = *sg->find("f");
    const double d0 = delta[0];
    const double wb = 2.0 * PI * 50.0;
    int checked = 0;
    for (std::size_t k = 0; k < r.t.size(); ++k) {
        const double tau = r.t[k] - 0.1;
        // Record times carry rounding, so both ends of the fault window get a margin far smaller
        // than the 1 ms step. Without it the records at 0.1 s and 0.25 s could drop out.
        if (tau < -1e-9 || tau > 0.15 + 1e-9) continue;
        ++checked;
        // At the end of the fault τ = 0.15, so the speed is 1 + 0.6·0.15/8 = 1.01125. Speed and
        // angle are continuous through the clearing, so that record is checked too.
        EXPECT_NEAR(f[k], 1.0 + 0.6 * tau / 8.0, 1e-12) << r.t[k];
        EXPECT_NEAR(delta[k], d0 + wb * 0.6 * tau * tau / 16.0, 1e-10) << r.t[k];  // δ reaches 1.7 rad
        // The voltage jumps when the fault clears, and events act before the record of their time
        // point. The record at 0.25 s is therefore left out, while the one at 0.1 s must already
        // show zero.
        if (tau < 0.15 - 1e-9) {
            EXPECT_LT(r.V(static_cast<Eigen::Index>(k), 1), 1e-15);  // cleared at 0.25 s
        }
    }
    // Records from 0.100 to 0.250 s at 1 ms, both ends included. The count keeps the loop from
    // passing without having compared anything.
    EXPECT_EQ(checked, 151);
}

TEST(RMSSimulator, CriticalClearingBetween342And343Milliseconds) {
    // Equal area gives 342.46 ms for this machine; the integration at 1 ms must agree on either side.
    struct Case {
        double clear;
        bool stable;
    };
    for (const Case c : {Case{0.342, true}, Case{0.343, false}}) {
        SCOPED_TRACE(c.clear);
        auto sim = cases::smib();
        const RunResult r = sim->run(2.0, 0.001, fault(1, 0.1, 0.1 + c.clear));
        const std::vector<double>& delta = *r.device("SG")->find("delta");
        const double peak = *std::max_element(delta.begin(), delta.end()) * 180.0 / PI;
        if (c.stable) {
            // The swing can turn back only below the unstable equilibrium π − δ0 = 3.1416 − 0.3305
            // = 2.811 rad, about 161.1 degrees. A peak of 155.97 degrees, so close to it, shows
            // how near this clearing is to the critical one.
            EXPECT_NEAR(peak, 155.97, 0.01);
            EXPECT_LT(delta.back(), PI);
        } else {
            EXPECT_GT(peak, 360.0);  // a pole slipped
        }
    }
}

TEST(RMSSimulator, RecordsOnTheTimeGrid) {
    struct Case {
        double t_end, dt;
        int every;
        std::size_t records;
        double last;
    };
    // Records fall on step 0 and on multiples of the period. With 1000 steps and period 3 the last
    // is step 999, giving 334 records ending at 0.999 s. A duration that is no multiple of dt is
    // not filled with a shorter step: 1.0/0.3 gives 3 steps, ending at 0.9 s. A zero duration
    // still records the initial point.
    for (const Case c : {Case{1.0, 0.001, 10, 101, 1.0}, Case{1.0, 0.001, 3, 334, 0.999}, Case{0.0, 0.001, 1, 1, 0.0},
                         Case{1.0, 0.3, 1, 4, 0.9}}) {
        SCOPED_TRACE(testing::Message() << c.t_end << " " << c.dt << " " << c.every);
        auto sim = cases::smib();
        const RunResult r = sim->run(c.t_end, c.dt, {}, c.every);
        ASSERT_EQ(r.t.size(), c.records);
        EXPECT_EQ(r.V.rows(), static_cast<Eigen::Index>(c.records));
        EXPECT_EQ(r.V.cols(), 2);
        EXPECT_NEAR(r.t.back(), c.last, 1e-12);
        EXPECT_EQ(r.device("SG")->find("P")->size(), c.records);
        // At rest the state does not move (exactly at t_end 0).
        EXPECT_LT((r.x - *sim->x0).cwiseAbs().maxCoeff(), 1e-12);
    }
}

TEST(RMSSimulator, EventsActAtTheFirstTimePointAtOrAfterTheirTime) {
    auto sim = cases::smib();
    std::vector<std::string> order;
    // The tag is captured by value and the list by reference, so the list must outlive the run
    // that calls the markers.
    const auto mark = [&order](const char* tag) { return [&order, tag](RMSSimulator&) { order.emplace_back(tag); }; };
    // The time points are 0, 0.25, 0.5, 0.75 and 1. A negative time acts at 0, and 0.6 waits for
    // 0.75. An excess of 5e-13 is absorbed as rounding, whereas 1e-9 past the end is not, so that
    // event never acts.
    std::vector<Event> events{{0.6, mark("late"), "a"},         {-1.0, mark("early"), "b"},
                              {1.0 + 1e-9, mark("never"), "c"}, {0.5, mark("first"), "d"},
                              {0.5, mark("second"), "e"},       {0.75 + 5e-13, mark("within"), "f"}};
    const RunResult r = sim->run(1.0, 0.25, events);
    // The log holds the time point at which an event acted, not the time requested. Events sharing
    // a point run in order of requested time, and equal times keep their list order, as d before
    // e.
    const std::vector<LogEntry> expected{{0.0, "b"}, {0.5, "d"}, {0.5, "e"}, {0.75, "a"}, {0.75, "f"}};
    EXPECT_EQ(r.events, expected);
    EXPECT_EQ(order, (std::vector<std::string>{"early", "first", "second", "late", "within"}));
    EXPECT_EQ(events.size(), 6u);  // the caller's list is not changed
}

// Counts its calls and returns a fixed answer; true tells the simulator that the watcher has
// finished and must not be called again.
class CountingWatcher final : public Watcher {
public:
    CountingWatcher(int& calls, bool done) : calls_(calls), done_(done) {}
    bool operator()(RMSSimulator&, double, const Eigen::VectorXd&, double) override {
        ++calls_;
        return done_;
    }

private:
    // A reference, because the simulator owns the watcher and the test reads the count from its
    // own variable after the run.
    int& calls_;
    bool done_;
};

TEST(RMSSimulator, WatchersRunAfterEveryStepUntilTheyFinish) {
    auto sim = cases::smib();
    int once = 0;
    int always = 0;
    // The event at time 0 acts before the first step, so both watchers see that step too.
    const std::vector<Event> events{{0.0,
                                     [&](RMSSimulator& s) {
                                         s.watchers.push_back(std::make_unique<CountingWatcher>(once, true));
                                         s.watchers.push_back(std::make_unique<CountingWatcher>(always, false));
                                     },
                                     "watch"}};
    (void)sim->run(0.1, 0.01, events);
    EXPECT_EQ(once, 1);
    // 0.1 s at 0.01 s makes 10 steps; the initial record brings no call of its own.
    EXPECT_EQ(always, 10);
}

TEST(RMSSimulator, DivergenceStopsTheRunBeforeTheWatchers) {
    std::vector<std::unique_ptr<Device>> extra;
    auto probe = std::make_unique<Probe>(1, 1, "probe");
    // Finite up to the last stage of the step ending at 0.041 s, NaN in the next step.
    probe->rate = [](double t) { return t > 0.0412 ? std::numeric_limits<double>::quiet_NaN() : 0.0; };
    extra.push_back(std::move(probe));
    auto sim = smib_with(std::move(extra));
    int calls = 0;
    const std::vector<Event> events{
        {0.0, [&](RMSSimulator& s) { s.watchers.push_back(std::make_unique<CountingWatcher>(calls, false)); }, ""}};
    try {
        (void)sim->run(0.1, 0.001, events);
        ADD_FAILURE() << "no error";
    } catch (const core::SimulationError& e) {
        EXPECT_STREQ(e.what(), "divergence numérique à t = 0.0420 s");
    }
    // The steps ending at 0.001 to 0.041 s each bring one call. The 42nd throws first, so no
    // watcher sees a state that is not finite.
    EXPECT_EQ(calls, 41);
}

TEST(RMSSimulator, DivergenceIsReportedBeforeABatteryReadsIt) {
    // A grid-forming unit with a battery beside the machine, and something that stops being finite at 20 ms:
    // the unit's own state (its EMF set-point made infinite, which its next stage carries), or the network
    // solution (a current source injecting NaN). The battery would refuse what reaches it as a request of its
    // own; the run names the divergence, at the end of the step where it happened.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* label;
        std::function<void(RMSSimulator&)> action;
    };
    // The casts rely on the order in which the extras are added below. A cast to a reference
    // throws on a mismatch, so a wrong position fails the test instead of changing another device.
    const Case cases[] = {
        {"the unit's state", [inf](RMSSimulator& s) { dynamic_cast<GridForming&>(s.device(2)).vset = inf; }},
        {"the network solution", [nan](RMSSimulator& s) { dynamic_cast<Probe&>(s.device(3)).inject = nan; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::unique_ptr<Device>> extra;
        extra.push_back(std::make_unique<GridForming>(1, 10.0, GridFormingSettings{.battery = circuits::Battery{}}));
        extra.push_back(std::make_unique<Probe>(1, 0, "probe"));
        auto sim = smib_with(std::move(extra));
        try {
            (void)sim->run(0.1, 0.001, {{0.02, c.action, "non fini"}});
            ADD_FAILURE() << "no error";
        } catch (const core::SimulationError& e) {
            EXPECT_STREQ(e.what(), "divergence numérique à t = 0.0210 s");
        }
    }
}

TEST(RMSSimulator, RefusesRunsItCannotOrShouldNotMake) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double t_end, dt;
        int every;
        const char* message;
    };
    // The last two cases separate the two size limits. 1e5 s at 1 ms asks for 1e8 steps and fails
    // on the step count. 1e4 s asks for 1e7, exactly the permitted number, and fails on storage
    // instead: 10000001 records of 15 values make 150000015.
    for (const Case& c : {
             Case{1.0, 0.0, 1, "pas de temps invalide (dt = 0.0 s) : il doit être fini et positif"},
             Case{1.0, -0.001, 1, "pas de temps invalide (dt = -0.001 s) : il doit être fini et positif"},
             Case{1.0, nan, 1, "pas de temps invalide (dt = nan s) : il doit être fini et positif"},
             Case{1.0, inf, 1, "pas de temps invalide (dt = inf s) : il doit être fini et positif"},
             Case{-1.0, 0.001, 1, "durée de simulation invalide (t_end = -1.0 s)"},
             Case{inf, 0.001, 1, "durée de simulation invalide (t_end = inf s)"},
             Case{nan, 0.001, 1, "durée de simulation invalide (t_end = nan s)"},
             Case{1.0, 0.001, 0, "période d'enregistrement invalide (0 pas) : au moins 1"},
             Case{1e5, 0.001, 1, "simulation trop longue : 100000000.0 pas demandés, au plus 10000000.0"},
             Case{1e4, 0.001, 1, "enregistrement trop volumineux : 150000015.0 valeurs, au plus 20000000.0"},
         }) {
        SCOPED_TRACE(c.message);
        auto sim = cases::smib();
        try {
            (void)sim->run(c.t_end, c.dt, {}, c.every);
            ADD_FAILURE() << "no error";
        } catch (const core::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(RMSSimulator, RefusesAnEventWithoutATime) {
    auto sim = cases::smib();
    // NaN compares false with every number, so such an event has no place in the time order. The
    // first event has an empty action, which would throw another type of exception if called, so
    // the test also requires the refusal to come before any event acts.
    const std::vector<Event> events{{0.1, nullptr, "a"}, {std::numeric_limits<double>::quiet_NaN(), nullptr, "b"}};
    try {
        (void)sim->run(0.2, 0.01, events);
        ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "événement « b » : instant invalide (nan s)");
    }
}

TEST(RMSSimulator, DevicesOfOneNameKeepTheirOwnSeries) {
    std::vector<std::unique_ptr<Device>> extra;
    auto a = std::make_unique<Probe>(1, 0, "X", 100.0);
    auto b = std::make_unique<Probe>(1, 0, "X", 100.0);
    a->inject = 0.01;
    b->inject = 0.02;
    // This probe reports an extra output from 0.05 s on, which gives its series fewer values than
    // there are records.
    b->late_from = 0.05;
    extra.push_back(std::move(a));
    extra.push_back(std::move(b));
    auto sim = smib_with(std::move(extra));
    const RunResult r = sim->run(0.1, 0.01);
    ASSERT_EQ(r.devices.size(), 4u);
    EXPECT_EQ(r.devices[2].name, "X");
    EXPECT_EQ(r.devices[3].name, "X");
    // Each keeps its own current, one value per record.
    EXPECT_EQ(r.devices[2].find("I")->size(), 11u);
    EXPECT_NEAR(r.devices[2].find("I")->front(), 0.01, 1e-15);
    EXPECT_NEAR(r.devices[3].find("I")->front(), 0.02, 1e-15);
    // Lookup by name returns the last device that bears it; the earlier one is reached by its
    // index.
    EXPECT_EQ(r.device("X"), &r.devices[3]);
    // A key that appears from some record on has fewer values than the times.
    EXPECT_EQ(r.devices[3].find("late")->size(), 6u);
    EXPECT_EQ(r.devices[2].find("late"), nullptr);
}

TEST(RMSSimulator, SecondRunRestartsFromTheInitialStateOnTheChangedNetwork) {
    RNetwork net(3, 100.0);
    net.add_line(0, 1, 0.0, 0.35);
    net.add_line(0, 2, 0.0, 0.2);
    // This line, index 2, closes the ring. Tripping it leaves bus 1 tied to the grid through the
    // 0.35 line alone, so the network stays connected.
    net.add_line(2, 1, 0.0, 0.2);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0, GridSettings{}));
    devices.push_back(std::make_unique<SyncGen>(1, 100.0, SyncGenSettings{.p_set = 0.3, .H = 4.0, .R = std::nullopt}));
    RMSSimulator sim(std::move(net), std::move(devices));
    const RunResult first = sim.run(0.2, 0.01, line_trip(2, 0.1));
    // The trip changes the simulator's own network, and the end of the run does not undo it.
    EXPECT_FALSE(sim.net.lines[2].in_service);
    const RunResult second = sim.run(0.0, 0.01);
    EXPECT_EQ(second.events.size(), 0u);
    EXPECT_EQ(second.x, *sim.x0);
    // The line stays open, so the first record of the second run shows the network as the first left it.
    EXPECT_NEAR(second.V(0, 1), first.V(first.V.rows() - 1, 1), 0.05);
    EXPECT_NE(second.V(0, 1), first.V(0, 1));
}

}  // namespace
}  // namespace tarvolt::der::dynamics
