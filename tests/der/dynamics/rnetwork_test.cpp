/*
 * Builds small networks and checks the admittance matrix that ybus() stamps from them against
 * terms worked out by hand. Lines, loads and shunts sit in open lists that ybus() reads afresh at
 * each call, so a test can edit an entry and build again. Bus numbers are checked as elements are
 * added, while a line's impedance and ratio are checked only when the matrix is built. Error
 * messages are compared whole, so rewording one breaks a test.
 */
#include "der/dynamics/rnetwork.hpp"

#include <cmath>
#include <complex>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace tarvolt::der::dynamics {
namespace {

using namespace std::complex_literals;
using C = std::complex<double>;

// Exact arithmetic on the same operations: one rounding per stamp term.
constexpr double EXACT = 1e-15;

// Not even the diagonal is stored: a bus with nothing attached has no entry at all, rather than an
// explicit zero.
TEST(RNetwork, EmptyNetworkGivesZeroMatrix) {
    const RNetwork net(3);
    const auto y = net.ybus();
    EXPECT_EQ(y.rows(), 3);
    EXPECT_EQ(y.cols(), 3);
    EXPECT_EQ(y.nonZeros(), 0);
}

TEST(RNetwork, OffNominalRatioStampLeavesChargingUnscaled) {
    RNetwork net(2);
    const double b = 0.04;
    net.add_line(0, 1, 0.01, 0.1, b, "", 1.05);
    const C y = 1.0 / C(0.01, 0.1);
    const Eigen::MatrixXcd m(net.ybus());
    // The ratio sits on the side of the line's first bus: its series term is divided by 1.05² =
    // 1.1025 and each mutual term by 1.05 once. Half the charging, 0.02, goes to each end as it
    // is.
    EXPECT_NEAR(std::abs(m(0, 0) - (y / 1.1025 + 1i * (b / 2))), 0.0, EXACT);
    EXPECT_NEAR(std::abs(m(1, 1) - (y + 1i * (b / 2))), 0.0, EXACT);
    EXPECT_NEAR(std::abs(m(0, 1) - (-y / 1.05)), 0.0, EXACT);
    EXPECT_NEAR(std::abs(m(1, 0) - (-y / 1.05)), 0.0, EXACT);
}

TEST(RNetwork, PhaseShifterIsUnsymmetricAndParallelLinesAdd) {
    RNetwork net(2);
    const C t = std::polar(1.0, 0.1);
    net.add_line(0, 1, 0.0, 0.2, 0.0, "T", t);
    net.add_line(0, 1, 0.0, 0.2);
    const C y = 1.0 / C(0.0, 0.2);
    const Eigen::MatrixXcd m(net.ybus());
    EXPECT_NE(m(0, 1), m(1, 0));
    // With y = −j5 the shifter gives j5∠0.1 here and j5∠−0.1 in the mirrored entry, conj(t) being
    // used on one side only. The plain line adds j5 to both, so the difference between them stays.
    EXPECT_NEAR(std::abs(m(0, 1) - (-y / std::conj(t) - y)), 0.0, EXACT);
    EXPECT_NEAR(std::abs(m(1, 0) - (-y / t - y)), 0.0, EXACT);
    // |t| = 1: both series parts stand whole on the diagonal.
    EXPECT_NEAR(std::abs(m(0, 0) - 2.0 * y), 0.0, EXACT);
    // Kirchhoff: with no charging, equal voltages after the ratio draw no current through the plain line.
}

TEST(RNetwork, LineNamesLoadsAndShunts) {
    RNetwork net(4);
    EXPECT_EQ(net.add_line(0, 3, 0.0, 0.1), 0);
    EXPECT_EQ(net.add_line(1, 2, 0.0, 0.1, 0.0, "L12"), 1);
    EXPECT_EQ(net.lines[0].name, "0-3");
    EXPECT_EQ(net.lines[1].name, "L12");
    EXPECT_EQ(net.lines[1].tap, C(1.0, 0.0));
    net.add_load(2, 0.5, 0.2);
    net.add_load(2, 0.1);
    ASSERT_EQ(net.loads.size(), 1u);
    // Two loads on one bus merge into a single entry, 0.5 + 0.1 = 0.6, and the omitted reactive
    // part counts as zero.
    EXPECT_EQ(net.loads[0].second, C(0.6, 0.2));
    net.set_shunt(3, 0.5i);
    net.set_shunt(3, 0.25i);
    const Eigen::MatrixXcd m(net.ybus());
    // A second set_shunt replaces the first instead of adding to it: −j10 from the line plus j0.25
    // makes −j9.75.
    EXPECT_EQ(m(3, 3), 1.0 / C(0.0, 0.1) + 0.25i);
    EXPECT_EQ(m(2, 2), 1.0 / C(0.0, 0.1));  // loads never enter the matrix
}

TEST(RNetwork, OutOfServiceLineDisappearsAndReturnsWithItsRatio) {
    RNetwork net(2);
    net.add_line(0, 1, 0.0, 0.1);
    net.lines[0].in_service = false;
    EXPECT_EQ(net.ybus().nonZeros(), 0);
    net.lines[0].tap = 0.95;
    net.lines[0].in_service = true;
    // Nothing of the earlier build is kept: the new ratio shows at once, j10 / 0.95 = j10.53 off
    // the diagonal.
    const Eigen::MatrixXcd m(net.ybus());
    EXPECT_NEAR(std::abs(m(0, 1) - (-1.0 / C(0.0, 0.1) / 0.95)), 0.0, EXACT);
}

TEST(RNetwork, RefusesWhatCannotBeStamped) {
    struct Case {
        const char* what;
        double r, x;
        C tap;
        const char* message;
    };
    for (const Case& c : {Case{"zero impedance", 0.0, 0.0, 1.0, "ligne 0-1 : impédance série nulle"},
                          Case{"zero ratio", 0.0, 0.1, 0.0, "ligne 0-1 : rapport de transformation nul"}}) {
        SCOPED_TRACE(c.what);
        RNetwork net(2);
        // This call stands outside the try block, so it has to accept the bad values; the refusal
        // must come from ybus().
        net.add_line(0, 1, c.r, c.x, 0.0, "", c.tap);
        try {
            (void)net.ybus();
            ADD_FAILURE() << "no error";
        } catch (const core::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // A line out of service is not stamped, so its zero impedance is no error.
    RNetwork net(2);
    net.add_line(0, 1, 0.0, 0.0);
    net.lines[0].in_service = false;
    EXPECT_EQ(net.ybus().nonZeros(), 0);
}

TEST(RNetwork, RefusesBusesOutsideTheNetworkAndBadBases) {
    RNetwork net(3);
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {
             // A line without a name is reported by its two buses, hence "-1-2", and a named one
             // by its name. With three buses the valid numbers are 0 to 2.
             Case{[&] { net.add_line(-1, 2, 0.0, 0.1); }, "ligne -1-2 : noeud -1 hors du réseau (0 à 2)"},
             Case{[&] { net.add_line(0, 3, 0.0, 0.1, 0.0, "T1"); }, "ligne T1 : noeud 3 hors du réseau (0 à 2)"},
             Case{[&] { net.add_load(3, 1.0); }, "charge : noeud 3 hors du réseau (0 à 2)"},
             Case{[&] { net.set_shunt(-1, 1.0); }, "shunt : noeud -1 hors du réseau (0 à 2)"},
             Case{[] { RNetwork(2, 0.0); }, "puissance de base invalide (0.0 MVA) : elle doit être finie et positive"},
             Case{[&] { RNetwork(2, inf); }, "puissance de base invalide (inf MVA) : elle doit être finie et positive"},
             Case{[] { RNetwork(2, 1.0, -50.0); }, "fréquence invalide (-50.0 Hz) : elle doit être finie et positive"},
             Case{[] { RNetwork(-1); }, "nombre de noeuds invalide (-1) : de 0 à 1000000"},
             Case{[] { RNetwork(2'000'000'000); }, "nombre de noeuds invalide (2000000000) : de 0 à 1000000"},
         }) {
        SCOPED_TRACE(c.message);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const core::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // A bus written straight into the shunt list is refused when the matrix is built.
    net.shunts.emplace_back(7, 1.0);
    EXPECT_THROW((void)net.ybus(), core::ValueError);
}

}  // namespace
}  // namespace tarvolt::der::dynamics
