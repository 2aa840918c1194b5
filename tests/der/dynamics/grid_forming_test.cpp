#include "der/dynamics/grid_forming.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "der/dynamics/rms_cases.hpp"
#include "der/dynamics/simulator.hpp"

namespace tarvolt::der::dynamics {
namespace {

using namespace std::complex_literals;

// A pack of 2000 kWh behind a 200 kW converter: its current and cell-voltage limits lie far beyond 200 kW, so
// its AC window is the converter's, ±200 kW, until the state of charge reaches a bound.
circuits::Battery converter_limited_battery(double soc) {
    return circuits::Battery({.capacity_kwh = 2000.0, .p_max_kw = 200.0, .soc = soc});
}

TEST(GridForming, PowerWindowNarrowedByTheBattery) {
    struct Case { double s_mva; std::optional<double> soc; double pmin; double pmax; };
    const Case cases[] = {
        {1.0, std::nullopt, -1.0, 1.0},
        {0.5, 0.5, -0.4, 0.4},   // ±200 kW on 500 kVA
        {0.1, 0.5, -1.0, 1.0},   // ±200 kW on 100 kVA: the inverter's own window
        {0.5, 0.1, -0.4, 0.0},   // at soc_min: may only absorb
        {0.5, 0.95, 0.0, 0.4},   // at soc_max: may only deliver
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "s_mva " << c.s_mva << " soc " << c.soc.value_or(-1));
        GridFormingSettings settings;
        if (c.soc) settings.battery = converter_limited_battery(*c.soc);
        const GridForming gfm(0, c.s_mva, settings);
        const double soc = c.soc.value_or(0.3);
        const auto [pmin, pmax] = gfm.plim(soc, 0.0);
        EXPECT_NEAR(pmin, c.pmin, 1e-12);
        EXPECT_NEAR(pmax, c.pmax, 1e-12);
    }
}

TEST(GridForming, InitialisationAndSource) {
    GridForming plain(0, 1.0);
    EXPECT_EQ(plain.init(1.0, 0.0), (std::vector<double>{0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(plain.pref, 0.0);
    EXPECT_EQ(plain.qref, 0.0);
    EXPECT_EQ(plain.vset, 1.0);

    GridForming stored(0, 0.5, {.battery = converter_limited_battery(0.6)});
    stored.sr = 0.5;
    const std::vector<double> x = stored.init(1.0, {0.2, 0.05});
    EXPECT_EQ(x[6], 0.6);
    EXPECT_EQ(x[7], 0.0);
    // The references are the terminal powers on the device base: the rc loss is not in pref.
    EXPECT_DOUBLE_EQ(stored.pref, 0.4);
    EXPECT_DOUBLE_EQ(stored.qref, 0.1);
    const Source src = stored.source(x, 0.0);
    EXPECT_EQ(src.z, std::complex<double>(0.01, 0.15) / 0.5);
    EXPECT_NEAR(std::abs(src.e - (1.0 + std::complex<double>(0.01, 0.15) * std::complex<double>(0.4, -0.1))), 0.0,
                1e-15);
    EXPECT_EQ(GridForming(0, 1.0, {.slack = true}).pf_type, PfType::Slack);
    EXPECT_EQ(GridForming(0, 1.0).pf_type, PfType::PV);
}

TEST(GridForming, FrequencyByMode) {
    struct Case { std::string mode; double pf; double w_bias; double want; };
    // pref 0.2, mp 0.02; the vsm state omega is 1.003 and w_bias never enters it directly.
    const Case cases[] = {
        {"droop", 0.2, 0.0, 1.0},  {"droop", 0.2, 0.01, 1.01}, {"droop", 0.7, 0.0, 0.99},
        {"vsm", 0.7, 0.01, 1.003}, {"VSM", 0.2, 0.0, 1.003},   {"drop", 0.2, 0.0, 1.003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        GridForming gfm(0, 1.0, {.mode = c.mode});
        gfm.pref = 0.2;
        gfm.w_bias = c.w_bias;
        const std::array<double, 8> x = {0.0, 1.003, c.pf, 0.0, 1.0, 0.0, 0.0, 0.0};
        EXPECT_NEAR(gfm.omega(x), c.want, 1e-15);
    }
}

TEST(GridForming, LimitedFlagSaysTheNetworkSolutionHoldsTheCurrentAtItsLimit) {
    // A 2 MVA unit on a 1 MVA base (sr 2) at the bus of a stiff grid (1 pu behind no impedance), its EMF set so
    // that it drives I0 = ratio·imax·sr into the bus through z/sr. The network solution injects I0 below the
    // limit and I0 clipped to imax·sr beyond it, which reads exactly at the limit either way: the record's flag
    // is what the solution did. An ideal unit imposes its bus voltage, so the grid stands behind j0.1 there.
    struct Case { const char* label; double ratio; GridFormingSettings settings; double flag; };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"below the limit", 0.99, {}, 0.0},
        {"beyond the limit", 1.01, {}, 1.0},
        {"far beyond it (a fault at the bus)", 5.0, {}, 1.0},
        {"no limit", 5.0, {.imax = inf}, 0.0},
        {"an ideal source is never limited", 5.0, {.xc = 0.0, .rc = 0.0}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const bool ideal = c.settings.xc == 0.0;
        RNetwork net(1, 1.0);
        std::vector<std::unique_ptr<Device>> devices;
        devices.push_back(std::make_unique<Grid>(0, GridSettings{.zth = ideal ? 0.1i : 0.0}));
        devices.push_back(std::make_unique<GridForming>(0, 2.0, c.settings));
        RMSSimulator sim(std::move(net), std::move(devices));
        sim.yload = Eigen::VectorXcd::Zero(1);
        dynamic_cast<Grid&>(sim.device(0)).e0 = 1.0;
        const GridForming& gfm = dynamic_cast<const GridForming&>(sim.device(1));
        const double limit = 1.2 * 2.0;  // imax·sr, network pu
        const std::complex<double> driven = std::polar(c.ratio * limit, -0.3);
        const std::complex<double> e = 1.0 + gfm.z / gfm.sr * driven;
        const Eigen::VectorXd x{{0.0, std::arg(e), 1.0, 0.0, 0.0, std::abs(e), 0.0, 0.0, 0.0}};
        const NetworkSolution& s = sim.solve_network(x, 0.0);
        if (!ideal) {
            // Exact to rounding: |I0| of a few pu.
            EXPECT_NEAR(std::abs(s.Idev[1]), c.flag == 1.0 ? limit : c.ratio * limit, 1e-14);
        }
        const Outputs out = gfm.outputs(std::span<const double>(x.data() + 1, 8), s.V[0], s.Idev[1], 0.0,
                                        s.limited[1] != 0);
        ASSERT_EQ(out.size(), 6u);
        EXPECT_EQ(out[5].first, "limited");
        EXPECT_EQ(out[5].second, c.flag);
    }
}

TEST(GridForming, PowerLimitIntegrator) {
    struct Case { double pf; double xl; double dxl; };
    // Window [−1, 1], k = ki_lim·mp = 0.4.
    const Case cases[] = {
        {1.2, 0.0, 0.4 * (1.0 - 1.2)},      // above pmax: winds down
        {0.5, -0.05, 0.4 * (1.0 - 0.5)},    // back inside with xl < 0: winds up
        {0.5, 0.0, 0.0},                    // inside at zero: rests
        {-1.3, 0.0, 0.4 * (-1.0 + 1.3)},    // below pmin: winds up
        {-0.5, 0.05, 0.4 * (-1.0 + 0.5)},   // back inside with xl > 0: winds down
        {0.5, 1e-9, 0.4 * (-1.0 - 0.5)},    // zero attracts from above
        {0.5, -1e-9, 0.4 * (1.0 - 0.5)},    // and from below
        {-1.3, -0.05, 0.4 * (1.0 + 1.3)},   // xl < 0 has priority even below pmin
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pf " << c.pf << " xl " << c.xl);
        GridForming gfm(0, 1.0);
        const std::array<double, 8> x = {0.0, 1.0, c.pf, 0.0, 1.0, c.xl, 0.0, 0.0};
        std::array<double, 8> dx{};
        gfm.deriv(x, 1.0, 0.0, 0.0, dx);
        EXPECT_NEAR(dx[5], c.dxl, 1e-15);
    }
}

// The integrator's value at the three later stages of a step, where only it differs from the start.
StageStates stages_of(const std::array<double, 8>& start, std::array<std::array<double, 8>, 3>& stages,
                      const std::array<double, 3>& xl) {
    for (std::size_t k = 0; k < 3; ++k) {
        stages[k] = start;
        stages[k][5] = xl[k];
    }
    return {stages[0], stages[1], stages[2]};
}

TEST(GridForming, StepAcrossZeroInsideTheWindowEndsAtZero) {
    struct Case { const char* label; double before; std::array<double, 3> stages; double after; double pf; double xl; };
    // Window [−1, 1] without battery.
    const Case cases[] = {
        {"from below, inside", -1e-4, {-5e-5, -4e-5, 1e-5}, 2e-5, 0.5, 0.0},
        {"from above, inside", 1e-4, {4e-5, 3e-5, -1e-5}, -3e-5, -0.5, 0.0},
        {"at the window's edge", -1e-4, {-5e-5, -4e-5, 1e-5}, 2e-5, 1.0, 0.0},
        {"from above while above pmax: winds on", 1e-4, {4e-5, 3e-5, -1e-5}, -3e-5, 1.2, -3e-5},
        {"from below while below pmin: winds on", -1e-4, {-4e-5, -3e-5, 1e-5}, 3e-5, -1.2, 3e-5},
        {"unwinding without reaching zero", -1e-4, {-6e-5, -6e-5, -2e-5}, -2e-5, 0.5, -2e-5},
        {"from zero", 0.0, {-1e-5, -1e-5, -2e-5}, -2e-5, 1.2, -2e-5},
        // A stage beyond zero was pulled back the other way: the step's end is chatter around zero.
        {"thrown back below", -1e-4, {2e-5, -2e-4, -3e-4}, -3e-4, 0.5, 0.0},
        {"thrown back above", 1e-4, {-1e-5, 1.5e-4, 2e-4}, 2e-4, -0.5, 0.0},
        {"a stage beyond zero, the end short of it", -1e-4, {1e-5, -3e-5, -2e-5}, -2e-5, 0.5, 0.0},
        // Every stage on the start's side: the filtered power grazed the window's edge between the step's ends
        // (above pmax in its middle, inside at both ends) and the integrator wound on, as it should.
        {"grazing pmax, wound on below", -1e-4, {-1.5e-4, -2e-4, -3e-4}, -3e-4, 0.5, -3e-4},
        {"grazing pmin, wound on above", 1e-4, {1.5e-4, 2e-4, 3e-4}, 3e-4, -0.5, 3e-4},
        {"winding on below while above pmax", -1e-4, {-2e-4, -2e-4, -3e-4}, -3e-4, 1.2, -3e-4},
        {"winding on above while below pmin", 1e-4, {2e-4, 2e-4, 3e-4}, 3e-4, -1.2, 3e-4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const GridForming gfm(0, 1.0);
        const std::array<double, 8> start = {0.1, 1.0, c.pf, 0.2, 1.0, c.before, 0.0, 0.0};
        std::array<std::array<double, 8>, 3> stages{};
        std::array<double, 8> end = {0.1, 1.0, c.pf, 0.2, 1.0, c.after, 0.0, 0.0};
        gfm.end_step(start, stages_of(start, stages, c.stages), end);
        EXPECT_EQ(end[5], c.xl);
        EXPECT_EQ(end[2], c.pf);  // only the integrator is held
    }
    // A battery at its lowest charge closes the discharging side: 0.5 pu is then above the window.
    const GridForming empty(0, 0.5, {.battery = converter_limited_battery(0.0)});
    const std::array<double, 8> start = {0.0, 1.0, 0.5, 0.0, 1.0, 1e-4, 0.0, 0.0};
    std::array<std::array<double, 8>, 3> stages{};
    std::array<double, 8> end = {0.0, 1.0, 0.5, 0.0, 1.0, -1e-5, 0.0, 0.0};
    ASSERT_LT(empty.plim(0.0, 0.0).second, 0.5);
    empty.end_step(start, stages_of(start, stages, {5e-5, 4e-5, -1e-5}), end);
    EXPECT_EQ(end[5], -1e-5);
}

TEST(GridForming, AWindowSideWithoutLimitNeverHoldsTheIntegratorOffZero) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* label;
        double pmax, pmin, mp, pf, xl;
        double dxl;    // the integrator's rate at (pf, xl)
        double after;  // its value at a step's end, every stage on the start's side
        double held;   // what end_step leaves of it
    };
    // The pull back toward zero is the distance to the limit: without a limit it has no finite value, and the
    // integrator returns to zero at the step's end instead; a droop of 0 (k = 0) must not make 0·inf of it.
    // k = ki_lim·mp = 0.4 with mp 0.02.
    const Case cases[] = {
        {"below zero, no upper limit", inf, -1.0, 0.02, 0.5, -1e-4, 0.0, -1e-4, 0.0},
        {"below zero, no upper limit, mp 0", inf, -1.0, 0.0, 0.5, -1e-4, 0.0, -1e-4, 0.0},
        {"above zero, no lower limit", 1.0, -inf, 0.02, 0.5, 1e-4, 0.0, 1e-4, 0.0},
        {"below zero, no upper limit, power below pmin", inf, 0.6, 0.02, 0.5, -1e-4, 0.0, -1e-4, 0.0},
        {"beyond a finite pmax, no lower limit: winds", 1.0, -inf, 0.02, 1.5, 0.0, 0.4 * (1.0 - 1.5), -1e-4, -1e-4},
        {"short of a finite pmin, no upper limit: winds", inf, 0.6, 0.02, 0.5, 1e-4, 0.4 * (0.6 - 0.5), 2e-4, 2e-4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const GridForming gfm(0, 1.0, {.mp = c.mp, .pmax = c.pmax, .pmin = c.pmin});
        const std::array<double, 8> start = {0.0, 1.0, c.pf, 0.0, 1.0, c.xl, 0.0, 0.0};
        std::array<double, 8> dx{};
        gfm.deriv(start, 1.0, 0.0, 0.0, dx);
        EXPECT_NEAR(dx[5], c.dxl, 1e-15);
        for (const double d : dx) EXPECT_TRUE(std::isfinite(d));
        std::array<std::array<double, 8>, 3> stages{};
        std::array<double, 8> end = start;
        end[5] = c.after;
        gfm.end_step(start, stages_of(start, stages, {c.after, c.after, c.after}), end);
        EXPECT_EQ(end[5], c.held);
    }
}

TEST(GridForming, QuietRunSettlesTheIntegratorFromEitherSide) {
    // A droop inverter at half load behind j0.1 from a stiff grid, started with the integrator a little off
    // zero and its power inside the window: zero pulls at 0.4·(1 − 0.5) = 0.2/s from below and 0.4·(−1 − 0.5)
    // = −0.6/s from above, so one step of 1 ms carries every stage across zero and the run must hold it there.
    for (const double xl0 : {-1e-4, 1e-4, -3e-4, 3e-4}) {
        SCOPED_TRACE(xl0);
        const std::unique_ptr<RMSSimulator> sim = cases::droop_inverter();
        Eigen::VectorXd x0 = sim->initialize();
        const std::size_t xl = sim->device(1).idx.first + 5;
        x0[static_cast<Eigen::Index>(xl)] = xl0;
        sim->x0 = x0;
        const RunResult r = sim->run(2.0, 0.001, {}, 1);
        EXPECT_EQ(r.x[static_cast<Eigen::Index>(xl)], 0.0);
        // Over the second second the electromechanical swing that the offset started has died out below 1e-10
        // pu; a chattering integrator moves the frequency by its own size, 1e-4.
        const std::vector<double>& f = *r.device("GFM")->find("f");
        const auto [lo, hi] = std::minmax_element(f.begin() + 1000, f.end());
        EXPECT_LT(*hi - *lo, 1e-9);
    }
}

TEST(GridForming, DroopVsmAndBiases) {
    // Droop: the omega state is frozen and the angle moves with mp·(pref − pf) + xl + w_bias.
    GridForming droop(0, 1.0);
    droop.pref = 0.5;
    droop.w_bias = 0.001;
    const std::array<double, 8> xd = {0.0, 1.0, 0.3, 0.0, 1.0, 0.0, 0.0, 0.0};
    std::array<double, 8> dx{};
    droop.deriv(xd, 1.0, 0.0, 0.0, dx);
    EXPECT_EQ(dx[1], 0.0);
    EXPECT_NEAR(dx[0], droop.wb * (0.02 * 0.2 + 0.001), 1e-12);

    // VSM: with p = pref and xl = 0 the rotor rests at 1 + w_bias.
    GridForming vsm(0, 1.0, {.mode = "vsm"});
    vsm.pref = 0.5;
    vsm.w_bias = 0.001;
    const std::array<double, 8> xv = {0.0, 1.001, 0.5, 0.0, 1.0, 0.0, 0.0, 0.0};
    vsm.deriv(xv, 1.0, 0.5, 0.0, dx);
    EXPECT_NEAR(dx[1], 0.0, 1e-12);
    EXPECT_NEAR(dx[0], vsm.wb * 0.001, 1e-10);

    // v_bias lifts the EMF set-point at once.
    GridForming biased(0, 1.0);
    biased.vset = 1.02;
    biased.qref = 0.1;
    biased.v_bias = 0.05;
    const std::array<double, 8> xb = {0.0, 1.0, 0.0, 0.1, 1.02, 0.0, 0.0, 0.0};
    biased.deriv(xb, 1.0, 0.0, 0.0, dx);
    EXPECT_NEAR(dx[4], 0.05 / 0.02, 1e-12);
}

TEST(GridForming, BatteryStatesFollowTheDeliveredPower) {
    GridForming gfm(0, 0.5, {.battery = converter_limited_battery(0.6)});
    gfm.sr = 0.5;
    const std::array<double, 8> x = {0.0, 1.0, 0.2, 0.0, 1.0, 0.0, 0.6, 0.0};
    std::array<double, 8> dx{};
    // 0.1 network pu delivered is 0.2 device pu, 100 kW from the pack: it discharges.
    gfm.deriv(x, 1.0, 0.1, 0.0, dx);
    const circuits::BatteryDerivatives want = gfm.battery->derivatives(100.0, 0.6, 0.0);
    EXPECT_LT(dx[6], 0.0);
    EXPECT_GT(dx[7], 0.0);
    EXPECT_DOUBLE_EQ(dx[6], want.dsoc_dt);
    EXPECT_DOUBLE_EQ(dx[7], want.dv1_dt);
    // The pack current drains its charge: dsoc/dt = −i/(3600·Q).
    EXPECT_NEAR(dx[6], -want.i / (3600.0 * gfm.battery->q_ah()), 1e-15);

    GridForming plain(0, 0.5);
    plain.deriv(x, 1.0, 0.1, 0.0, dx);
    EXPECT_EQ(dx[6], 0.0);
    EXPECT_EQ(dx[7], 0.0);
}

}  // namespace
}  // namespace tarvolt::der::dynamics
