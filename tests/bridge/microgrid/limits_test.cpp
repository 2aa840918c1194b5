/*
 * Checks how the judgement limits are read from a request, with their defaults, and that the
 * catalogue lists its tests in order. Limits::from_request takes the settings tree and the nominal
 * frequency: a default may be scaled by that frequency, whereas a value from the request is kept
 * as given.
 */
#include "bridge/microgrid/limits.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/errors.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using testing::expectError;
using testing::settingsTree;

// Flattens the limits so that one array comparison covers them all. The expected rows below follow
// this order, and a limit missing from this list would go unchecked.
std::array<double, 13> fields(const Limits& l) {
    return {l.f_min, l.f_max,    l.f_band, l.settle_band, l.settle_max, l.rocof_max, l.rocof_window,
            l.v_min, l.v_max,    l.v_window, l.resync_max, l.ens_max,   l.f_nom};
}

// Exact comparisons: the defaults are the products 47.5 × 1.2 and so on, computed once the same way.
TEST(MicrogridLimits, DefaultsScaleOnlyTheFrequencyThresholds) {
    struct Case {
        double f_nom;
        std::array<double, 13> expected;
    };
    // The factor at 60 Hz is 60 / 50 = 1.2. It applies to the first four entries only; the RoCoF
    // maximum stays at 2.0, like the durations and the voltages.
    for (const Case& c : {Case{50.0, {47.5, 51.5, 0.5, 0.1, 5.0, 2.0, 0.5, 0.88, 1.1, 0.2, 10.0, 0.1, 50.0}},
                          Case{60.0, {47.5 * 1.2, 51.5 * 1.2, 0.5 * 1.2, 0.1 * 1.2, 5.0, 2.0, 0.5, 0.88, 1.1, 0.2,
                                      10.0, 0.1, 60.0}}}) {
        SCOPED_TRACE(c.f_nom);
        EXPECT_EQ(fields(Limits::from_request(settingsTree({}), c.f_nom)), c.expected);
    }
    // The 60 Hz figures by hand, to a rounding of the products.
    const Limits l60 = Limits::from_request(settingsTree({}), 60.0);
    EXPECT_NEAR(l60.f_min, 57.0, 1e-12);
    EXPECT_NEAR(l60.f_max, 61.8, 1e-12);
    EXPECT_NEAR(l60.f_band, 0.6, 1e-12);
    EXPECT_NEAR(l60.settle_band, 0.12, 1e-12);
}

TEST(MicrogridLimits, RequestValuesAreTakenUnscaled) {
    // At 60 Hz a default f_min would be 57, but the 47.5 given here is kept. The texts "true" and
    // "false" read as 1 and 0.
    const Limits l = Limits::from_request(settingsTree({{"mg-f-min", "47.5"},
                                                        {"mg-v-min", ""},
                                                        {"mg-v-max", "  "},
                                                        {"mg-ens-max", "true"},
                                                        {"mg-resync-max", "false"},
                                                        {"mg-f-max", "40"}}),
                                          60.0);
    EXPECT_EQ(l.f_min, 47.5);
    EXPECT_EQ(l.v_min, 0.88);  // empty text: default
    EXPECT_EQ(l.v_max, 1.1);
    EXPECT_EQ(l.ens_max, 1.0);
    EXPECT_EQ(l.resync_max, 0.0);
    EXPECT_EQ(l.f_max, 40.0);  // below f_min and still accepted: the limits are not compared
}

TEST(MicrogridLimits, RefusesWhatIsNotANumber) {
    // Two stages refuse: text that is no number raises ValueError, while "nan" does parse and is
    // then rejected as not finite with a BridgeError.
    expectError<core::ValueError>([] { (void)Limits::from_request(settingsTree({{"mg-f-band", "large"}}), 50.0); },
                                  "<mg-f-band> : nombre attendu, 'large' reçu");
    expectError<core::BridgeError>(
        [] { (void)Limits::from_request(settingsTree({{"mg-rocof-window", "nan"}}), 50.0); },
        "<mg-rocof-window> : valeur non finie (nan)");
}

TEST(MicrogridCatalogue, SixTestsInOrder) {
    const std::array<std::string, 6> codes{"T1", "T2", "T3", "T4", "T5", "T6"};
    // Position k holds code T(k+1), hence TESTS[3] below is T4.
    for (std::size_t k = 0; k < TESTS.size(); ++k) EXPECT_EQ(TESTS[k].code, codes[k]);
    EXPECT_EQ(TESTS[3].title, "échelon de charge en îlotage");
    EXPECT_EQ(TESTS[5].title, "fonction de dispatch (24 h raccordé / îloté)");
}

}  // namespace
}  // namespace tarvolt::bridge
