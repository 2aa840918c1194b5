#include <cmath>
#include <complex>
#include <functional>
#include <optional>

#include <Eigen/LU>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/dynamics/grid_forming.hpp"
#include "der/dynamics/rms_cases.hpp"
#include "der/dynamics/simulator.hpp"

namespace tarvolt::der::dynamics {
namespace {

using cases::Probe;
using C = std::complex<double>;

// Direct solutions of well-conditioned systems of these sizes agree to about 1e-13.
constexpr double SOLVE = 1e-11;

void expect_simulation_error(const std::function<void()>& call, const char* message) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const core::SimulationError& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

// Grid behind zth at bus 0, line j0.2 to bus 1 with a load, and the extra devices.
std::unique_ptr<RMSSimulator> feeder(C zth, std::vector<std::unique_ptr<Device>> extra) {
    RNetwork net(2, 100.0);
    net.add_line(0, 1, 0.01, 0.2);
    net.add_load(1, 0.3, 0.1);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0, GridSettings{.zth = zth}));
    for (auto& d : extra) devices.push_back(std::move(d));
    auto sim = std::make_unique<RMSSimulator>(std::move(net), std::move(devices));
    (void)sim->initialize();
    return sim;
}

TEST(NetworkSolution, MatchesADirectDenseSolveOnBothFactorPaths) {
    // 30 buses go through the dense LU, 200 through the sparse one; both must solve Yw·V = Σ E/Z + loads.
    static_assert(RMSSimulator::DENSE_LIMIT >= 30 && RMSSimulator::DENSE_LIMIT < 200);
    for (const int n : {30, 200}) {
        SCOPED_TRACE(n);
        auto sim = cases::meshed(n);
        const Eigen::VectorXd x = sim->initialize();
        const NetworkSolution& s = sim->solve_network(x, 0.0);
        Eigen::MatrixXcd yw(sim->net.ybus());
        Eigen::VectorXcd inj = Eigen::VectorXcd::Zero(n);
        for (Eigen::Index b = 0; b < n; ++b) yw(b, b) += sim->yload[b];
        for (const auto& d : sim->devices()) {
            const Source src = d->source(std::span<const double>(x.data() + d->idx.first, d->idx.size), 0.0);
            yw(d->bus(), d->bus()) += 1.0 / src.z;
            inj[d->bus()] += src.e / src.z;
        }
        const Eigen::VectorXcd v = yw.fullPivLu().solve(inj);
        EXPECT_LT((s.V - v).cwiseAbs().maxCoeff(), SOLVE);
        // Started from its own load flow: the solution gives back the load-flow voltages.
        EXPECT_LT((s.V - sim->V0).cwiseAbs().maxCoeff(), 1e-8);
    }
}

TEST(NetworkSolution, FaultsBelowTheBoltedThresholdImposeZero) {
    auto sim = feeder({0.0, 0.05}, {});
    const double base11 = Eigen::MatrixXcd(sim->base())(1, 1).real();
    struct Case {
        double z;
        bool bolted;
    };
    for (const Case c : {Case{0.0, true}, Case{0.9e-9, true}, Case{1e-9, false}}) {
        SCOPED_TRACE(c.z);
        sim->faults = {{1, c.z}};
        sim->dirty = true;
        const Eigen::MatrixXcd yb(sim->base());
        if (c.bolted) {
            EXPECT_EQ(sim->fixed_fault().size(), 1u);
            EXPECT_EQ(yb(1, 1).real(), base11);
            EXPECT_EQ(sim->solve_network(*sim->x0, 0.0).V[1], C(0.0, 0.0));
        } else {
            EXPECT_TRUE(sim->fixed_fault().empty());
            EXPECT_NEAR(yb(1, 1).real() - base11, 1e9, 1e-6);  // 1/1e-9 added to the diagonal
        }
    }
}

TEST(NetworkSolution, IdealSourceDeliversWhatTheNetworkDraws) {
    std::vector<std::unique_ptr<Device>> extra;
    auto probe = std::make_unique<Probe>(0, 0, "inj");
    probe->inject = C(0.1, 0.02);
    extra.push_back(std::move(probe));
    auto sim = feeder(0.0, std::move(extra));
    const NetworkSolution& s = sim->solve_network(*sim->x0, 0.0);
    const Eigen::VectorXcd inet = sim->base() * s.V;
    EXPECT_NEAR(std::abs(s.V[0] - 1.0), 0.0, 1e-12);  // the grid's EMF, from its own initial state
    EXPECT_NEAR(std::abs(s.Idev[0] - (inet[0] - C(0.1, 0.02))), 0.0, 1e-14);
    EXPECT_EQ(s.Idev[1], C(0.1, 0.02));
    EXPECT_NEAR(std::abs(inet[1]), 0.0, 1e-14);  // bus 1: nothing but its load
}

