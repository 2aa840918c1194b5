#include "der/dynamics/emt.hpp"

// The plant state is the alpha-beta current i (converter → grid), with L = Lf + Lg and R = Rf + Rg:
//     L·di/dt = v_hold − vg − R·i,      vpcc = vg + Rg·i + Lg·di/dt,
// integrated by `substeps` classical Runge-Kutta steps per control sample with v_hold frozen over the
// sample; with the DC bus simulated, c_dc·dvdc/dt = (p_pv − p_conv)/vdc by explicit Euler on the same steps.
// The control of sample k reads the state at the start of the sample and computes the converter voltage
// applied during sample k + 1 (rotated by 1.5 samples of PLL angle: one of delay, half of hold).
//
// The arithmetic follows the model's defining expressions in their written order, and time advances only
// by adding h, so that runs are reproducible to the last bit against an independent reading of the model.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <tuple>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "der/limits.hpp"

namespace tarvolt::der::dynamics {
namespace {

constexpr double PI = std::numbers::pi;
constexpr double MAX_SAMPLES = 1e7;      // settling + recorded control samples
constexpr double MAX_SUBSTEPS = 1e8;     // integration steps of one run
constexpr double MAX_MAF = 1e6;          // averaging window of the PLL error

// Python's floor modulo for a positive divisor: fmod keeps the sign of x, so a negative rest moves up by m.
double floor_mod(double x, double m) {
    double r = std::fmod(x, m);
    if (r != 0.0 && r < 0.0) r += m;
    return r;
}

// Sample count of a duration, ties to even; refuses what cannot be a count before any conversion.
std::int64_t sample_count(double duration, double ts, std::string_view what) {
    if (!std::isfinite(duration)) {
        throw core::ValueError(fmt::format("EMT : {} non fini ({})", what, duration));
    }
    const double ratio = duration / ts;
    if (ratio > MAX_SAMPLES + 1.0) {
        throw core::ValueError(fmt::format("EMT : {} de {} s au pas de {} s dépasse {:.0f} échantillons", what,
                                           duration, ts, MAX_SAMPLES));
    }
    const std::int64_t n = core::roundHalfEven(ratio);
    if (n < 0) {
        throw core::ValueError(fmt::format("EMT : {} négatif ({} s), nombre d'échantillons {}", what, duration, n));
    }
    return n;
}

}  // namespace

std::array<double, 2> abc_to_ab(double a, double b, double c) {
    return {(2.0 / 3.0) * (a - 0.5 * b - 0.5 * c), (2.0 / 3.0) * (SQ3 / 2.0) * (b - c)};
}

std::array<double, 3> ab_to_abc(double al, double be) {
    return {al, -0.5 * al + (SQ3 / 2.0) * be, -0.5 * al - (SQ3 / 2.0) * be};
}

const std::vector<double>& EMTResult::series(std::size_t k) const {
    const std::array<const std::vector<double>*, 18> all = {&t,  &ia, &ib, &ic, &va, &vb, &vc, &p,      &q,
                                                            &f_pll, &vdc, &id, &iq, &vd, &vq, &id_ref, &iq_ref,
                                                            &v_rms};
    return *all.at(k);
}

EMTInverter emt_inverter(EMTInverter r) {
    // C++ divides by zero silently: the three divisors of the base quantities are refused by name.
    for (const auto& [name, value] : {std::pair{"s_kva", r.s_kva}, std::pair{"f", r.f}, std::pair{"scr", r.scr}}) {
        if (value == 0.0) throw core::ValueError(fmt::format("onduleur EMT : {} nul (division par zéro)", name));
    }
    r.wb = 2.0 * PI * r.f;
    r.vpk = r.v_ll * std::sqrt(2.0 / 3.0);
    r.ipk = r.s_kva * 1000.0 / (1.5 * r.vpk);
    const double zb = r.v_ll * r.v_ll / (r.s_kva * 1000.0);
    r.Lf = r.lf_pu * zb / r.wb;
    r.Rf = r.rf_pu * zb;
    const double zg = zb / r.scr;
    r.Rg = zg / std::sqrt(1.0 + r.xr_grid * r.xr_grid);
    r.Lg = r.Rg * r.xr_grid / r.wb;
    const double ac = 2.0 * PI * r.bw_current_hz;
    r.kpi = r.Lf * ac;
    // The floor keeps the controller zero kii/kpi at or above ac/20 when the filter resistance is small.
    r.kii = r.Rf * ac;
    const double floor = r.Lf * (ac * ac) / 20.0;
    if (floor > r.kii) r.kii = floor;
    const double wn = 2.0 * PI * r.pll_wn_hz;
    r.kp_pll = 2.0 * r.pll_zeta * wn;
    r.ki_pll = wn * wn;
    return r;
}

EMTResult EMTInverter::run(double t_end, const EMTProfiles& profiles) const {
    using namespace std::complex_literals;
    using Pair = std::array<double, 2>;

    if (!profiles.p_ref) throw core::ValueError("EMT : consigne p_ref manquante");
    if (!(ts > 0.0) || !std::isfinite(ts)) {
        throw core::ValueError(
            fmt::format("EMT : période d'échantillonnage ts = {} s, positive et finie attendue", ts));
    }
    if (substeps < 1) {
        throw core::ValueError(fmt::format("EMT : substeps = {}, au moins 1 attendu", substeps));
    }

    // Every caller profile is held at its t = 0 value during the settling run (negative clock).
    const auto clamp = [](const std::function<double(double)>& g) {
        return [&g](double t) { return g(std::max(t, 0.0)); };
    };
    const std::function<double(double)> pr = clamp(profiles.p_ref);
    const std::function<double(double)> qr =
        profiles.q_ref ? std::function<double(double)>(clamp(profiles.q_ref)) : [](double) { return 0.0; };
    const std::function<std::array<double, 3>(double)> gv =
        profiles.grid_v ? std::function<std::array<double, 3>(double)>(
                              [&g = profiles.grid_v](double t) { return g(std::max(t, 0.0)); })
                        : [](double) { return std::array<double, 3>{1.0, 1.0, 1.0}; };
    const std::function<double(double)> gf =
        profiles.grid_f ? std::function<double(double)>(clamp(profiles.grid_f))
                        : [f = f](double) { return f; };
    const std::function<double(double)> gp =
        profiles.grid_phase ? std::function<double(double)>(clamp(profiles.grid_phase))
                            : [](double) { return 0.0; };
    const bool has_pv = static_cast<bool>(profiles.p_pv);
    const std::function<double(double)> pv = has_pv ? std::function<double(double)>(clamp(profiles.p_pv))
                                                    : std::function<double(double)>();

    const double Ts = ts;
    const double h = Ts / substeps;
    const double L = Lf + Lg;
    const double R = Rf + Rg;
    const std::int64_t n = sample_count(t_end, Ts, "t_end");
    const std::int64_t npre = sample_count(t_init, Ts, "t_init");
    if (static_cast<double>(n + npre) > MAX_SAMPLES) {
        throw core::ValueError(fmt::format("EMT : {} échantillons (dont {} d'établissement), au-delà de {:.0f}",
                                           n + npre, npre, MAX_SAMPLES));
    }
    if (static_cast<double>(n + npre) * substeps > MAX_SUBSTEPS) {
        throw core::ValueError(fmt::format("EMT : {} échantillons de {} sous-pas, au-delà de {:.0f} pas d'intégration",
                                           n + npre, substeps, MAX_SUBSTEPS));
    }
    const double maf_ratio = 1.0 / (2.0 * f * Ts);
    if (!(maf_ratio <= MAX_MAF)) {
        throw core::ValueError(fmt::format("EMT : fenêtre de moyenne de la PLL de {} échantillons, au-delà de {:.0f}",
                                           maf_ratio, MAX_MAF));
    }
    const std::int64_t nmaf = std::max<std::int64_t>(1, core::roundHalfEven(maf_ratio));

    EMTResult rec;
    const auto size = static_cast<std::size_t>(n);
    for (std::vector<double>* s : {&rec.t,  &rec.ia, &rec.ib, &rec.ic, &rec.va, &rec.vb, &rec.vc,
                                   &rec.p,  &rec.q,  &rec.f_pll, &rec.vdc, &rec.id, &rec.iq, &rec.vd,
                                   &rec.vq, &rec.id_ref, &rec.iq_ref, &rec.v_rms}) {
        s->assign(size, 0.0);
    }

    double th_g = 0.0;
    double vdc = dc_link ? v_dc_ref : v_dc_fixed;
    double xpll = 0.0;
    double wpll = wb;
    double xd = 0.0;
    double xq = 0.0;
    double xdc = 0.0;
    const double p0 = dc_link && has_pv ? pv(0.0) : pr(0.0);
    const double q0 = qr(0.0);
    const std::complex<double> idq0(2.0 * p0 / (3.0 * vpk), -2.0 * q0 / (3.0 * vpk));
    Pair i = {idq0.real(), idq0.imag()};
    const std::complex<double> ic(i[0], i[1]);
    double th = std::arg(vpk + (Rg + 1.0i * wb * Lg) * ic);
    std::vector<double> maf(static_cast<std::size_t>(nmaf), 0.0);
    std::int64_t kmaf = 0;
    const std::complex<double> idq_th = ic * std::exp(-1.0i * th);
    xd = Rf * idq_th.real();
    xq = Rf * idq_th.imag();
    if (dc_link) xdc = idq0.real();
    const std::complex<double> vc0 = (vpk + (R + 1.0i * wb * L) * ic) * std::exp(1.0i * 0.5 * wb * Ts);
    Pair v_hold = {vc0.real(), vc0.imag()};
    double vm_f = 1.0;
    double t = -static_cast<double>(npre) * Ts;

    const double two_thirds_pi = 2.0 * PI / 3.0;
    const auto vgrid = [&](double tt, double thg) -> Pair {
        const std::array<double, 3> k = gv(tt);
        const double ph = thg + gp(tt);
        return abc_to_ab(k[0] * vpk * std::cos(ph), k[1] * vpk * std::cos(ph - two_thirds_pi),
                         k[2] * vpk * std::cos(ph + two_thirds_pi));
    };
    const auto fi = [&](double tt, const Pair& ii, double thg) -> Pair {
        const Pair vg = vgrid(tt, thg);
        return {(v_hold[0] - vg[0] - R * ii[0]) / L, (v_hold[1] - vg[1] - R * ii[1]) / L};
    };

    const double imax = imax_pu * ipk;
    const double wdc = 2.0 * PI * dc_bw_hz;
    const double kp_dc = c_dc * wdc * v_dc_ref / (1.5 * vpk);
    const double ki_dc = kp_dc * wdc / 5.0;

    for (std::int64_t k = -npre; k < n; ++k) {
        // A non-finite state would otherwise run on and be reported as a series of nulls.
        if (!std::isfinite(i[0]) || !std::isfinite(i[1]) || !std::isfinite(vdc) || !std::isfinite(th) ||
            !std::isfinite(v_hold[0]) || !std::isfinite(v_hold[1])) {
            throw core::SimulationError(fmt::format("divergence numérique à t = {:.4f} s", t));
        }
        const Pair vg = vgrid(t, th_g);
        const Pair didt = {(v_hold[0] - vg[0] - R * i[0]) / L, (v_hold[1] - vg[1] - R * i[1]) / L};
        const Pair vpcc = {vg[0] + Rg * i[0] + Lg * didt[0], vg[1] + Rg * i[1] + Lg * didt[1]};

        const double c = std::cos(th);
        const double s = std::sin(th);
        const double vd = c * vpcc[0] + s * vpcc[1];
        const double vq = -s * vpcc[0] + c * vpcc[1];
        const double idm = c * i[0] + s * i[1];
        const double iqm = -s * i[0] + c * i[1];

        // The PLL error is normalised by the nominal peak, not by the measured magnitude.
        double e = vq / vpk;
        if (pll_maf) {
            maf[static_cast<std::size_t>(kmaf % nmaf)] = e;
            ++kmaf;
            double sum = 0.0;
            for (const double m : maf) sum += m;   // entries not yet written count as zero
            e = sum / static_cast<double>(nmaf);
        }
        xpll += ki_pll * e * Ts;
        wpll = wb + kp_pll * e + xpll;

        const double vm = std::hypot(vd, vq) / vpk;
        vm_f += (vm - vm_f) * Ts / 0.005;
        const double vd_ = std::max(vd, 0.1 * vpk);

        double id_ref = 0.0;
        if (dc_link) {
            const double edc = vdc - v_dc_ref;
            xdc += ki_dc * edc * Ts;
            id_ref = kp_dc * edc + xdc;
        } else {
            id_ref = 2.0 * pr(t) / (3.0 * vd_);
        }
        double iq_ref = -2.0 * qr(t) / (3.0 * vd_);

        if (lvrt && vm_f < v_lvrt) {
            // Ride-through: the reactive current has priority, added to the one q_ref asks.
            const auto [iq_inj, id_kept] = within_circle(-iq_ref + k_lvrt * (v_lvrt - vm_f) * ipk, id_ref, imax);
            iq_ref = -iq_inj;
            id_ref = id_kept;
        } else {
            std::tie(id_ref, iq_ref) = within_circle(id_ref, iq_ref, imax);
        }
        if (dc_link) xdc = clip(xdc, -imax, imax);

        const double ed = id_ref - idm;
        const double eq = iq_ref - iqm;
        xd += kii * ed * Ts;
        xq += kii * eq * Ts;
        double vcd = vd + kpi * ed + xd - wpll * Lf * iqm;
        double vcq = vq + kpi * eq + xq + wpll * Lf * idm;

        // Linear range of space-vector modulation; a limited sample takes back its integration (anti-windup).
        const double vmax = vdc / SQ3;
        const double mag = std::hypot(vcd, vcq);
        if (mag > vmax) {
            vcd *= vmax / mag;
            vcq *= vmax / mag;
            xd -= kii * ed * Ts;
            xq -= kii * eq * Ts;
        }

        const double thc = th + 1.5 * wpll * Ts;
        const Pair v_next = {std::cos(thc) * vcd - std::sin(thc) * vcq, std::sin(thc) * vcd + std::cos(thc) * vcq};

        if (k >= 0) {
            const auto j = static_cast<std::size_t>(k);
            const std::array<double, 3> iabc = ab_to_abc(i[0], i[1]);
            const std::array<double, 3> vabc = ab_to_abc(vpcc[0], vpcc[1]);
            rec.t[j] = k == 0 ? std::max(t, 0.0) : t;
            rec.ia[j] = iabc[0];
            rec.ib[j] = iabc[1];
            rec.ic[j] = iabc[2];
            rec.va[j] = vabc[0];
            rec.vb[j] = vabc[1];
            rec.vc[j] = vabc[2];
            rec.p[j] = 1.5 * (vpcc[0] * i[0] + vpcc[1] * i[1]);
            rec.q[j] = 1.5 * (vpcc[1] * i[0] - vpcc[0] * i[1]);
            rec.f_pll[j] = wpll / (2.0 * PI);
            rec.vdc[j] = vdc;
            rec.id[j] = idm;
            rec.iq[j] = iqm;
            rec.vd[j] = vd;
            rec.vq[j] = vq;
            rec.id_ref[j] = id_ref;
            rec.iq_ref[j] = iq_ref;
            rec.v_rms[j] = vm;
        }

        for (int sub = 0; sub < substeps; ++sub) {
            const double wg = 2.0 * PI * gf(t);
            const Pair k1 = fi(t, i, th_g);
            const Pair k2 = fi(t + h / 2.0, {i[0] + (h / 2.0) * k1[0], i[1] + (h / 2.0) * k1[1]}, th_g + wg * h / 2.0);
            const Pair k3 = fi(t + h / 2.0, {i[0] + (h / 2.0) * k2[0], i[1] + (h / 2.0) * k2[1]}, th_g + wg * h / 2.0);
            const Pair k4 = fi(t + h, {i[0] + h * k3[0], i[1] + h * k3[1]}, th_g + wg * h);
            const Pair i_new = {i[0] + (h / 6.0) * (k1[0] + 2.0 * k2[0] + 2.0 * k3[0] + k4[0]),
                                i[1] + (h / 6.0) * (k1[1] + 2.0 * k2[1] + 2.0 * k3[1] + k4[1])};
            if (dc_link) {
                const double pconv = 1.5 * (v_hold[0] * i[0] + v_hold[1] * i[1]);
                const double ppv = has_pv ? pv(t) : 0.0;
                // The 1 V floor keeps the division finite when the bus collapses.
                vdc += h * (ppv - pconv) / (c_dc * std::max(vdc, 1.0));
            }
            th_g += wg * h;
            t += h;
            i = i_new;
        }
        th = floor_mod(th + wpll * Ts, 2.0 * PI);
        v_hold = v_next;
    }
    return rec;
}

double ripple(std::span<const double> x, std::span<const double> t, double t0, double t1) {
    if (x.size() != t.size()) {
        throw core::ValueError(
            fmt::format("ondulation : série de {} valeurs pour {} instants", x.size(), t.size()));
    }
    bool any = false;
    double hi = 0.0;
    double lo = 0.0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        if (!(t[k] >= t0 && t[k] < t1)) continue;
        if (!any) {
            hi = lo = x[k];
            any = true;
        } else {
            hi = core::nanMax(hi, x[k]);
            lo = -core::nanMax(-lo, -x[k]);
        }
    }
    if (!any) {
        throw core::ValueError(fmt::format("ondulation : aucun échantillon dans la fenêtre [{}, {}[ s", t0, t1));
    }
    return hi - lo;
}

}  // namespace tarvolt::der::dynamics
