#include "der/hosting_capacity.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/der_checks.hpp"
#include "der/loadflow3ph.hpp"
#include "der/test_feeders.hpp"

namespace tarvolt::der {
namespace {

using testing::expectError;

// The acceptance test rebuilt from the load flow alone: a PV of p kW at unity power factor at the bus.
bool withinLimits(const Feeder& fd, const std::string& bus, double p, double vmax, double loadingMax) {
    Feeder trial = fd;
    trial.add_der(DER::create({.bus = bus, .s_kva = std::max(p, 0.001), .p_kw = p, .name = "HC"}));
    const LoadFlowResult r = solve(trial, {.load_scale = 0.3});
    return r.converged && r.v_max().value <= vmax && r.loading_pct.maxCoeff() <= loadingMax;
}

TEST(HostingCapacity, ResultPassesAndOneToleranceMoreFails) {
    struct Case {
        std::string what;
        Feeder fd;
        std::string bus;
        double tol;
    };
    for (const Case& c : {Case{"33-bus end of main feeder", ieee33(), "18", 1.0},
                          Case{"33-bus lateral", ieee33(), "25", 5.0},
                          Case{"unbalanced LV end", lv_feeder_unbalanced(), "N5", 0.5}}) {
        SCOPED_TRACE(c.what);
        const double hc = hosting_capacity(c.fd, c.bus, {.tol_kw = c.tol});
        EXPECT_GT(hc, 0.0);
        EXPECT_TRUE(withinLimits(c.fd, c.bus, hc, 1.05, 100.0));
        EXPECT_FALSE(withinLimits(c.fd, c.bus, hc + c.tol, 1.05, 100.0));
    }
}

TEST(HostingCapacity, OvervoltageAtZeroSizeGivesZero) {
    Feeder fd = lv_feeder_unbalanced();
    fd.v_source_pu = 1.06;
    EXPECT_EQ(hosting_capacity(fd, "N3"), 0.0);
}

// A stiff feeder with no limits: every trial passes and the doubling stops at the first size of 1e7 kW or more.
TEST(HostingCapacity, DoublingStopsAtTheCap) {
    Feeder fd{.source = "S"};
    fd.add_bus("S", 0.4);
    fd.add_bus("B", 0.4);
    fd.add_line(Line::balanced("S", "B", 1e-9, 0.0));
    HostingOptions open;
    open.v_max = std::numeric_limits<double>::infinity();
    open.loading_max = std::numeric_limits<double>::infinity();
    struct Case {
        std::string what;
        double load_kva;
        std::optional<double> p_hi;
        double cap;
    };
    // 20 kW without loads doubles to 20 x 2^19; 100 kVA of load starts at 2000 kW and reaches 2000 x 2^13;
    // a given 1000 kW reaches 1000 x 2^14; a p_hi of 0 is no p_hi.
    for (const Case& c : {Case{"no load", 0.0, std::nullopt, 20.0 * 524288.0},
                          Case{"100 kVA of load", 100.0, std::nullopt, 2000.0 * 8192.0},
                          Case{"p_hi given", 0.0, 1000.0, 1000.0 * 16384.0},
                          Case{"p_hi zero", 0.0, 0.0, 20.0 * 524288.0}}) {
        SCOPED_TRACE(c.what);
        Feeder loaded = fd;
        if (c.load_kva > 0.0) loaded.add_load(Load::balanced("B", 60.0, 80.0));
        HostingOptions options = open;
        options.p_hi = c.p_hi;
        const double hc = hosting_capacity(loaded, "B", options);
        EXPECT_LE(hc, c.cap);
        EXPECT_GE(hc, c.cap - options.tol_kw);
    }
}

TEST(HostingCapacity, RefusesSearchesThatCannotEnd) {
    const Feeder fd = ieee33();
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        bool tolerance;  // which setting the value goes to: tol_kw, else p_hi
        double value;
        std::string message;
    };
    const Case cases[] = {
        {true, 0.0, "capacité d'accueil : la tolérance tol_kw doit être positive et finie (0.0)"},
        {true, -1.0, "capacité d'accueil : la tolérance tol_kw doit être positive et finie (-1.0)"},
        {true, nan, "capacité d'accueil : la tolérance tol_kw doit être positive et finie (nan)"},
        {true, inf, "capacité d'accueil : la tolérance tol_kw doit être positive et finie (inf)"},
        {false, -5.0, "capacité d'accueil : p_hi doit être positif et fini (-5.0)"},
        {false, inf, "capacité d'accueil : p_hi doit être positif et fini (inf)"},
        {false, nan, "capacité d'accueil : p_hi doit être positif et fini (nan)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        HostingOptions options;
        if (c.tolerance) {
            options.tol_kw = c.value;
        } else {
            options.p_hi = c.value;
        }
        expectError<core::ValueError>([&] { (void)hosting_capacity(fd, "18", options); }, c.message);
    }
    Feeder overflowing = ieee33();
    overflowing.loads[3].s[0].second = 1e308;
    overflowing.loads[4].s[0].second = 1e308;
    expectError<core::ValueError>(
        [&] { (void)hosting_capacity(overflowing, "18"); },
        "capacité d'accueil : taille d'essai initiale non finie (inf) : puissances des charges hors limites");
    expectError<core::KeyError>([&] { (void)hosting_capacity(fd, "99"); }, "'99'");
    Feeder alone{.source = "S"};
    alone.add_bus("S", 0.4);
    expectError<core::ValueError>([&] { (void)hosting_capacity(alone, "S"); },
                                  "taux de charge maximal indéfini : le réseau n'a aucune branche");
}

TEST(HostingCapacity, DoesNotChangeTheFeederAndHonoursTheControl) {
    const Feeder fd = ieee33();
    const double unity = hosting_capacity(fd, "18", {.tol_kw = 2.0});
    EXPECT_TRUE(fd.ders.empty());
    // Absorbing reactive power first (the trial rating equals its power, so P first leaves no room for Q)
    // lowers the voltage rise: more PV fits.
    const double absorbing =
        hosting_capacity(fd, "18", {.control = InverterControl{.pf = 0.9, .priority = "Q"}, .tol_kw = 2.0});
    EXPECT_GT(absorbing, unity);
}

}  // namespace
}  // namespace tarvolt::der