TEST(NetworkSolution, IdealSourceOnAnImposedBusIsShortCircuited) {
    auto sim = feeder(0.0, {});
    sim->faults = {{0, 0.0}};
    sim->dirty = true;
    expect_simulation_error([&] { (void)sim->solve_network(*sim->x0, 0.0); }, "source idéale Grid court-circuitée");
    std::vector<std::unique_ptr<Device>> extra;
    extra.push_back(std::make_unique<Grid>(0, GridSettings{.name = "G2"}));
    auto two = feeder(0.0, std::move(extra));
    expect_simulation_error([&] { (void)two->solve_network(*two->x0, 0.0); }, "source idéale G2 court-circuitée");
}

TEST(NetworkSolution, LimitedSourceInjectsItsLimitAtTheAngleOfItsUnclippedCurrent) {
    std::vector<std::unique_ptr<Device>> extra;
    extra.push_back(std::make_unique<GridForming>(1, 100.0, GridFormingSettings{.p_set = 0.6}));
    auto sim = feeder({0.0, 0.1}, std::move(extra));
    GridForming& gfm = dynamic_cast<GridForming&>(sim->device(1));
    const Eigen::VectorXd x = *sim->x0;
    gfm.imax_pu.reset();
    // Unlimited, then limited at two thirds of that current: |I| = 1.5·imax·sr.
    const C free_current = sim->solve_network(x, 0.0).Idev[1];
    gfm.imax_pu = std::abs(free_current) / 1.5;
    const NetworkSolution& s = sim->solve_network(x, 0.0);
    EXPECT_NEAR(std::abs(s.Idev[1]), *gfm.imax_pu, 1e-15);
    EXPECT_NEAR(std::arg(s.Idev[1]), std::arg(free_current), 1e-14);
    // KCL at bus 1 with the fixed injection: the network draws exactly what the inverter gives.
    const Eigen::VectorXcd inet = sim->base() * s.V;
    EXPECT_NEAR(std::abs(inet[1] - s.Idev[1]), 0.0, 1e-13);
    EXPECT_EQ(sim->factor_cache_size(), 2u);  // with and without the inverter's admittance

    // A bolted fault at its terminals: the bus stays at 0 V and the inverter gives its limit.
    sim->faults = {{1, 0.0}};
    sim->dirty = true;
    const Source src = gfm.source(std::span<const double>(x.data() + gfm.idx.first, gfm.idx.size), 0.0);
    gfm.imax_pu = 1.2;
    const NetworkSolution& f = sim->solve_network(x, 0.0);
    EXPECT_EQ(f.V[1], C(0.0, 0.0));
    EXPECT_NEAR(std::abs(f.Idev[1]), 1.2, 1e-15);
    EXPECT_NEAR(std::arg(f.Idev[1]), std::arg(src.e / src.z), 1e-14);
}

// Two grid-forming units of 1 MVA on a 1 MVA base (sr 1), A exporting and B importing, beyond a stiff grid:
//
//   Grid (zth 0) ── bus 0 ── j0.3 ── bus 1 (A: p_set 1.2, imax_a) ── 0.01 + j0.05 ── bus 2 (B: p_set −1.3, imax 0.9)
std::unique_ptr<RMSSimulator> exporter_and_importer(std::optional<double> imax_a) {
    RNetwork net(3, 1.0);
    (void)net.add_line(0, 1, 0.0, 0.3);
    (void)net.add_line(1, 2, 0.01, 0.05);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0));
    devices.push_back(std::make_unique<GridForming>(1, 1.0, GridFormingSettings{.p_set = 1.2, .name = "A"}));
    devices.push_back(
        std::make_unique<GridForming>(2, 1.0, GridFormingSettings{.p_set = -1.3, .imax = 0.9, .name = "B"}));
    auto sim = std::make_unique<RMSSimulator>(std::move(net), std::move(devices));
    dynamic_cast<GridForming&>(sim->device(1)).imax_pu = imax_a;
    (void)sim->initialize();
    return sim;
}

