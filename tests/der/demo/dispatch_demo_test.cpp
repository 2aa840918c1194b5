/*
 * Feeds dispatch_figure a small schedule made by hand and checks the Figure it returns, panel by
 * panel, without drawing anything. Each test starts from schedule() and adds or leaves out series,
 * since the figure is built from what the result holds under given keys.
 */
#include "der/demo/dispatch_demo.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::der::demo {
namespace {

using tarvolt::testing::expectError;

// Three hours of one renewable, two generators and a battery, without the shift_down, shift_up and
// curtail series. DG2 is zero throughout and still gets its layer and label.
economics::DispatchResult schedule() {
    economics::DispatchResult r;
    r.series.set("load", {100.0, 120.0, 80.0});
    r.series.set("ren_PV", {0.0, 50.0, 30.0});
    r.series.set("p_DG1", {90.0, 60.0, 0.0});
    r.series.set("p_DG2", {0.0, 0.0, 0.0});
    r.series.set("pd_BESS", {10.0, 0.0, 0.0});
    r.series.set("pc_BESS", {0.0, 4.0, 20.0});
    r.series.set("soc_BESS", {150.0, 140.0, 159.0});
    return r;
}

TEST(DispatchFigure, StackedSourcesChargeBelowZeroAndTheServedDemand) {
    economics::DispatchResult r = schedule();
    // Only part of the flexibility is used: the missing series count as zero.
    r.series.set("shift_down", {0.0, 12.0, 0.0});
    r.series.set("curtail", {0.0, 0.0, 3.0});
    const Figure f = dispatch_figure(r);
    EXPECT_EQ(f.width_in, 8.0);
    EXPECT_EQ(f.height_in, 6.0);
    EXPECT_EQ(f.x_label, "heure");
    ASSERT_EQ(f.panels.size(), 2U);
    const Panel& upper = f.panels[0];
    EXPECT_EQ(upper.y_label, "kW");
    EXPECT_TRUE(upper.legend.shown && upper.legend.above);
    EXPECT_EQ(upper.legend.columns, 4);
    EXPECT_EQ(upper.legend.font_size, 7.0);
    ASSERT_EQ(upper.areas.size(), 2U);
    EXPECT_EQ(upper.areas[0].labels, (std::vector<std::string>{"PV", "DG1", "DG2", "décharge"}));
    // Layers hold the plain series, not running sums: the second hour is 60, not 50 + 60 = 110.
    EXPECT_EQ(upper.areas[0].layers[1], (std::vector<double>{90.0, 60.0, 0.0}));
    EXPECT_EQ(upper.areas[0].x, (std::vector<double>{0.0, 1.0, 2.0}));
    EXPECT_EQ(upper.areas[1].labels, (std::vector<std::string>{"charge batterie"}));
    EXPECT_EQ(upper.areas[1].colours, (std::vector<std::string>{"#9b59b6"}));
    // Charging is negated so that it stacks below zero. The first value may be 0.0 or -0.0, which
    // compare equal.
    EXPECT_EQ(upper.areas[1].layers[0], (std::vector<double>{-0.0, -4.0, -20.0}));
    ASSERT_EQ(upper.curves.size(), 2U);
    EXPECT_EQ(upper.curves[0].label, "demande initiale");
    EXPECT_EQ(upper.curves[0].style, LineStyle::dotted);
    EXPECT_EQ(upper.curves[0].y, (std::vector<double>{100.0, 120.0, 80.0}));
    EXPECT_EQ(upper.curves[1].label, "demande après report/effacement");
    // load − shift_down + shift_up − curtail, by hand.
    EXPECT_EQ(upper.curves[1].y, (std::vector<double>{100.0, 108.0, 77.0}));
    for (const Curve& c : upper.curves) {
        EXPECT_TRUE(c.steps);
        EXPECT_EQ(c.colour, "#000000");
    }
    for (const StackedArea& a : upper.areas) EXPECT_TRUE(a.steps);
    ASSERT_EQ(upper.lines.size(), 1U);
    EXPECT_EQ(upper.lines[0].y, 0.0);
    EXPECT_EQ(upper.lines[0].width, 0.5);

    const Panel& lower = f.panels[1];
    EXPECT_EQ(lower.y_label, "SOC (kWh)");
    ASSERT_EQ(lower.curves.size(), 1U);
    EXPECT_EQ(lower.curves[0].y, (std::vector<double>{150.0, 140.0, 159.0}));
    EXPECT_TRUE(lower.curves[0].steps);
}

// With none of the three flexibility series present, nothing is taken from or added to the load,
// so both curves hold 100, 120, 80.
TEST(DispatchFigure, WithoutFlexibilityTheServedDemandIsTheLoad) {
    const Figure f = dispatch_figure(schedule());
    EXPECT_EQ(f.panels[0].curves[1].y, f.panels[0].curves[0].y);
}

// Unlike the flexibility series, these four have no default. Each round copies the schedule
// without one key, and the KeyError must name that key in quotes.
TEST(DispatchFigure, MissingScheduleSeriesNamed) {
    for (const char* key : {"ren_PV", "pc_BESS", "soc_BESS", "load"}) {
        SCOPED_TRACE(key);
        economics::DispatchResult full = schedule();
        economics::DispatchResult r;
        for (const auto& [name, values] : full.series) {
            if (name != key) r.series.set(name, values);
        }
        expectError<core::KeyError>([&] { (void)dispatch_figure(r); }, std::string("'") + key + "'");
    }
}

}  // namespace
}  // namespace tarvolt::der::demo
