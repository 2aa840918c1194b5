#include "der/flisr/config_check.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "der/flisr/flisr_grids.hpp"

namespace tarvolt::der::flisr {
namespace {

using testing::device;
using testing::remote_fpi;
using testing::section;
using testing::two_arms;

// 20 kV: SRC =breaker= P -(2 + j4 ohm)- B, 900 kW + j270 kvar at B.
DistGrid one_line(std::vector<DER> ders = {}, ShuntList shunts = {}, double ampacity = INF) {
    return DistGrid("P", 20.0, {"P", "B"}, {section("P", "B", "", 0.0, {2.0, 4.0}, ampacity)},
                    {GLoad{.node = "B", .p_kw = 900.0, .q_kvar = 270.0, .name = "LB"}}, std::move(ders),
                    std::move(shunts));
}

TEST(CheckConfig, OneLineAgainstItsClosedForm) {
    const DistGrid g = one_line();
    const Check c = check_config(g, g.normal_closed());
    ASSERT_TRUE(c.ok) << c.msg;
    // Reference values of the exact two-bus solution (constant power), to the sweep's 1e-8 tolerance.
    EXPECT_NEAR(c.v_min, 0.9927172609, 1e-9);
    EXPECT_NEAR(c.losses_kw, 4.479732575, 1e-8);
    ASSERT_TRUE(c.result);
    EXPECT_NEAR(c.result->S_source.real(), 904.479733, 1e-6);
    EXPECT_NEAR(c.result->S_source.imag(), 278.959017, 1e-6);
    EXPECT_EQ(c.loading, 0.0);  // every ampacity unlimited
    EXPECT_TRUE(c.msg.empty());
    // The unnamed section is named by its ends, the breaker by its own name.
    EXPECT_EQ(c.result->branch_names, (std::vector<std::string>{"disjoncteur du poste", "P-B"}));
    EXPECT_EQ(c.result->bus_names, (std::vector<std::string>{std::string(SRC), "P", "B"}));
}

TEST(CheckConfig, RefusalsAndTheirTexts) {
    const DistGrid g = two_arms();
    const Check open_breaker = check_config(g, g.closed_set({"BA", "BB", "SA1", "SB1"}));
    EXPECT_TRUE(open_breaker.ok);
    EXPECT_EQ(open_breaker.v_min, 1.0);
    EXPECT_EQ(open_breaker.v_max, 1.0);
    EXPECT_EQ(open_breaker.loading, 0.0);
    EXPECT_FALSE(open_breaker.result);

    const Check meshed = check_config(g, g.closed_set({"disjoncteur du poste", "BA", "BB", "SA1", "SB1", "T"}));
    EXPECT_FALSE(meshed.ok);
    EXPECT_EQ(meshed.msg, "boucle fermée (réseau maillé) : configuration refusée");
    EXPECT_TRUE(std::isnan(meshed.v_min));
    EXPECT_FALSE(meshed.result);

    const DistGrid parallel("N1", 20.0, {"N1", "N2"}, {section("N1", "N2"), section("N1", "N2")});
    EXPECT_EQ(check_config(parallel, parallel.normal_closed()).msg,
              "boucle fermée (réseau maillé) : configuration refusée");

    // A load far beyond what the line can carry: the sweep ends non-finite, which is its own error.
    DistGrid heavy = one_line();
    heavy.loads[0].p_kw = 1e9;
    const Check diverged = check_config(heavy, heavy.normal_closed());
    EXPECT_FALSE(diverged.ok);
    EXPECT_TRUE(diverged.msg == "divergence du balayage (tensions non finies) : réseau trop chargé ?" ||
                diverged.msg == "load flow non convergé")
        << diverged.msg;
    EXPECT_FALSE(diverged.result);
}

TEST(CheckConfig, LimitsAreJudgedInOrder) {
    const DistGrid g = one_line({}, {}, 10.0);  // 26.1 A on a 10 A section: about 261 %
    const ClosedSet closed = g.normal_closed();
    const Check base = check_config(g, closed, {.vmin = 0.0, .vmax = 9.0, .lmax = 1e9});
    ASSERT_TRUE(base.ok);
    const double v = base.v_min;
    struct Case {
        std::string name;
        CheckLimits limits;
        bool ok;
        std::string msg;
    };
    const std::string vmin_text = "Vmin = 0.993 pu";
    const std::vector<Case> cases{
        {"both voltage limits broken: the minimum wins", {.vmin = 0.995, .vmax = 0.99, .lmax = 1e9}, false, vmin_text},
        {"maximum voltage", {.vmin = 0.0, .vmax = 0.99, .lmax = 1e9}, false, "Vmax = 1.000 pu"},
        {"loading", {.vmin = 0.0, .vmax = 9.0, .lmax = 100.0}, false,
         "surcharge " + fmt::format("{:.0f}", base.loading) + " %"},
        {"exactly 1e-9 below the minimum passes", {.vmin = v + 1e-9, .vmax = 9.0, .lmax = 1e9}, true, ""},
        {"half that below, another limit failing", {.vmin = v + 0.5e-9, .vmax = 9.0, .lmax = 1.0}, false, vmin_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Check r = check_config(g, closed, c.limits);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.msg, c.msg);
        EXPECT_TRUE(r.result);  // a limit refusal still carries the state
    }
    EXPECT_GT(base.loading, 200.0);
}

TEST(CheckConfig, OnlyTheEnergisedPartTakesPart) {
    const DER pv = DER::create({.bus = "B", .s_kva = 500.0, .p_kw = 400.0});
    const DER dark = DER::create({.bus = "X", .s_kva = 500.0, .p_kw = 400.0});
    DistGrid g("P", 20.0, {"P", "B", "X"},
               {section("P", "B", "", 0.0, {2.0, 4.0}), device("B", "X", Switch{.name = "open", .closed = false})},
               {GLoad{.node = "B", .p_kw = 900.0, .q_kvar = 270.0}, GLoad{.node = "X", .p_kw = 50.0, .q_kvar = 0.0}},
               {pv, dark}, {{"B", {0.0, -100.0}}, {"X", {0.0, -50.0}}});
    const ClosedSet closed = g.normal_closed();
    const Check all = check_config(g, closed);
    ASSERT_TRUE(all.result);
    EXPECT_EQ(all.result->bus_names.size(), 3u);  // SRC, P, B
    ASSERT_EQ(all.result->S_der.size(), 1u);
    EXPECT_EQ(all.result->S_der[0].first, "PV1");
    EXPECT_TRUE(g.ders[0].name.empty());  // the grid's record is not named by the feeder

    NodeMarks none;
    none.clear(g.n_nodes());
    const Check without = check_config(g, closed, {}, &none);
    ASSERT_TRUE(without.result);
    EXPECT_TRUE(without.result->S_der.empty());
    // 400 kW of PV less to carry: the difference of the drawn power is the PV plus the change of losses.
    const double dp = without.result->S_source.real() - all.result->S_source.real();
    EXPECT_NEAR(dp, 400.0 + without.losses_kw - all.losses_kw, 1e-6);  // sweep tolerance on kVA sums

    // The energised shunt is a constant-impedance load drawing -100 kvar at nominal voltage: at V pu it
    // draws -100 V^2 kvar, and the load at X (de-energised) is left out.
    const double vb = all.result->bus("B")[0];
    EXPECT_NEAR(all.result->S_load.real(), 900.0, 1e-9);
    EXPECT_NEAR(all.result->S_load.imag(), 270.0 - 100.0 * vb * vb, 1e-6);
}

}  // namespace
}  // namespace tarvolt::der::flisr