// The current the EMF of device k drives into its bus at the voltages of s.
C driven(const RMSSimulator& sim, const NetworkSolution& s, const Eigen::VectorXd& x, std::size_t k) {
    const Device& d = sim.device(k);
    const Source src = d.source(std::span<const double>(x.data() + d.idx.first, d.idx.size), 0.0);
    return (src.e - s.V[d.bus()]) / src.z;
}

TEST(NetworkSolution, ALimitedSourceReturnsToTheMatrixWhenAnotherLimitBringsItsCurrentBackWithinItsOwn) {
    // At the initial state both units drive more than their limits: A is limited, then B, whose import falls to
    // 0.9 pu; the voltage at A's bus rises and A's EMF then drives less than its limit of 1.05. The solution
    // that holds is A in the matrix and B alone at its limit: the one reached when A has no limit at all.
    auto sim = exporter_and_importer(1.05);
    auto free_a = exporter_and_importer(std::nullopt);
    const Eigen::VectorXd x = *sim->x0;
    ASSERT_EQ(x, *free_a->x0);  // the limit plays no part in the initial state
    const Eigen::VectorXcd v_free = free_a->solve_network(x, 0.0).V;
    const NetworkSolution& s = sim->solve_network(x, 0.0);
    // A: back in the matrix, its current the one its EMF drives, within its limit (0.9288 pu).
    EXPECT_EQ(s.Idev[1], driven(*sim, s, x, 1));
    EXPECT_NEAR(std::abs(s.Idev[1]), 0.928801, 1e-6);  // six figures of the unlimited run
    // B: at its limit, its EMF driving beyond it.
    EXPECT_NEAR(std::abs(s.Idev[2]), 0.9, 1e-15);
    EXPECT_GT(std::abs(driven(*sim, s, x, 2)), 0.9);
    // Same voltages as without A's limit: both solutions are the one configuration, reached by other passes.
    EXPECT_LT((s.V - v_free).cwiseAbs().maxCoeff(), SOLVE);
    // KCL at every bus: the network draws what the devices inject there.
    const Eigen::VectorXcd inet = sim->base() * s.V;
    EXPECT_NEAR(std::abs(inet[0] - s.Idev[0]), 0.0, SOLVE);
    EXPECT_NEAR(std::abs(inet[1] - s.Idev[1]), 0.0, SOLVE);
    EXPECT_NEAR(std::abs(inet[2] - s.Idev[2]), 0.0, SOLVE);
}

// A 1 MVA grid-forming unit (z = 0.01 + j0.15, imax 1.2) alone on a capacitor bank of −j0.3, 1 MVA base, its
// EMF set so that in the matrix it drives 1.5·imax at −0.4 rad: E = 1.8∠−0.4 · (z − j0.3).
//
//   bus 0 ── GridForming "GFM" ── bank −j0.3 to ground
struct UnitOnABank {
    std::unique_ptr<RMSSimulator> sim;
    Eigen::VectorXd x;
    C matrix_current;
    C bank;  // admittance
};
UnitOnABank unit_on_a_capacitor_bank() {
    RNetwork net(1, 1.0);
    const C bank = 1.0 / C(0.0, -0.3);
    net.set_shunt(0, bank);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<GridForming>(0, 1.0, GridFormingSettings{}));
    auto sim = std::make_unique<RMSSimulator>(std::move(net), std::move(devices));
    sim->yload = Eigen::VectorXcd::Zero(1);
    const GridForming& gfm = dynamic_cast<const GridForming&>(sim->device(0));
    const C matrix_current = std::polar(1.5 * 1.2, -0.4);
    const C e = matrix_current * (gfm.z + C(0.0, -0.3));
    Eigen::VectorXd x{{std::arg(e), 1.0, 0.0, 0.0, std::abs(e), 0.0, 0.0, 0.0}};
    return {std::move(sim), std::move(x), matrix_current, bank};
}

TEST(NetworkSolution, ASourceWhoseLimitWouldToggleEndsAtItsLimit) {
    // The bank is twice the unit's coupling reactance with the other sign. Held at the limit, the bus voltage
    // V = I_lim·(−j0.3) leaves (E − V)/z at |1 + (−j0.3/z)·(1 − 1/1.5)| = 0.33918 of the matrix current, within
    // the limit. No pass is consistent: released once, limited again, it stays at its limit, at the angle of the
    // current it drives in the matrix.
    const UnitOnABank u = unit_on_a_capacitor_bank();
    const NetworkSolution& s = u.sim->solve_network(u.x, 0.0);
    EXPECT_NEAR(std::abs(s.Idev[0]), 1.2, 1e-15);
    EXPECT_NEAR(std::arg(s.Idev[0]), -0.4, 1e-14);
    // The hand value to eight figures.
    EXPECT_NEAR(std::abs(driven(*u.sim, s, u.x, 0)) / std::abs(u.matrix_current), 0.33918173, 1e-8);
    EXPECT_NEAR(std::abs(s.V[0] - s.Idev[0] / u.bank), 0.0, 1e-15);  // the bank draws all of it
}

