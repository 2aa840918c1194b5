#include "bridge/microgrid/bench.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <vector>

#include "core/errors.hpp"
#include "der/dynamics/grid_forming.hpp"
#include "der/dynamics/rnetwork.hpp"
#include "der/dynamics/simulator.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using der::dynamics::Device;
using der::dynamics::GridForming;
using der::dynamics::RNetwork;
using testing::expectError;

TEST(MicrogridBench, RecordSpacing) {
    struct Case {
        double t_end, dt, n_pts;
        int every;
    };
    for (const Case& c : {Case{12, 0.001, 600, 20}, Case{1, 0.001, 5000, 1}, Case{5, 1, 2, 2}, Case{7, 1, 2, 4}}) {
        SCOPED_TRACE(c.every);
        EXPECT_EQ(record_every(c.t_end, c.dt, c.n_pts), c.every);
    }
    expectError<core::ValueError>([] { (void)record_every(12, 0.0, 600); },
                                  "espacement des enregistrements : inf pas par point, hors limites");
}

TEST(MicrogridBench, ExchangeFromTheGridSideWhicheverWayTheLineIsStored) {
    const std::complex<double> vg = 1.01;
    const std::complex<double> vo = std::polar(0.98, -3.0 * std::numbers::pi / 180.0);
    const double r = 0.01, x = 0.1;
    // Branch flow by hand: P = |Vg|²·g − |Vg||Vo|·(g·cos θ + b·sin θ), y = g + jb = 1/(r + jx), θ = θg − θo.
    const std::complex<double> y = 1.0 / std::complex<double>(r, x);
    const double theta = std::arg(vg) - std::arg(vo);
    const double expected =
        std::norm(vg) * y.real() - std::abs(vg) * std::abs(vo) * (y.real() * std::cos(theta) + y.imag() * std::sin(theta));
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        RNetwork rn(3);
        rn.add_line(2, 0, 0.0, 0.05);
        if (reversed) {
            rn.add_line(1, 0, r, x, 0.3, {}, 0.95);  // charging and ratio play no part
        } else {
            rn.add_line(0, 1, r, x, 0.3, {}, 0.95);
        }
        Eigen::VectorXcd V(3);
        V << vg, vo, 1.0;
        const std::vector<int> island{1};
        EXPECT_NEAR(exchange_power(rn, 1, island, V), expected, 1e-14);  // a few roundings of unit-sized terms
        EXPECT_GT(expected, 0.0);  // the island behind the lagging end imports
    }
}

TEST(MicrogridBench, OpeningIsLabelledWithTheSeriesName) {
    const auto events = events_island(3, 1.0, "DJ1+L2");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].t, 1.0);
    EXPECT_EQ(events[0].label, "ouverture du point de couplage DJ1+L2");
}

// Two grid-forming sources A (1 MVA) and B (3 MVA) on a 10 MVA network.
struct TwoSources {
    std::unique_ptr<der::dynamics::RMSSimulator> sim;
    std::vector<Device*> forming;
    TwoSources() {
        RNetwork rn(2, 10.0);
        rn.add_line(0, 1, 0.01, 0.1);
        std::vector<std::unique_ptr<Device>> devs;
        devs.push_back(std::make_unique<GridForming>(0, 1.0, der::dynamics::GridFormingSettings{.name = "A"}));
        devs.push_back(std::make_unique<GridForming>(1, 3.0, der::dynamics::GridFormingSettings{.name = "B"}));
        sim = std::make_unique<der::dynamics::RMSSimulator>(std::move(rn), std::move(devs));
        for (std::size_t k = 0; k < 2; ++k) forming.push_back(&sim->device(k));
    }
    double pref(std::size_t k) const { return dynamic_cast<GridForming&>(sim->device(k)).pref; }
};

