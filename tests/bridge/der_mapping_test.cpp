/*
 * Checks how network dipoles with free-form settings become DER records, electric vehicle fleets
 * and charging profiles. Most tests build a small network, attach settings such as derType or
 * derControl to one dipole, run a mapping function on it and compare the record with hand-worked
 * figures. Network powers are in MW while the records are in kW and kVA, so many expected values
 * carry a factor of 1000. Settings must be in place before the mapping call, since the tests read
 * the record it returns at that point.
 */
#include "bridge/der_mapping.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "bridge/topology.hpp"
#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using network::DipoleIndex;
using network::Network;
using testing::expectError;

struct Settings {
    std::vector<std::pair<std::string, Value>> extra;
};

// Adds a PV bus with p and q in MW and returns a reference into net, which must outlive it.
// Passing Value() as the name leaves the dipole unnamed, which the tests use to reach the names
// built from the id.
network::Dipole& pvBus(Network& net, double p, double q, const Settings& s = {}, Value name = Value("PV")) {
    network::Dipole& d = net.dipole(network::addPVbus(net, Value(p), Value(q), {}, {}, {}, {}, {}, std::move(name)));
    for (const auto& [k, v] : s.extra) d.extra().set(k, v);
    return d;
}

TEST(DerOf, GeneratorRatingFollowsTheControlMode) {
    struct Case {
        std::string name;
        Settings settings;
        double p, q;
        double s_kva;
    };
    // The modulus of P + jQ in kVA: sqrt(2000² + 500²) is about 2061.55.
    const double s = std::abs(std::complex<double>(2000.0, 500.0));
    // Without settings the rating is the apparent power. With derControl "pf" it is 1.1 times the
    // active power, 2000 × 1.1 = 2200, whatever Q is. A positive Sn wins over both, 3.0 giving
    // 3000, while Sn 0 counts as not given. Zero power ends at the floor of 0.001, so the rating
    // stays above zero.
    for (const Case& c : {Case{"no settings", {}, 2.0, 0.5, s},
                          Case{"pf", {{{"derControl", Value("pf")}}}, 2.0, 0.5, 2200.0},
                          Case{"PF in capitals is not q", {{{"derControl", Value("PF")}}}, 2.0, 0.5, 2200.0},
                          Case{"Sn", {{{"derControl", Value("pf")}, {"Sn", Value(3.0)}}}, 2.0, 0.5, 3000.0},
                          Case{"Sn 0 falls back", {{{"Sn", Value(0.0)}}}, 2.0, 0.5, s},
                          Case{"zero power", {{{"derControl", Value("pf")}}}, 0.0, 0.0, 0.001}}) {
        SCOPED_TRACE(c.name);
        Network net;
        const der::DER d = der_of(pvBus(net, c.p, c.q, c.settings));
        EXPECT_NEAR(d.s_kva, c.s_kva, 1e-9 * c.s_kva);  // round-off of the MW to kW crossing
        // The rated power takes the magnitude of P with the same 0.001 floor, and Sn has no effect
        // on it.
        EXPECT_NEAR(*d.p_rated, std::max(std::abs(c.p) * 1000.0, 0.001), 1e-9);
        EXPECT_EQ(d.kind, "generic");
        EXPECT_EQ(d.bus, "");
    }
    Network net;
    network::Dipole& unnamed = pvBus(net, 2.0, 0.5, {}, Value());
    // With no name to use, the record is named from the id, hence "G12" below.
    unnamed.setId(Value(12));
    const der::DER d = der_of(unnamed);
    EXPECT_EQ(d.name, "G12");
    EXPECT_EQ(d.control.mode, "q");
    EXPECT_NEAR(d.control.q_kvar, 500.0, 1e-9);  // round-off only
    EXPECT_NEAR(d.p_kw, 2000.0, 1e-9);
    EXPECT_TRUE(d.control.absorb);
    EXPECT_EQ(d.control.priority, "P");
}

