#include <cmath>
#include <complex>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/dynamics/grid_forming.hpp"
#include "der/dynamics/rms_cases.hpp"
#include "der/dynamics/simulator.hpp"

namespace tarvolt::der::dynamics {
namespace {

using cases::Probe;
using C = std::complex<double>;

// The load flow stops at |mismatch| ≤ 1e-8 pu at worst; most cases reach 1e-12.
constexpr double SOLVED = 1e-8;

std::unique_ptr<RMSSimulator> build(RNetwork net, std::vector<std::unique_ptr<Device>> devices) {
    return std::make_unique<RMSSimulator>(std::move(net), std::move(devices));
}

TEST(InitialPowerFlow, NeedsAReferenceBus) {
    RNetwork net(2);
    net.add_line(0, 1, 0.0, 0.1);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<SyncGen>(1, 1.0));
    auto sim = build(std::move(net), std::move(devices));
    try {
        (void)sim->power_flow();
        ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "aucun noeud de référence : déclarer un Grid ou un dispositif slack=True");
    }
}

TEST(InitialPowerFlow, SingleBusAndItsLoadAdmittance) {
    // Nothing to solve: the grid holds 0.95 pu and takes the whole load; yload = conj(S)/|V|².
    RNetwork net(1);
    net.add_load(0, 0.5, 0.2);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0, GridSettings{.v_set = 0.95}));
    auto sim = build(std::move(net), std::move(devices));
    (void)sim->initialize();
    EXPECT_EQ(sim->V0[0], C(0.95, 0.0));
    EXPECT_NEAR(std::abs(sim->yload[0] - C(0.5, -0.2) / 0.9025), 0.0, 1e-15);
    EXPECT_NEAR(sim->yload[0].real(), 0.5540, 5e-5);
    EXPECT_NEAR(sim->yload[0].imag(), -0.2216, 5e-5);
    EXPECT_NEAR(std::abs(sim->power_flow().S_dev[0] - C(0.5, 0.2)), 0.0, 1e-15);
    EXPECT_TRUE(sim->dirty);
}

// Grid (100 MVA) and a 50 MVA machine on bus 0, a line to a loaded bus 1.
std::unique_ptr<RMSSimulator> shared_reference(std::unique_ptr<Device> second) {
    RNetwork net(2, 100.0);
    net.add_line(0, 1, 0.01, 0.1);
    net.add_load(1, 0.8, 0.3);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0, GridSettings{.v_set = 1.0}));
    devices.push_back(std::move(second));
    return build(std::move(net), std::move(devices));
}

TEST(InitialPowerFlow, GridAndMachineShareTheReferenceBus) {
    auto sim = shared_reference(std::make_unique<SyncGen>(0, 50.0, SyncGenSettings{.p_set = 0.4, .v_set = 1.03}));
    const PowerFlowResult pf = sim->power_flow();
    EXPECT_NEAR(std::abs(pf.V[0]), 1.03, 1e-15);  // the later device's set-point
    EXPECT_EQ(std::arg(pf.V[0]), 0.0);
    EXPECT_NEAR(pf.S_dev[1].real(), 0.4 * 0.5, 1e-15);
    const C need = pf.V[0] * std::conj((sim->net.ybus() * pf.V)[0]);
    EXPECT_NEAR(pf.S_dev[0].real() + pf.S_dev[1].real(), need.real(), 1e-12);
    EXPECT_NEAR(pf.S_dev[0].imag(), 2.0 * pf.S_dev[1].imag(), 1e-12);  // by rating, 100 : 50
    EXPECT_NEAR(pf.S_dev[0].imag() + pf.S_dev[1].imag(), need.imag(), 1e-12);
}