TEST(MicrogridBench, RampSharesTheExchangeByRating) {
    struct Case {
        double p_pcc;
        int n;
        double dp;  // each source, its own pu: p_pcc × sb / s_tot
    };
    for (const Case& c : {Case{0.04, 16, 0.1}, Case{-0.04, 16, -0.1}, Case{0.0, 16, 0.0}, Case{0.04, 1, 0.1}}) {
        SCOPED_TRACE(c.p_pcc);
        SCOPED_TRACE(c.n);
        TwoSources s;
        const auto events = ramp_events(s.forming, c.p_pcc, 10.0, 0.2, 1.8, c.n);
        ASSERT_EQ(events.size(), 2u * static_cast<std::size_t>(c.n));
        EXPECT_EQ(events.front().label, fmt::format("contrôleur : reprise de l'échange au poste ({} MW) par A, B",
                                                    c.p_pcc == 0.0 ? "0" : (c.p_pcc > 0 ? "0.4" : "-0.4")));
        for (std::size_t e = 1; e < events.size(); ++e) EXPECT_EQ(events[e].label, "");
        EXPECT_EQ(events[static_cast<std::size_t>(c.n) - 1].t, 1.8);  // each source's last step falls on t1
        EXPECT_EQ(events.back().t, 1.8);
        if (c.n == 16) {
            EXPECT_NEAR(events[0].t, 0.3, 1e-15);   // every 0.1 s from 0.3 s
            EXPECT_NEAR(events[16].t, 0.3, 1e-15);  // the second source starts over
        }
        const double a0 = s.pref(0), b0 = s.pref(1);
        events[0].action(*s.sim);
        EXPECT_NEAR(s.pref(0) - a0, c.dp / c.n, 1e-15);  // 0.00625 per step for 16 steps
        for (std::size_t e = 1; e < events.size(); ++e) events[e].action(*s.sim);
        EXPECT_NEAR(s.pref(0) - a0, c.dp, 1e-14);  // 0.1 MW for A and 0.3 MW for B: the whole 0.4 MW
        EXPECT_NEAR(s.pref(1) - b0, c.dp, 1e-14);
    }
    TwoSources s;
    EXPECT_TRUE(ramp_events({}, 0.04, 10.0, 0.2, 1.8).empty());
}

// The grid at A (20 kV, 100 MVA base), the coupling point Z of 0.4 + j1.2 Ω, and an island B holding only a
// load of 2 MW + j0.5 Mvar: no source of its own, so it imports its load and the coupling losses.
TEST(MicrogridBench, IslandBehindTheCouplingPoint) {
    const auto feeder = testing::twoBusFeeder(20.0, 2.0, 0.5, {0.4, 1.2});
    const core::XmlTree root = testing::settingsTree({{"mg-pcc", "Z"}, {"dyn-sbase", "100"}});
    Bench b(*feeder.net, root);
    EXPECT_EQ(b.model().topo.series_name(b.key()), "Z");
    ASSERT_EQ(b.island().size(), 1u);
    EXPECT_EQ(b.load_pu() * b.model().sb, 2.0);
    EXPECT_TRUE(b.forming().empty());
    EXPECT_TRUE(b.following().empty());
    EXPECT_TRUE(b.ramp_events(0.2, 1.8).empty());
    // Conservation: the import is the load plus R·|I|² (R = 0.4 Ω / 4 Ω), with the load current at the island
    // voltage of the bench's initial state. By hand, |V|⁴ + (2(RP + XQ) − 1)|V|² + |Z|²|S|² = 0 with
    // R = 0.1, X = 0.3, P = 0.02, Q = 0.005 pu gives |V| = 0.99647238.
    const std::complex<double> v = b.model().sim->V0(b.island()[0]);
    EXPECT_NEAR(std::abs(v), 0.9964723772, 1e-9);  // the simulator's load-flow tolerance
    const double loss = 0.1 * std::norm(std::complex<double>(0.02, 0.005) / v);
    EXPECT_NEAR(b.p_pcc(), 0.02 + loss, 1e-12);  // the load flow's own tolerance is far below
    const auto opening = b.events_island(1.0);
    ASSERT_EQ(opening.size(), 1u);
    EXPECT_EQ(opening[0].label, "ouverture du point de couplage Z");
    expectError<core::BridgeError>(
        [&] { Bench(*feeder.net, testing::settingsTree({{"mg-pcc", "Y"}})); },
        "point de couplage \"Y\" introuvable (organe de coupure ou élément série)");
}

}  // namespace
}  // namespace tarvolt::bridge