TEST(DerOf, CompensatorCurve) {
    struct Case {
        std::string name;
        Settings settings;
        double s_kva;
        der::Curve curve;
    };
    // The rating is the larger magnitude of the two reactive limits, and the curve is in fractions
    // of it. With Qmax 2 and Qmin 1 the absorbing end is -1/2 = -0.5, reached at 1 + 0.03 × 0.5 =
    // 1.015. The sign of Qmin is dropped, a zero slope becomes 0.005, and two zero limits give a
    // rating of 1 kVA with a flat curve.
    for (const Case& c : {
             Case{"Qmax 2", {{{"derType", Value("statcom")}, {"statQmax", Value(2.0)}}}, 2000.0,
                  {{0.97, 1.0}, {1.0, 0.0}, {1.03, -1.0}}},
             Case{"Qmax 2 Qmin 1", {{{"derType", Value(" SVC ")}, {"statQmax", Value(2.0)}, {"statQmin", Value(1.0)}}},
                  2000.0, {{0.97, 1.0}, {1.0, 0.0}, {1.015, -0.5}}},
             Case{"Qmin -1 and slope 0", {{{"derType", Value("svc")}, {"statQmin", Value(-1.0)},
                                           {"statSlope", Value(0.0)}}},
                  1000.0, {{0.995, 1.0}, {1.0, 0.0}, {1.005, -1.0}}},
             Case{"both zero", {{{"derType", Value("statcom")}, {"statQmax", Value(0.0)}, {"statQmin", Value(0.0)}}},
                  1.0, {{0.97, 0.0}, {1.0, 0.0}, {1.0, -0.0}}},
         }) {
        SCOPED_TRACE(c.name);
        Network net;
        network::Dipole& e = pvBus(net, 0.0, 0.0, c.settings, Value());
        e.setId(Value(4));
        EXPECT_TRUE(var_comp(e));
        const der::DER d = der_of(e);
        EXPECT_NEAR(d.s_kva, c.s_kva, 1e-12);
        EXPECT_EQ(d.control.mode, "volt_var");
        EXPECT_EQ(d.control.priority, "Q");
        EXPECT_EQ(d.name, "SVC4");
        EXPECT_EQ(*d.p_rated, 0.001);
        // Stops the test here on a wrong size, as the loop below indexes three points.
        ASSERT_EQ(d.control.vv_curve.size(), 3U);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(d.control.vv_curve[k].first, c.curve[k].first, 1e-12);  // round-off of vref ± slope
            EXPECT_NEAR(d.control.vv_curve[k].second, c.curve[k].second, 1e-12);
        }
    }
}

TEST(DerOf, NonNumericSettingNamesElementAndKey) {
    Network net;
    // No derControl is given, so the mode is "q", yet pf is still converted and its text refused.
    network::Dipole& d = pvBus(net, 1.0, 0.0, {{{"pf", Value("haut")}}});
    expectError<core::ValueError>([&] { (void)der_of(d); }, "réglage pf du dipole PV : nombre attendu, 'haut' reçu");
    network::Dipole& s = pvBus(net, 1.0, 0.0, {{{"derType", Value("svc")}, {"statQmax", Value("x")}}});
    expectError<core::ValueError>([&] { (void)der_of(s); },
                                  "réglage statQmax du dipole PV : nombre attendu, 'x' reçu");
}

TEST(Special, OnlyLoadElementsAreSpecial) {
    Network net;
    // The same derType gives "ev" on a PQ bus below; on a PV bus it gives nothing.
    network::Dipole& pv = pvBus(net, 1.0, 0.0, {{{"derType", Value("ev")}}});
    EXPECT_FALSE(special(pv).has_value());
    struct Case {
        std::string derType;
        std::optional<std::string> expected;
    };
    // The type is matched without regard to case and returned in lower case; an unlisted one gives
    // nothing.
    for (const Case& c : {Case{"EV", "ev"}, Case{"capbank", "capbank"}, Case{"motor", std::nullopt}}) {
        network::Dipole& d = net.dipole(network::addPQbus(net, Value(1.0)));
        d.extra().set("derType", Value(c.derType));
        EXPECT_EQ(special(d), c.expected) << c.derType;
    }
    network::Dipole& pq = net.dipole(network::addPQbus(net, Value(1.0)));
    pq.extra().set("derType", Value("statcom"));
    EXPECT_FALSE(special(pq).has_value());
}

