/*
 * Drives the tap controller on a two-bus rig, either through whole runs in which tap_control's
 * event sets it up, or by calling it directly at chosen times. In both, a low or high V1 has to
 * last through a delay before the position moves. A move shows in the line's ratio, in the
 * position history under the simulator's taps and in the log, and the tests compare these with
 * each other.
 */
#include "der/dynamics/tap_changer_ctl.hpp"

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <numbers>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/dynamics/grid.hpp"

namespace tarvolt::der::dynamics {
namespace {

using C = std::complex<double>;

// Grid (zth 0) at bus 0 whose EMF follows *level, transformer line 0 → 1 (j0.1, ratio at bus 0) and a small load
// at bus 1, so that V1 ≈ level/|t|: a lower position raises V1.
struct TapRig {
    // Shared with the grid's profile lambda, so a test can change the EMF after the simulator has
    // taken the devices. It has no effect when the rig is given its own profile.
    std::shared_ptr<double> level = std::make_shared<double>(1.0);
    std::unique_ptr<RMSSimulator> sim;

    explicit TapRig(C tap = 1.0, std::function<double(double)> profile = nullptr) {
        RNetwork net(2);
        net.add_line(0, 1, 0.0, 0.1, 0.0, "T1", tap);
        net.add_load(1, 0.001);
        std::vector<std::unique_ptr<Device>> devices;
        auto lvl = level;
        devices.push_back(std::make_unique<Grid>(
            0, GridSettings{.v_profile = profile ? std::move(profile) : [lvl](double) { return *lvl; }}));
        sim = std::make_unique<RMSSimulator>(std::move(net), std::move(devices));
        (void)sim->initialize();
    }
    [[nodiscard]] double v1(double t) { return std::abs(sim->solve_network(*sim->x0, t).V[1]); }
    // State and step stay the same whatever t is, so a test can jump from 0 to 30 s with no
    // integration between.
    bool call(TapChangerCtl& ctl, double t) { return ctl(*sim, t, *sim->x0, 0.01); }
};

// At position −3 the ratio 0.9625 gives 0.95/0.9625 ≈ 0.987 pu, still under the band, hence the
// fourth move.
TEST(TapChanger, TimelineAfterAVoltageDrop) {
    // The grid drops to 0.95 pu at 1 s: first move about 30 s after the first low sample, then every 10 s, until
    // position −4 (ratio 0.95) brings bus 1 back to 1.0 pu inside the band.
    TapRig rig(1.0, [](double t) { return t >= 1.0 ? 0.95 : 1.0; });
    const RunResult r = rig.sim->run(80.0, 0.01, tap_control(0, 1));
    ASSERT_EQ(r.taps.size(), 1u);
    const TapHistory& h = r.taps[0];
    EXPECT_EQ(h.name, "OLTC");
    EXPECT_EQ(h.line, 0);
    // The starting position takes the first row, then one row per move.
    ASSERT_EQ(h.rows.size(), 5u);
    EXPECT_EQ(h.rows[0], (std::array<double, 2>{0.0, 0.0}));
    // Samples every 0.05 s from the first step: the first low one is within 0.06 s after 1.0 s.
    EXPECT_GE(h.rows[1][0], 31.0);
    // 1.06 s for the first low sample plus the 30 s delay, with one 0.01 s step of slack.
    EXPECT_LE(h.rows[1][0], 31.07);
    for (std::size_t k = 1; k < 5; ++k) {
        EXPECT_EQ(h.rows[k][1], -static_cast<double>(k));
        if (k > 1) {
            EXPECT_GE(h.rows[k][0] - h.rows[k - 1][0], 10.0 - 1e-9);
            // A move that falls due just after a sample waits for the next one, hence the 0.06 s.
            EXPECT_LE(h.rows[k][0] - h.rows[k - 1][0], 10.06);
        }
    }
    EXPECT_EQ(r.events[0], (LogEntry{0.0, "régulateur de prise OLTC actif"}));
    // The voltage logged is the one that caused the move; with the new ratio it would read about
    // 0.962.
    EXPECT_EQ(r.events[1], (LogEntry{h.rows[1][0], "OLTC : prise 0 -> -1 (V = 0.950 pu)"}));
    EXPECT_NEAR(std::abs(rig.sim->net.lines[0].tap), 0.95, 1e-15);
    EXPECT_NEAR(r.V(r.V.rows() - 1, 1), 1.0, 0.005);
}

// The position sets the magnitude afresh: −1 gives 1 − 0.0125 = 0.9875, not 1.05 × 0.9875. The
// angle of 0.1 rad is all that remains of the line's first ratio.
TEST(TapChanger, MovesKeepThePhaseOfTheOriginalRatio) {
    TapRig rig(std::polar(1.05, 0.1));
    *rig.level = 0.9;
    TapChangerCtl ctl(*rig.sim, 0, 1, {});
    EXPECT_NEAR(std::abs(ctl.phase() - std::polar(1.0, 0.1)), 0.0, 1e-15);
    ASSERT_EQ(rig.sim->taps.size(), 1u);
    EXPECT_EQ(rig.sim->taps[0].rows.size(), 1u);
    EXPECT_FALSE(rig.call(ctl, 0.0));
    EXPECT_FALSE(rig.call(ctl, 30.0));  // a move, and still a watcher
    EXPECT_EQ(ctl.pos(), -1);
    EXPECT_NEAR(std::abs(rig.sim->net.lines[0].tap - 0.9875 * std::polar(1.0, 0.1)), 0.0, 1e-15);
    EXPECT_TRUE(rig.sim->dirty);
}

// Delays, step size and position limits stay at the TapSettings defaults, which the times and
// positions expected below rely on.
TapSettings tap(double vset = 1.0, double band = 0.02, int pos = 0, bool primary = false) {
    TapSettings s;
    s.vset = vset;
    s.band = band;
    s.pos = pos;
    s.primary = primary;
    return s;
}

TEST(TapChanger, BandBoundsLimitsDirectionAndRestart) {
    TapRig rig;
    // Solved rather than written as 1.0, because the load shifts V1 slightly and a zero band would
    // take that for an excursion.
    const double v = rig.v1(0.0);
    struct Case {
        const char* what;
        TapSettings s;
        std::vector<std::pair<double, double>> calls;  // (time, grid level)
        int pos;
        std::size_t history;
    };
    // Worked times: low at 20 s after a return at 10 s has lasted 25 s at 45 s, too short, and 30
    // s at 50 s, enough. In the limit case the start position must leave the line at ratio 1, so
    // that 0.95 pu reads low; at ratio 0.9 V1 would be about 1.056 and the position would rise.
    const std::vector<Case> cases{
        {"a voltage on the band edge is inside", tap(v, 0.0), {{0.0, 1.0}, {40.0, 1.0}}, 0, 1},
        {"just outside the edge moves", tap(v + 1e-9, 0.0), {{0.0, 1.0}, {40.0, 1.0}}, -1, 2},
        {"primary reverses the move", tap(1.0, 0.02, 0, true), {{0.0, 0.95}, {30.0, 0.95}}, 1, 2},
        {"at the lower limit nothing moves", tap(1.0, 0.02, -8), {{0.0, 0.95}, {30.0, 0.95}, {45.0, 0.95}}, -8, 1},
        {"after a refusal the full delay runs again", tap(1.0, 0.02, -8), {{0.0, 1.05}, {30.0, 1.05}}, -7, 2},
        {"a return inside restarts the delay", tap(), {{0.0, 0.95}, {10.0, 1.0}, {20.0, 0.95}, {45.0, 0.95}}, 0, 1},
        {"the delay counted from the new excursion",
         tap(),
         {{0.0, 0.95}, {10.0, 1.0}, {20.0, 0.95}, {50.0, 0.95}},
         -1,
         2},
        {"following moves every delay_next", tap(), {{0.0, 0.95}, {30.0, 0.95}, {35.0, 0.95}, {40.0, 0.95}}, -2, 3},
        {"samples closer than 0.05 s are skipped", tap(), {{0.0, 0.95}, {0.03, 1.0}, {30.0, 0.95}}, -1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TapRig r;
        TapChangerCtl ctl(*r.sim, 0, 1, c.s);
        for (const auto& [t, level] : c.calls) {
            *r.level = level;
            (void)r.call(ctl, t);
        }
        EXPECT_EQ(ctl.pos(), c.pos);
        EXPECT_EQ(r.sim->taps[0].rows.size(), c.history);
        // Moves alone are logged here, so the starting row has no entry.
        EXPECT_EQ(r.sim->log_extra.size(), c.history - 1);
    }
}

TEST(TapChanger, ControllersOfOneNameKeepTheirOwnHistories) {
    TapRig rig;
    *rig.level = 0.95;
    TapChangerCtl first(*rig.sim, 0, 1, {});
    // Same default name as the first, so a history looked up by name would mix the two.
    TapChangerCtl second(*rig.sim, 0, 1, {.pos = 3});
    (void)rig.call(first, 0.0);
    (void)rig.call(first, 30.0);
    ASSERT_EQ(rig.sim->taps.size(), 2u);
    EXPECT_EQ(rig.sim->taps[0].rows.size(), 2u);
    EXPECT_EQ(rig.sim->taps[1].rows, (std::vector<std::array<double, 2>>{{0.0, 3.0}}));
}

TEST(TapChanger, RefusesLinesAndBusesOutsideTheNetwork) {
    TapRig rig;
    try {
        TapChangerCtl ctl(*rig.sim, 1, 1, {});
        ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "ligne 1 inexistante (1 lignes)");
    }
    // Building the request checks nothing against the network; the bus is refused when the event
    // acts.
    std::vector<Event> ev = tap_control(0, -1);
    try {
        ev[0].action(*rig.sim);
        ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "régulateur de prise OLTC : noeud -1 hors du réseau (0 à 1)");
    }
}

TEST(TapChanger, ZeroRatioReachedByAMoveIsRefusedByName) {
    // 100 % steps: position −1 gives ratio 0, which no matrix can hold.
    TapRig rig;
    *rig.level = 0.9;
    // Position 0 is valid, so the run starts normally and fails at the first move, about 30 s in;
    // 40 s leaves room for it.
    try {
        (void)rig.sim->run(40.0, 0.01, tap_control(0, 1, {.pct = 100.0}));
        ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "ligne T1 : rapport de transformation nul");
    }
}

}  // namespace
}  // namespace tarvolt::der::dynamics
