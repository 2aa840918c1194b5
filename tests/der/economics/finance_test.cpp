/*
 * Checks the investment formulas against quoted or hand-worked values: capital recovery, the
 * present value of a purchase with its replacements and salvage, discounted cash flows and cost
 * per unit of energy. The functions build on one another, since the annualized capital is the
 * lifecycle value times the recovery factor, and the rate of return is the root of the net present
 * value. Inputs without a meaningful schedule raise a ValueError with a fixed text, while cash
 * flows without an answer give NaN.
 */
#include "der/economics/finance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace tarvolt::der::economics {
namespace {

// Reference values are quoted to 10 significant digits; the formulas are a handful of flops.
constexpr double REL = 1e-9;

// The tolerance is relative, so an expected value of zero would demand exact equality.
void expectClose(double actual, double expected) { EXPECT_NEAR(actual, expected, REL * std::fabs(expected)); }

TEST(Finance, CapitalRecoveryAndRealRate) {
    expectClose(crf(0.1, 10), 0.1627453949);
    expectClose(crf(0.08, 20), 0.1018522088);
    EXPECT_DOUBLE_EQ(crf(0.0, 10), 0.1);
    // A tiny rate must take the zero-rate result 1/n. The exact factor is about 0.1 + 5.5e-14,
    // already outside the few units in the last place that EXPECT_DOUBLE_EQ accepts.
    EXPECT_DOUBLE_EQ(crf(1e-13, 10), 0.1);
    for (const double n : {0.0, -1.0}) {
        SCOPED_TRACE(n);
        try {
            (void)crf(0.05, n);
            ADD_FAILURE();
        } catch (const core::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "durée nulle");
        }
    }
    EXPECT_THROW((void)annualized_capital(1000, 10, 0, 0.05), core::ValueError);
    // The real rate is the ratio 1.08 / 1.03 − 1, not the difference 0.05.
    expectClose(real_rate(0.08, 0.03), 0.04854368932);
}

TEST(Finance, LifecyclePresentValueByHand) {
    struct Case {
        double capex, life, years, rate, escalation;
        bool salvage;
        double expected;
    };
    // Purchases fall at 0, life, 2 · life and so on, strictly before the horizon. Salvage is the
    // unused share of the last purchase at its escalated price, discounted from the horizon:
    // bought at 15 with a life of 15, 10 of 15 years remain at 20, hence the division by 1.5.
    for (const Case& c : {
             Case{1000, 10, 20, 0, 0, true, 2000},  // replacement at 10, none at 20, nothing left
             Case{1000, 10, 25, 0, 0, true, 2500},  // 10 and 20 bought, half of the last left: −500
             Case{1000, 30, 20, 0, 0, true, 1000 - 1000.0 / 3},
             Case{1000, 10, 20.00001, 0, 0, true, 2000.001},  // the replacement at 20 is bought, almost all salvaged
             Case{1000, 10, 25, 0, 0, false, 3000},
             Case{1000, 10, 20, 0.08, 0, true, 1463.193488},
             // one replacement at 15, a third of it left at 20
             Case{1000, 15, 20, 0.08, 0.02, true,
                  1000 + 1000 * std::pow(1.02 / 1.08, 15) - 1000 * std::pow(1.02, 15) / 1.5 / std::pow(1.08, 20)},
             Case{1000, 15, 20, 0.08, 0, true, 1000 + 1000 / std::pow(1.08, 15) - 1000 / 1.5 / std::pow(1.08, 20)},
             Case{5000, 8, 20, 0.07, 0.01, true, 9379.585576},
             Case{1000, 7.5, 15, 0.05, 0, true, 1693.553962},
         }) {
        SCOPED_TRACE(::testing::Message() << c.capex << " " << c.life << " " << c.years << " " << c.rate);
        EXPECT_NEAR(lifecycle_pv(c.capex, c.life, c.years, c.rate, c.escalation, c.salvage), c.expected,
                    1e-6 * c.expected);  // references given to 10 digits
    }
    // The annual figure spreads the lifecycle value over the study, not over the life: 1463.19 ·
    // 0.10185 = 149.03.
    EXPECT_NEAR(annualized_capital(1000, 10, 20, 0.08), (1000 + 1000 / std::pow(1.08, 10)) * crf(0.08, 20), 1e-9);
    EXPECT_NEAR(annualized_capital(1000, 10, 20, 0.08), 149.03, 0.005);
    EXPECT_NEAR(annualized_capital(5000, 8, 20, 0.07, 0.01), 885.3665248, 1e-6);
}