TEST(EvFleet, CountRoundsHalfToEvenAndDefaultsFollowTheBridge) {
    Network net;
    // Ties go to the even neighbour: 2.5 gives 2 but 3.5 gives 4. A count of 0.5 is accepted and
    // gives an empty fleet.
    for (const auto& [count, n] : {std::pair{2.5, 2}, std::pair{3.5, 4}, std::pair{0.5, 0}}) {
        network::Dipole& d = net.dipole(network::addPQbus(net, Value(0.0)));
        d.extra().set("evCount", Value(count));
        EXPECT_EQ(ev_fleet(d).n, n) << count;
    }
    network::Dipole& d = net.dipole(network::addPQbus(net, Value(0.0)));
    d.setId(Value(7));
    const auto fleet = ev_fleet(d);
    EXPECT_EQ(fleet.name, "VE7");
    EXPECT_EQ(fleet.mode, "uncontrolled");
    EXPECT_EQ(fleet.n, 10);
    // A fleet of fewer than no vehicles is refused too, even one that would round to none.
    for (const double huge : {1e300, std::numeric_limits<double>::infinity(), std::nan(""), -0.5}) {
        // Each pass overwrites evCount on the same dipole. The value -0.5 would round to zero, so
        // the sign has to be tested before rounding.
        d.extra().set("evCount", Value(huge));
        EXPECT_THROW((void)ev_fleet(d), core::ValueError) << huge;
    }
}

TEST(EvDer, UncontrolledChargingOfTheDefaultFleet) {
    testing::TwoBusFeeder c = testing::twoBusFeeder();
    network::Dipole& load = c.net->dipole(c.load);
    load.extra().set("derType", Value("ev"));
    const Topology topo(*c.net);
    // Asks for 24 steps of one hour and gets the record together with its power profile in kW.
    const auto [der, prof] = ev_der(topo, load, 24, 1.0);
    EXPECT_EQ(der.name, "Load");
    EXPECT_EQ(der.kind, "ev");
    EXPECT_EQ(der.bus, "Load");
    EXPECT_NEAR(der.s_kva, 74.0, 1e-12);
    EXPECT_EQ(der.control.mode, "q");
    // 10 vehicles of 50 kWh from 0.3 to 0.9: 300 kWh at the battery, 300 / 0.92 kWh drawn, at most 74 kW.
    const double last = 300.0 / 0.92 - 4.0 * 74.0;
    ASSERT_EQ(prof.size(), 24U);
    for (std::size_t t = 0; t < 24; ++t) {
        // Charging is negative because the profile counts injection. The fleet draws the full 74
        // kW in steps 18 to 21, 296 kWh in all, and step 22 takes the remaining 30.09 kWh of the
        // 326.09 needed.
        const double expected = t >= 18 && t <= 21 ? -74.0 : t == 22 ? -last : 0.0;
        EXPECT_NEAR(prof[t], expected, 1e-9) << t;  // round-off of the energy bookkeeping
    }
    EXPECT_NEAR(last, 30.08696, 5e-6);  // the published figure, seven digits
    EXPECT_EQ(der.p_kw, prof.front());
    // A profile handed in replaces the computed one unchanged, positive values included, and its
    // first step becomes the record's power.
    const auto given = ev_der(topo, load, 3, 1.0, std::vector<double>{-5.0, 0.0, 2.0});
    EXPECT_EQ(given.second, (std::vector<double>{-5.0, 0.0, 2.0}));
    EXPECT_EQ(given.first.p_kw, -5.0);
}

}  // namespace
}  // namespace tarvolt::bridge