TEST(NetworkSolution, TheRecordedLimitedFlagIsWhatTheSolutionDid) {
    // The unit on the bank ends held at its limit though its EMF drives less than that at the voltage of the
    // solution: the record reads it limited, at the limit.
    UnitOnABank u = unit_on_a_capacitor_bank();
    u.sim->x0 = u.x;
    const RunResult r = u.sim->run(0.0);
    const DeviceSeries* gfm = r.device("GFM");
    ASSERT_NE(gfm, nullptr);
    ASSERT_EQ(gfm->find("limited")->size(), 1u);
    EXPECT_NEAR(gfm->find("I")->front(), 1.2, 1e-15);
    EXPECT_EQ(gfm->find("limited")->front(), 1.0);
}

TEST(NetworkSolution, AnAddedCurrentLimitReachesAnyVoltageSource) {
    // A synchronous machine has no limit of its own; one set by name during a run is enforced like an inverter's.
    auto sim = cases::smib();
    (void)sim->initialize();
    sim->faults = {{1, 0.0}};
    sim->dirty = true;
    const Eigen::VectorXd x = *sim->x0;
    EXPECT_GT(std::abs(sim->solve_network(x, 0.0).Idev[1]), 4.0);  // |E'|/x'd = 4.4 pu into the fault
    sim->device(1).set_attribute("imax", 0.5);
    EXPECT_NEAR(std::abs(sim->solve_network(x, 0.0).Idev[1]), 0.5, 1e-15);
}

TEST(NetworkSolution, FactorsAreCachedPerConfigurationAndVersion) {
    auto sim = feeder({0.0, 0.05}, {});
    const Eigen::VectorXd x = *sim->x0;
    (void)sim->solve_network(x, 0.0);
    const long ver = sim->version();
    (void)sim->solve_network(x, 0.0);
    EXPECT_EQ(sim->factor_cache_size(), 1u);
    EXPECT_EQ(sim->version(), ver);
    sim->dirty = true;
    (void)sim->solve_network(x, 0.0);
    EXPECT_EQ(sim->version(), ver + 1);
    EXPECT_EQ(sim->factor_cache_size(), 1u);
    // Every new source impedance is a new configuration; the 66th empties the cache.
    Grid& grid = dynamic_cast<Grid&>(sim->device(0));
    for (int k = 1; k <= 64; ++k) {
        grid.zth = C(0.0, 0.05 + 0.001 * k);
        (void)sim->solve_network(x, 0.0);
    }
    EXPECT_EQ(sim->factor_cache_size(), 65u);
    grid.zth = C(0.0, 0.2);
    (void)sim->solve_network(x, 0.0);
    EXPECT_EQ(sim->factor_cache_size(), 1u);
}

TEST(NetworkSolution, FloatingPartOfTheNetworkIsSingular) {
    RNetwork net(3);
    net.add_line(0, 1, 0.0, 0.1);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0));
    RMSSimulator sim(std::move(net), std::move(devices));
    // Bus 2 is connected to nothing; bus 1 only through a line.
    sim.yload = Eigen::VectorXcd::Zero(3);
    expect_simulation_error([&] { (void)sim.solve_network(Eigen::VectorXd::Zero(1), 0.0); },
                            "réseau singulier : une partie du réseau n'a ni source ni charge (noeud 2)");
    RMSSimulator fresh(RNetwork(1), {});
    expect_simulation_error([&] { (void)fresh.solve_network(Eigen::VectorXd(), 0.0); },
                            "simulateur non initialisé : charges inconnues");
}

// Grid behind j0.1 at bus 0, a chain of lines j0.1 with a load of 0.01 pu on each bus up to bus n − 3, and
// the last two buses joined by a line j0.1 to each other only, the second with the load `island_load`:
//
//   Grid ─ 0 ─ 1 ─ … ─ n−3        n−2 ─ n−1 (island_load)
std::unique_ptr<RMSSimulator> chain_with_island(int n, double island_load) {
    RNetwork net(n);
    for (int b = 0; b + 3 < n; ++b) (void)net.add_line(b, b + 1, 0.0, 0.1);
    (void)net.add_line(n - 2, n - 1, 0.0, 0.1);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0, GridSettings{.zth = C(0.0, 0.1)}));
    auto sim = std::make_unique<RMSSimulator>(std::move(net), std::move(devices));
    sim->yload = Eigen::VectorXcd::Zero(n);
    for (int b = 1; b + 2 < n; ++b) sim->yload[b] = 0.01;
    sim->yload[n - 1] = island_load;
    return sim;
}

