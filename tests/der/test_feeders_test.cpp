/*
 * Checks the data of the two built-in feeders, so that tests which solve them start from known
 * networks. The 33-bus feeder is compared with its published totals and a few entries, the
 * low-voltage one with impedances recomputed by hand. Elements are read by position, so the order
 * in which the builders add them is part of what is checked.
 */
#include "der/test_feeders.hpp"

#include <cmath>
#include <numbers>
#include <complex>
#include <string>

#include <gtest/gtest.h>

namespace tarvolt::der {
namespace {

TEST(TestFeeders, Ieee33Structure) {
    const Feeder fd = ieee33();
    EXPECT_EQ(fd.source, "1");
    ASSERT_EQ(fd.buses.size(), 33U);
    EXPECT_EQ(fd.buses[32].name, "33");
    EXPECT_EQ(fd.buses[0].kv_ll, 12.66);
    // 32 lines for 33 buses is the count of a radial network; one more would close a loop.
    ASSERT_EQ(fd.lines.size(), 32U);
    ASSERT_EQ(fd.loads.size(), 32U);
    EXPECT_TRUE(fd.transformers.empty());
    EXPECT_TRUE(fd.ders.empty());
    EXPECT_EQ(fd.lines[0].name, "1-2");
    EXPECT_EQ(fd.lines[6].z(0, 0), std::complex<double>(0.7114, 0.2351));
    EXPECT_EQ(fd.lines[31].name, "32-33");
    EXPECT_EQ(fd.loads[0].name, "L2");
    std::complex<double> total = 0.0;
    for (const Load& l : fd.loads) {
        EXPECT_NE(l.bus, "1");
        for (const auto& [key, s] : l.s) total += s;
    }
    // Thirds of integers added back: rounding only.
    EXPECT_NEAR(total.real(), 3715.0, 1e-9);
    EXPECT_NEAR(total.imag(), 2300.0, 1e-9);
    // Bus 1 has no load and the list starts at bus 2, so bus b is at index b - 2. Each phase
    // carries a third of the load, hence the factor 3.
    EXPECT_NEAR(fd.loads[28].s[0].second.imag() * 3.0, 600.0, 1e-12);  // bus 30

    const Feeder eleven = ieee33(11.0);
    EXPECT_EQ(eleven.buses[20].kv_ll, 11.0);
    // Line impedances do not depend on the nominal voltage: changing it must not rescale them.
    EXPECT_EQ(eleven.lines[6].z, fd.lines[6].z);
}

TEST(TestFeeders, CallsAreIndependent) {
    Feeder a = ieee33();
    const Feeder b = ieee33();
    // Zeroing a load in one feeder must leave the other untouched, which would fail if calls
    // shared their data.
    a.loads[0].s[0].second = 0.0;
    EXPECT_NE(b.loads[0].s[0].second, std::complex<double>(0.0, 0.0));
}

TEST(TestFeeders, UnbalancedLowVoltageFeeder) {
    const Feeder fd = lv_feeder_unbalanced();
    EXPECT_EQ(fd.buses.size(), 7U);
    ASSERT_EQ(fd.lines.size(), 5U);
    ASSERT_EQ(fd.loads.size(), 5U);
    ASSERT_EQ(fd.ders.size(), 3U);
    for (const Line& l : fd.lines) {
        SCOPED_TRACE(l.name);
        // Self (z0 + 2 z1)/3 and mutual (z0 - z1)/3 on 80 m: rounding of the numerical inverse only.
        EXPECT_NEAR(std::abs(l.z(0, 0) - std::complex<double>(0.0512, 0.0128)), 0.0, 1e-15);
        EXPECT_NEAR(std::abs(l.z(1, 2) - std::complex<double>(0.0256, 0.0064)), 0.0, 1e-15);
        // Susceptance 2πfC of 300 nF/km over 0.08 km at 50 Hz: 314.16 x 300e-9 x 0.08 = 7.54e-6 S.
        const double b = 2.0 * std::numbers::pi * 50.0 * 300e-9 * 0.08;
        EXPECT_NEAR(l.y->coeff(1, 1).imag(), b, 1e-18);
        EXPECT_NEAR(b, 7.54e-6, 5e-9);
        // With no capacitance between phases, the shunt matrix is diagonal.
        EXPECT_NEAR(std::abs(l.y->coeff(0, 2)), 0.0, 1e-20);
        EXPECT_EQ(l.ampacity, 210.0);
    }
    EXPECT_EQ(fd.lines[0].frm, "LV0");
    EXPECT_EQ(fd.lines[4].name, "C5");
    const Transformer& t = fd.transformers[0];
    EXPECT_NEAR(std::abs(t.zt() - std::complex<double>(0.00832, 0.02432)), 0.0, 1e-15);
    EXPECT_NEAR(t.i_rated(), 360.8, 0.05);
    EXPECT_EQ(fd.der("PV5").control.mode, "volt_var");
    EXPECT_EQ(fd.der("PV5").p_rated, 33.0);
    EXPECT_EQ(fd.der("PV3a").phases, "a");
    EXPECT_EQ(fd.der("PV4a").phases, "a");
    // The third phase of the fourth load: (8 + 3j) x 1.6 = 12.8 + 4.8j. The product is written out
    // so that it rounds as the builder's does.
    EXPECT_EQ(fd.loads[3].s[2].second, std::complex<double>(8.0, 3.0) * 1.6);
    // The three shares add up to 1, so the load draws its full stated power at nominal voltage.
    EXPECT_EQ(fd.loads[0].zip_, (std::array<double, 3>{0.3, 0.2, 0.5}));
}

}  // namespace
}  // namespace tarvolt::der