TEST(Finance, LifecycleRefusesLivesWithoutASchedule) {
    struct Case {
        double life, years;
        const char* text;
    };
    // Life is checked first, then the number of purchases: 20 / 1e-6 is 2e7, above the limit of
    // 1e6. A NaN horizon must end in the same refusal although every ordered comparison with NaN
    // is false.
    for (const Case& c :
         {Case{0, 20, "durée de vie nulle ou négative"}, Case{-5, 20, "durée de vie nulle ou négative"},
          Case{std::nan(""), 20, "durée de vie nulle ou négative"},
          Case{1e-6, 20, "horizon de 20.0 ans pour une durée de vie de 1e-06 ans : plus de 1000000 achats"},
          Case{10, 1e8, "horizon de 100000000.0 ans pour une durée de vie de 10.0 ans : plus de 1000000 achats"},
          Case{10, std::nan(""), "horizon de nan ans pour une durée de vie de 10.0 ans : plus de 1000000 achats"}}) {
        SCOPED_TRACE(c.text);
        try {
            (void)lifecycle_pv(1000, c.life, c.years, 0.05);
            ADD_FAILURE();
        } catch (const core::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    // A life beyond the horizon of a long study is no fault: no replacement, nine tenths salvaged.
    EXPECT_NEAR(lifecycle_pv(1000, 1e7, 1e6, 0.0), 100.0, 1e-9);
}

TEST(Finance, PresentValueRateOfReturnAndPayback) {
    const std::vector<double> a{-100, 60, 60};
    const std::vector<double> b{-1000, 300, 400, 500};
    const std::vector<double> never{-100, 10, 10};
    const std::vector<double> positive{100, 50};
    // The first flow is not discounted: −100 + 60 / 1.1 + 60 / 1.21 = 4.132.
    expectClose(npv(a, 0.1), 4.132231405);
    expectClose(npv(b, 0.05), 80.44487636);
    // Brent's stop leaves the root within ~2e-12.
    EXPECT_NEAR(irr(a), 0.1306623863, 1e-10);
    EXPECT_NEAR(irr(b), 0.08896339469, 1e-10);
    // Near the root the value changes by about 1940 per unit of rate, so an error of 2e-12 in the
    // rate leaves about 4e-9 here.
    EXPECT_NEAR(npv(b, irr(b)), 0.0, 1e-8);
    EXPECT_TRUE(std::isnan(irr(positive)));
    EXPECT_NEAR(payback(a), 1.0 + 40.0 / 60.0, 1e-12);
    // Payback interpolates within the year on discounted flows: after year 1, 45.45 is still due
    // and year 2 brings 49.59, so 1 + 0.9167.
    EXPECT_NEAR(payback(a, 0.1), 1.916666667, 1e-9);
    EXPECT_NEAR(payback(b), 2.6, 1e-12);
    EXPECT_NEAR(payback(b, 0.05), 2.81375, 1e-9);
    EXPECT_TRUE(std::isnan(payback(never)));
    // Flows that never go negative have no outlay to recover, so the answer is NaN rather than 0.
    EXPECT_TRUE(std::isnan(payback(positive)));
    EXPECT_TRUE(std::isnan(payback(std::vector<double>{})));
}

TEST(Finance, LevelisedCost) {
    EXPECT_DOUBLE_EQ(lcoe(1000, 500), 2.0);
    // Zero or negative energy gives infinity instead of an error or a negative cost.
    EXPECT_TRUE(std::isinf(lcoe(1000, 0)));
    EXPECT_TRUE(std::isinf(lcoe(1000, -1)));
}

}  // namespace
}  // namespace tarvolt::der::economics
