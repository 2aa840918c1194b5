/*
 * Checks the state a Network holds around a solve: its defaults, the per-unit bases derived from
 * Sbase and Ubase, the error text, the bus shunts and the frequency. Each test builds its own
 * network, either empty or from the shared three-bus fixture, so no state passes between tests.
 * The solver is run only for its effect on the error text; numerical results are not checked here.
 */
#include "network/network.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "network/element_classes.hpp"
#include "support/networks.hpp"

namespace tarvolt::network {
namespace {

using namespace std::complex_literals;
using core::Value;

TEST(NetworkRecord, NewNetworkState) {
    const Network net;
    EXPECT_EQ(net.f(), Value(50.0));
    EXPECT_EQ(net.Sbase(), 100.0);
    EXPECT_EQ(net.Ubase(), 10.0);
    EXPECT_EQ(net.numNodes(), 0);
    EXPECT_EQ(net.problemType(), "linearSystem");
    EXPECT_EQ(net.errorMessage(), "");
    EXPECT_FALSE(net.converged().has_value());
    EXPECT_EQ(net.iterations(), std::optional<int>(0));  // a count: 0 until a solver ran, printed as such
    EXPECT_FALSE(net.nodePotentials().has_value());
    EXPECT_FALSE(net.admittanceMatrix().has_value());
    EXPECT_FALSE(net.impedanceMatrix().has_value());
    EXPECT_EQ(net.admittanceMatrixPU().rows(), 0);
    EXPECT_TRUE(net.branches().empty());
    EXPECT_TRUE(net.busShunts().empty());
    EXPECT_FALSE(net.mutualResolver());
    // An explicit zero frequency is kept and does not fall back to the default of 50.
    EXPECT_EQ(Network(0.0).f(), Value(0.0));
}

TEST(NetworkRecord, PerUnitBases) {
    struct Case {
        double sbase, ubase, zbase, ibase;
    };
    // Zbase is Ubase² / Sbase and Ibase is Sbase / (√3 · Ubase) · 1000: for 100 and 20 that gives
    // 400 / 100 = 4 and 100 / 34.64 · 1000 ≈ 2886.75.
    const Case cases[] = {
        {100.0, 10.0, 1.0, 5773.5026918962585},
        {100.0, 20.0, 4.0, 2886.7513459481293},
        {100.0, 0.4, 0.4 * 0.4 / 100.0, 100.0 / (std::sqrt(3.0) * 0.4) * 1000.0},
        {10.0, 20.0, 40.0, 288.6751345948129},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ubase);
        Network net;
        net.setSbase(c.sbase);
        net.setUbase(c.ubase);
        EXPECT_DOUBLE_EQ(net.Zbase(), c.zbase);
        EXPECT_DOUBLE_EQ(net.Ibase(), c.ibase);
    }
    Network zero;
    zero.setUbase(0.0);
    // Setting a zero Ubase is accepted; the error comes only when Ibase has to divide by it.
    EXPECT_THROW((void)zero.Ibase(), core::ServerError);
}

TEST(NetworkRecord, FirstErrorMessageIsKept) {
    Network net;
    net.setFirstErrorMessage("premier");
    net.setFirstErrorMessage("second");
    EXPECT_EQ(net.errorMessage(), "premier");
    // The nodal solution starts afresh.
    (void)net.potentials();
    EXPECT_EQ(net.errorMessage(), "");
}

TEST(NetworkRecord, BusShuntsKeepTheirPlaceAndFollowTheirElement) {
    testing::ThreeBus c = testing::threeBus();
    Network& net = *c.net;
    net.setBusShunt(c.load, 1.0i);
    net.setBusShunt(c.slack, 2.0i);
    net.setBusShunt(c.load, 3.0i);
    // Three calls leave two entries: the second value for the load replaces 1i in the load's first
    // position, ahead of the slack.
    ASSERT_EQ(net.busShunts().size(), 2U);
    EXPECT_EQ(net.busShunts()[0], (std::pair<DipoleIndex, std::complex<double>>{c.load, 3.0i}));
    // Removing the line moves the load down one place: its shunt follows it; the slack's goes with nothing.
    net.removeFromNetwork(c.line);
    EXPECT_EQ(net.busShunts()[0].first, DipoleIndex{1});
    net.removeFromNetwork(c.slack);
    // Removing the slack also drops its own shunt, and the load moves from index 1 to 0.
    ASSERT_EQ(net.busShunts().size(), 1U);
    EXPECT_EQ(net.busShunts()[0].first, DipoleIndex{0});
}

// A text frequency is stored as given; the first impedance read fails as a server error.
TEST(NetworkRecord, TextFrequencyFailsAtTheFirstImpedanceRead) {
    testing::ThreeBus c = testing::threeBus();
    c.net->setF(Value("cinquante"));
    EXPECT_EQ(c.net->f(), Value("cinquante"));
    EXPECT_THROW((void)c.net->getAdmittanceMatrix(), core::ServerError);
}

}  // namespace
}  // namespace tarvolt::network