TEST(InitialPowerFlow, FurtherSlackDevicesOnTheReferenceBusDeliverTheirSetPoints) {
    // A grid-forming inverter declared slack beside the grid: it keeps its own 0.3 pu of 10 MVA, the grid takes
    // the rest, and the bus balances.
    auto sim =
        shared_reference(std::make_unique<GridForming>(0, 10.0, GridFormingSettings{.p_set = 0.3, .slack = true}));
    const PowerFlowResult pf = sim->power_flow();
    EXPECT_NEAR(pf.S_dev[1].real(), 0.3 * 0.1, 1e-15);
    const C need = pf.V[0] * std::conj((sim->net.ybus() * pf.V)[0]);
    EXPECT_NEAR(std::abs(pf.S_dev[0] + pf.S_dev[1] - need), 0.0, 1e-12);
    // A second grid equivalent has no set-point of its own: it delivers no active power.
    auto two = shared_reference(std::make_unique<Grid>(0, GridSettings{.s_mva = 300.0, .name = "G2"}));
    const PowerFlowResult pf2 = two->power_flow();
    EXPECT_EQ(pf2.S_dev[1].real(), 0.0);
    EXPECT_NEAR(pf2.S_dev[1].imag(), 3.0 * pf2.S_dev[0].imag(), 1e-12);
}

// Grid at bus 0, line to bus 1 with a load of 0.2 + j0.1, and the extra devices.
std::unique_ptr<RMSSimulator> loaded_pair(std::vector<std::unique_ptr<Device>> extra) {
    RNetwork net(2, 100.0);
    net.add_line(0, 1, 0.01, 0.1);
    net.add_load(1, 0.2, 0.1);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0));
    for (auto& d : extra) devices.push_back(std::move(d));
    return build(std::move(net), std::move(devices));
}

TEST(InitialPowerFlow, FurtherSlackDeviceElsewhereIsOnAPqBus) {
    // A second grid on bus 1 without a machine there: bus 1 is a PQ bus, the grid schedules nothing and
    // receives the bus's remainder, which is zero.
    std::vector<std::unique_ptr<Device>> extra;
    extra.push_back(std::make_unique<Grid>(1, GridSettings{.v_set = 1.1, .name = "G2"}));
    auto sim = loaded_pair(std::move(extra));
    const PowerFlowResult pf = sim->power_flow();
    EXPECT_NEAR(std::abs(pf.S_dev[1]), 0.0, SOLVED);
    EXPECT_LT(std::abs(pf.V[1]), 1.0);  // its set-point is not held
}

TEST(InitialPowerFlow, TwoMachinesOnAVoltageControlledBus) {
    std::vector<std::unique_ptr<Device>> extra;
    extra.push_back(std::make_unique<SyncGen>(1, 50.0, SyncGenSettings{.p_set = 0.6, .v_set = 1.02}));
    extra.push_back(std::make_unique<SyncGen>(1, 100.0, SyncGenSettings{.p_set = 0.3, .v_set = 1.02}));
    auto sim = loaded_pair(std::move(extra));
    const PowerFlowResult pf = sim->power_flow();
    EXPECT_NEAR(std::abs(pf.V[1]), 1.02, 1e-15);
    EXPECT_NEAR(pf.S_dev[1].real(), 0.3, 1e-15);
    EXPECT_NEAR(pf.S_dev[2].real(), 0.3, SOLVED);  // the remainder equals its own schedule
    EXPECT_NEAR(pf.S_dev[2].imag(), 2.0 * pf.S_dev[1].imag(), 1e-12);
}

TEST(InitialPowerFlow, PowerBalancesAtEveryBusOfAMeshedNetwork) {
    auto sim = cases::meshed(60);
    const PowerFlowResult pf = sim->power_flow();
    const Eigen::VectorXcd inj = pf.V.cwiseProduct((sim->net.ybus() * pf.V).conjugate());
    Eigen::VectorXcd delivered = Eigen::VectorXcd::Zero(60);
    for (std::size_t k = 0; k < sim->devices().size(); ++k) delivered[sim->device(k).bus()] += pf.S_dev[k];
    for (const auto& [b, s] : sim->net.loads) delivered[b] -= s;
    EXPECT_LT((delivered - inj).cwiseAbs().maxCoeff(), SOLVED);
    for (std::size_t k = 1; k < sim->devices().size(); ++k) {
        EXPECT_NEAR(std::abs(pf.V[sim->device(k).bus()]), 1.0, 1e-15);  // PV buses hold their set-point
    }
}