TEST(NetworkSolution, NearBoltedFaultBesideALightlyLoadedIslandIsSolved) {
    // A fault of 1.5e-9 pu (an admittance of 6.7e8 pu) at bus 1 and an island loaded with 1e-6 pu: the pivots
    // span fifteen decades, yet each part is well posed. The island has no source, so its voltages are 0.
    for (const int n : {5, 60}) {
        SCOPED_TRACE(n);
        auto sim = chain_with_island(n, 1e-6);
        sim->faults = {{1, C(1.5e-9, 0.0)}};
        sim->dirty = true;
        dynamic_cast<Grid&>(sim->device(0)).e0 = 1.0;
        const NetworkSolution& s = sim->solve_network(Eigen::VectorXd::Zero(1), 0.0);
        // The dense full-pivoting solve of the same equations, the grid as E/Z behind its impedance.
        Eigen::MatrixXcd yw(sim->base());
        yw(0, 0) += 1.0 / C(0.0, 0.1);
        Eigen::VectorXcd inj = Eigen::VectorXcd::Zero(n);
        inj[0] = 1.0 / C(0.0, 0.1);
        const Eigen::VectorXcd v = yw.fullPivLu().solve(inj);
        EXPECT_LT((s.V - v).cwiseAbs().maxCoeff(), SOLVE);
        // Nearly all of the EMF falls across zth and the first line: 1/(j0.2) flows into the fault.
        EXPECT_NEAR(std::abs(s.Idev[0]), 5.0, 1e-6);
        EXPECT_EQ(s.V[n - 1], 0.0);
    }
}

TEST(NetworkSolution, FloatingPartIsNamedOnBothFactorPaths) {
    for (const int n : {5, 60}) {
        SCOPED_TRACE(n);
        auto sim = chain_with_island(n, 0.0);
        expect_simulation_error([&] { (void)sim->solve_network(Eigen::VectorXd::Zero(1), 0.0); },
                                n == 5 ? "réseau singulier : une partie du réseau n'a ni source ni charge (noeuds 3, 4)"
                                       : "réseau singulier : une partie du réseau n'a ni source ni charge (noeuds 58, 59)");
    }
    // Named buses are named by their names.
    auto sim = chain_with_island(5, 0.0);
    sim->net.names = std::vector<std::string>{"A", "B", "C", "D", "E"};
    expect_simulation_error([&] { (void)sim->solve_network(Eigen::VectorXd::Zero(1), 0.0); },
                            "réseau singulier : une partie du réseau n'a ni source ni charge (noeuds D, E)");
}

TEST(NetworkSolution, CancellingAdmittancesAreNotCalledAFloatingPart) {
    // Bus 1 hangs on the grid's bus through j0.1 and −j0.1 in parallel: tied to the source, and yet its row
    // sums to nothing. The refusal says what the elimination found.
    RNetwork net(2);
    (void)net.add_line(0, 1, 0.0, 0.1);
    (void)net.add_line(0, 1, 0.0, -0.1);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0));
    RMSSimulator sim(std::move(net), std::move(devices));
    sim.yload = Eigen::VectorXcd::Zero(2);
    expect_simulation_error([&] { (void)sim.solve_network(Eigen::VectorXd::Zero(1), 0.0); },
                            "réseau singulier : pivot de 0.0 pu au noeud 1 pour des admittances de 10.0 pu");
    // The same bus at the end of a loaded chain of 60, on the sparse path: bus 58 hangs on bus 57 by the two
    // lines, and bus 59, its island line open, holds only its load.
    auto chain = chain_with_island(60, 0.01);
    chain->net.lines[57].in_service = false;
    (void)chain->net.add_line(57, 58, 0.0, 0.1);
    (void)chain->net.add_line(57, 58, 0.0, -0.1);
    expect_simulation_error([&] { (void)chain->solve_network(Eigen::VectorXd::Zero(1), 0.0); },
                            "réseau singulier : la factorisation creuse trouve un pivot nul");
}

}  // namespace
}  // namespace tarvolt::der::dynamics
