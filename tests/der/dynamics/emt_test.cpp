#include "der/dynamics/emt.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace tarvolt::der::dynamics {
namespace {

using namespace std::complex_literals;

EMTProfiles constant_power(double p_w) {
    return {.p_ref = [p_w](double) { return p_w; }};
}

// Relative agreement with a value quoted to six significant digits.
void expect_six_digits(double actual, double quoted) { EXPECT_NEAR(actual, quoted, 6e-6 * std::abs(quoted)); }

TEST(EmtInverter, DefaultsAndDerivedConstants) {
    const EMTInverter r = emt_inverter();
    EXPECT_EQ(r.s_kva, 100.0);
    EXPECT_EQ(r.substeps, 10);
    EXPECT_FALSE(r.pll_maf);
    EXPECT_TRUE(r.lvrt);
    EXPECT_EQ(r.t_init, 0.2);
    struct Case { const char* name; double actual; double quoted; };
    for (const Case& c : {Case{"wb", r.wb, 314.159}, Case{"vpk", r.vpk, 326.599}, Case{"ipk", r.ipk, 204.124},
                          Case{"Lf", r.Lf, 0.509296e-3}, Case{"Rf", r.Rf, 0.008}, Case{"Rg", r.Rg, 0.0313786},
                          Case{"Lg", r.Lg, 0.499406e-3}, Case{"kpi", r.kpi, 1.28}, Case{"kii", r.kii, 160.850},
                          Case{"kp_pll", r.kp_pll, 177.688}, Case{"ki_pll", r.ki_pll, 15791.4}}) {
        SCOPED_TRACE(c.name);
        expect_six_digits(c.actual, c.quoted);
    }
    // The grid impedance magnitude is zb/scr = 0.16 Ω at X/R 5.
    EXPECT_NEAR(std::abs(std::complex<double>(r.Rg, r.wb * r.Lg)), 0.16, 1e-15);
}

TEST(EmtInverter, GainFloorAndGridLimits) {
    // A slow current loop: Rf·ac = 1.00531 is above the floor Lf·ac²/20 = 0.402124.
    const EMTInverter slow = emt_inverter({.bw_current_hz = 20.0});
    expect_six_digits(slow.kii, 1.00531);
    expect_six_digits(slow.kpi, 0.0640000);

    const EMTInverter stiff = emt_inverter({.scr = 1.0, .xr_grid = 0.0});
    EXPECT_DOUBLE_EQ(stiff.Rg, 1.6);   // zg = zb when scr is 1, all of it resistive at X/R 0
    EXPECT_EQ(stiff.Lg, 0.0);

    // Derived constants are computed once: a field changed later does not move them.
    EMTInverter changed = emt_inverter();
    changed.f = 60.0;
    EXPECT_EQ(changed.wb, emt_inverter().wb);
    EXPECT_EQ(changed.kii, emt_inverter().kii);
}

TEST(EmtInverter, ZeroDivisorsAreRefused) {
    struct Case { EMTInverter fields; const char* message; };
    for (const Case& c : {Case{{.s_kva = 0.0}, "onduleur EMT : s_kva nul (division par zéro)"},
                          Case{{.f = 0.0}, "onduleur EMT : f nul (division par zéro)"},
                          Case{{.scr = 0.0}, "onduleur EMT : scr nul (division par zéro)"}}) {
        SCOPED_TRACE(c.message);
        try {
            (void)emt_inverter(c.fields);
            ADD_FAILURE() << "accepted";
        } catch (const core::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(EmtClarke, PairOfTransforms) {
    struct Case { std::array<double, 3> abc; std::array<double, 2> ab; };
    for (const Case& c : {Case{{1.0, -0.5, -0.5}, {1.0, 0.0}}, Case{{0.0, SQ3 / 2.0, -SQ3 / 2.0}, {0.0, 1.0}}}) {
        const auto ab = abc_to_ab(c.abc[0], c.abc[1], c.abc[2]);
        EXPECT_NEAR(ab[0], c.ab[0], 1e-15);   // a few ulp of rounding in the 2/3 factor
        EXPECT_NEAR(ab[1], c.ab[1], 1e-15);
        const auto abc = ab_to_abc(c.ab[0], c.ab[1]);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(abc[k], c.abc[k], 1e-15);
    }
    const auto zero = abc_to_ab(1.0, 1.0, 1.0);   // zero sequence is dropped
    EXPECT_EQ(zero[0], 0.0);
    EXPECT_EQ(zero[1], 0.0);
    // Any triple without zero sequence comes back.
    const auto ab = abc_to_ab(0.3, -1.7, 1.4);
    const auto back = ab_to_abc(ab[0], ab[1]);
    EXPECT_NEAR(back[0], 0.3, 1e-15);
    EXPECT_NEAR(back[1], -1.7, 1e-15);
    EXPECT_NEAR(back[2], 1.4, 1e-15);
}

TEST(EmtRun, SteadyExportAtFiftyKilowatts) {
    const EMTInverter r = emt_inverter();
    const EMTResult rec = r.run(0.05, constant_power(50000.0));
    ASSERT_EQ(rec.t.size(), 500u);
    for (std::size_t k = 0; k < rec.t.size(); k += 7) {
        SCOPED_TRACE(k);
        // What the settling run leaves of its start-up transient is below 1e-7 of rated values.
        EXPECT_NEAR(rec.p[k], 50000.0, 1e-3);
        EXPECT_NEAR(rec.q[k], 0.0, 1e-3);
        EXPECT_NEAR(rec.id[k], 101.280, 5e-4);
        EXPECT_NEAR(rec.id_ref[k], rec.id[k], 1e-6);
        EXPECT_NEAR(rec.iq[k], 0.0, 1e-6);
        EXPECT_NEAR(rec.vd[k], 329.122, 5e-4);
        EXPECT_NEAR(rec.vq[k], 0.0, 1e-6);
        EXPECT_NEAR(rec.f_pll[k], 50.0, 1e-7);
        EXPECT_NEAR(rec.v_rms[k], 1.0077, 5e-5);
        EXPECT_EQ(rec.vdc[k], r.v_dc_fixed);
        EXPECT_NEAR(rec.t[k], static_cast<double>(k) * r.ts, 1e-12);   // accumulated sum of h
    }
    EXPECT_GE(rec.t[0], 0.0);
}

// Phasor steady state of the export: vd − (Rg + jωLg)(id + j·iq) has the source magnitude vpk, with
// id = 2p/(3vd) and iq = 0 at q = 0. Solved by fixed point on vd, independently of the sampled model.
double phasor_vd(const EMTInverter& r, double p_w) {
    double vd = r.vpk;
    for (int it = 0; it < 200; ++it) {
        const std::complex<double> z(r.Rg, r.wb * r.Lg);
        const std::complex<double> drop = z * (2.0 * p_w / (3.0 * vd));
        // |vd − drop| = vpk with vd real: vd = Re(drop) + sqrt(vpk² − Im(drop)²)
        vd = drop.real() + std::sqrt(r.vpk * r.vpk - drop.imag() * drop.imag());
    }
    return vd;
}

TEST(EmtRun, ConvergesToThePhasorSteadyStateAsTheSampleShrinks) {
    const EMTInverter coarse = emt_inverter();
    const EMTInverter fine = emt_inverter({.ts = 1e-5});
    const double truth = phasor_vd(coarse, 50000.0);
    EXPECT_NEAR(truth, 329.388, 5e-4);
    const double vd_coarse = coarse.run(0.01, constant_power(50000.0)).vd.back();
    const double vd_fine = fine.run(0.01, constant_power(50000.0)).vd.back();
    // The held PCC voltage reconstruction costs 0.08 % at 100 µs; ten times finer closes the gap about tenfold.
    EXPECT_NEAR(std::abs(vd_coarse - truth) / truth, 8e-4, 1e-4);
    EXPECT_LT(std::abs(vd_fine - truth), std::abs(vd_coarse - truth) / 5.0);
    EXPECT_NEAR(vd_fine, 329.363, 2e-3);
}

TEST(EmtRun, PowerPerSampleAndTheCurrentLimitInRideThrough) {
    const EMTInverter r = emt_inverter();
    EMTProfiles prof = constant_power(100000.0);
    // A deep balanced sag from 20 ms to 120 ms, then a phase-a sag to 50 %.
    prof.grid_v = [](double t) -> std::array<double, 3> {
        if (t >= 0.02 && t < 0.12) return {0.3, 0.3, 0.3};
        if (t >= 0.12) return {0.5, 1.0, 1.0};
        return {1.0, 1.0, 1.0};
    };
    const EMTResult rec = r.run(0.2, prof);
    const double imax = r.imax_pu * r.ipk;
    bool limit_bound = false;
    for (std::size_t k = 0; k < rec.t.size(); ++k) {
        SCOPED_TRACE(k);
        const double p3 = rec.va[k] * rec.ia[k] + rec.vb[k] * rec.ib[k] + rec.vc[k] * rec.ic[k];
        // The inverse transform has no zero sequence, so the phase sum is the 3/2 αβ product up to rounding.
        EXPECT_NEAR(p3, rec.p[k], 1e-9 * (std::abs(rec.p[k]) + 1e5));
        if (rec.t[k] > 0.05 && rec.t[k] < 0.12) {
            EXPECT_LT(rec.v_rms[k], 0.9);
            // Full rated power is asked, so the ride-through current budget is used up entirely.
            const double mag2 = rec.id_ref[k] * rec.id_ref[k] + rec.iq_ref[k] * rec.iq_ref[k];
            EXPECT_NEAR(mag2, imax * imax, 1e-9 * imax * imax);
            EXPECT_LT(rec.iq_ref[k], 0.0);   // reactive current delivered to the grid
            limit_bound = true;
        }
    }
    EXPECT_TRUE(limit_bound);
}

TEST(EmtRun, DcBusBalancesPvPowerAgainstExportAndLosses) {
    const EMTInverter r = emt_inverter({.dc_link = true});
    EMTProfiles prof = constant_power(0.0);
    prof.p_pv = [](double) { return 60000.0; };
    const EMTResult rec = r.run(0.6, prof);
    // Energy balance in steady state: PV power = power at the PCC + filter loss (3/2·Rf·|i|²).
    const std::size_t k = rec.t.size() - 1;
    const double i2 = rec.id[k] * rec.id[k] + rec.iq[k] * rec.iq[k];
    EXPECT_NEAR(rec.p[k] + 1.5 * r.Rf * i2, 60000.0, 60.0);   // 0.1 %: the DC loop still settles slowly
    EXPECT_NEAR(rec.vdc[k], r.v_dc_ref, 1.0);
}

TEST(EmtRun, SampleCountsAndSettlingRun) {
    const EMTInverter r = emt_inverter();
    EXPECT_TRUE(r.run(0.0, constant_power(1000.0)).p.empty());
    EXPECT_TRUE(r.run(0.4 * r.ts, constant_power(1000.0)).v_rms.empty());
    // 0.3/1e-4 is 2999.9999999999995 in double precision: rounding, not truncation.
    EXPECT_EQ(r.run(0.3, constant_power(1000.0)).t.size(), 3000u);

    // Without settling run the first sample is the set-up state.
    const EMTInverter bare = emt_inverter({.t_init = 0.0});
    const EMTResult rec = bare.run(1e-3, constant_power(30000.0));
    EXPECT_EQ(rec.t[0], 0.0);
    EXPECT_DOUBLE_EQ(rec.ia[0], 2.0 * 30000.0 / (3.0 * bare.vpk));
}

TEST(EmtRun, ProfilesNeverSeeNegativeTime) {
    const EMTInverter r = emt_inverter({.t_init = 0.01});
    std::vector<double> seen;
    EMTProfiles prof = constant_power(20000.0);
    prof.q_ref = [&seen](double t) { seen.push_back(t); return 0.0; };
    (void)r.run(0.002, prof);
    ASSERT_EQ(seen.size(), 1u + 100u + 20u);   // set-up, one per settling sample, one per recorded sample
    for (std::size_t k = 0; k <= 100; ++k) EXPECT_EQ(seen[k], 0.0);
    EXPECT_GT(seen.back(), 0.0);
}

TEST(EmtRun, RefusedRuns) {
    struct Case { EMTInverter rec; double t_end; const char* message; };
    const Case cases[] = {
        {emt_inverter({.ts = 0.0}), 0.1, "EMT : période d'échantillonnage ts = 0 s, positive et finie attendue"},
        {emt_inverter({.substeps = 0}), 0.1, "EMT : substeps = 0, au moins 1 attendu"},
        {emt_inverter({.substeps = -3}), 0.1, "EMT : substeps = -3, au moins 1 attendu"},
        {emt_inverter(), -1.0, "EMT : t_end négatif (-1 s), nombre d'échantillons -10000"},
        {emt_inverter(), std::nan(""), "EMT : t_end non fini (nan)"},
        {emt_inverter({.t_init = -0.1}), 0.1, "EMT : t_init négatif (-0.1 s), nombre d'échantillons -1000"},
        {emt_inverter(), 1e4, "EMT : t_end de 10000 s au pas de 0.0001 s dépasse 10000000 échantillons"},
        {emt_inverter(), 999.9, "EMT : 10001000 échantillons (dont 2000 d'établissement), au-delà de 10000000"},
        {emt_inverter({.substeps = 100}), 99.9,
         "EMT : 1001000 échantillons de 100 sous-pas, au-delà de 100000000 pas d'intégration"},
        {emt_inverter({.f = 1e-4}), 0.1,
         "EMT : fenêtre de moyenne de la PLL de 50000000 échantillons, au-delà de 1000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            (void)c.rec.run(c.t_end, constant_power(1000.0));
            ADD_FAILURE() << "accepted";
        } catch (const core::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_THROW((void)emt_inverter().run(0.1, {}), core::ValueError);
}

TEST(EmtRun, NonFiniteStateIsADivergence) {
    // No voltage base: the set-up current is infinite and must not come back as a series of nulls.
    const EMTInverter r = emt_inverter({.v_ll = 0.0});
    try {
        (void)r.run(0.01, constant_power(1000.0));
        ADD_FAILURE() << "accepted";
    } catch (const core::SimulationError& e) {
        EXPECT_STREQ(e.what(), "divergence numérique à t = -0.2000 s");
    }
}

TEST(EmtRipple, Windows) {
    const std::vector<double> t = {0.0, 0.1, 0.2, 0.3, 0.4};
    const std::vector<double> x = {1.0, 4.0, -2.0, 3.0, 10.0};
    struct Case { double t0, t1, expected; };
    for (const Case& c : {Case{0.0, 0.3, 6.0}, Case{0.1, 0.4, 6.0}, Case{0.3, 0.35, 0.0}, Case{0.0, 1.0, 12.0}}) {
        SCOPED_TRACE(c.t0);
        EXPECT_EQ(ripple(x, t, c.t0, c.t1), c.expected);   // t0 included, t1 excluded
    }
    const std::vector<double> with_nan = {1.0, std::nan(""), 2.0, 3.0, 4.0};
    EXPECT_TRUE(std::isnan(ripple(with_nan, t, 0.0, 0.3)));
    EXPECT_TRUE(std::isnan(ripple(with_nan, t, 0.1, 0.2)));
    for (const auto& [t0, t1] : {std::pair{0.2, 0.2}, std::pair{0.3, 0.1}, std::pair{0.5, 0.9}}) {
        try {
            (void)ripple(x, t, t0, t1);
            ADD_FAILURE() << "accepted";
        } catch (const core::ValueError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("ondulation : aucun échantillon dans la fenêtre", 0), 0u);
        }
    }
    EXPECT_THROW((void)ripple(std::vector<double>{1.0}, t, 0.0, 1.0), core::ValueError);
}

}  // namespace
}  // namespace tarvolt::der::dynamics