TEST(InitialPowerFlow, SparseNewtonAgreesWithTheHybridMethod) {
    auto dense = cases::meshed(200);
    auto sparse = cases::meshed(200);
    sparse->newton_above = 0;
    const PowerFlowResult a = dense->power_flow();
    const PowerFlowResult b = sparse->power_flow();
    EXPECT_LT((a.V - b.V).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(InitialPowerFlow, UnsolvableFlowSaysWhyTheSolverStoppedAndWhereTheBalanceFails) {
    // 30 pu through j0.35: far beyond the transfer limit of about 3 pu. Named buses are named by their names.
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named);
        RNetwork net(2);
        net.add_line(0, 1, 0.0, 0.35);
        net.add_load(1, 30.0, 0.0);
        if (named) net.names = std::vector<std::string>{"A", "B"};
        std::vector<std::unique_ptr<Device>> devices;
        devices.push_back(std::make_unique<Grid>(0));
        auto sim = build(std::move(net), std::move(devices));
        try {
            (void)sim->power_flow();
            ADD_FAILURE() << "no error";
        } catch (const core::SimulationError& e) {
            const std::string text = e.what();
            const std::string prefix = "répartition initiale non convergée : ";
            ASSERT_EQ(text.substr(0, prefix.size()), prefix);
            // How far the solver got depends on its path; where it stopped is bus 1's active balance.
            const std::string rest = text.substr(prefix.size());
            EXPECT_TRUE(rest.starts_with("les itérations ne progressent plus ; ") ||
                        rest.starts_with("nombre maximal d'évaluations atteint ; ") ||
                        rest.starts_with("tolérance trop fine pour progresser encore ; "))
                << rest;
            EXPECT_NE(rest.find("; plus grand écart : puissance active de "), std::string::npos) << rest;
            EXPECT_TRUE(rest.ends_with(named ? " pu au noeud B" : " pu au noeud 1")) << rest;
        }
    }
}

// Grid at bus 0, a line to bus 1 and there a probe whose adjustment always gives the same answer.
std::unique_ptr<RMSSimulator> adjusting_pair(std::optional<bool> answer, bool off, Probe** seen = nullptr) {
    RNetwork net(2);
    net.add_line(0, 1, 0.0, 0.1);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0));
    auto probe = std::make_unique<Probe>(1, 0, "adj");
    probe->adjust = answer;
    probe->off = off;
    if (seen != nullptr) *seen = probe.get();
    devices.push_back(std::move(probe));
    return build(std::move(net), std::move(devices));
}

TEST(InitialPowerFlow, AdjustmentPassesStopWhenSettledOrAfterSixty) {
    struct Case {
        bool answer;
        int flows;
        int calls;
    };
    for (const Case c : {Case{false, 1, 1}, Case{true, 61, 60}}) {
        SCOPED_TRACE(c.answer);
        Probe* p = nullptr;
        auto sim = adjusting_pair(c.answer, false, &p);
        (void)sim->initialize();
        EXPECT_EQ(sim->power_flow_count(), c.flows);
        EXPECT_EQ(p->adjust_calls, c.calls);
    }
}

TEST(InitialPowerFlow, DeviceStillOffItsCharacteristicAfterTheCapIsAnError) {
    // A device that keeps moving may still be on its operating point (the last flow then stands); one that
    // the last flow leaves off it would start the run out of equilibrium. Settled at once, off is not asked.
    struct Case { bool answer; bool off; bool error; };
    for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        SCOPED_TRACE(testing::Message() << c.answer << c.off);
        auto sim = adjusting_pair(c.answer, c.off);
        if (!c.error) {
            EXPECT_NO_THROW((void)sim->initialize());
            continue;
        }
        try {
            (void)sim->initialize();
            ADD_FAILURE() << "no error";
        } catch (const core::SimulationError& e) {
            EXPECT_STREQ(e.what(),
                         "répartition initiale non convergée : adj hors de sa caractéristique après 60 passes "
                         "d'ajustement");
        }
        EXPECT_EQ(sim->power_flow_count(), 61);
    }
}

}  // namespace
}  // namespace tarvolt::der::dynamics
