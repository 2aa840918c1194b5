// The EMT demonstration: the averaged grid-following inverter with its plain PLL and with the moving-average
// PLL, each through a power step, a 100 ms sag of phase a to 50 % and a frequency step.

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "der/demo/command.hpp"
#include "der/demo/plots.hpp"
#include "der/dynamics/emt.hpp"

namespace tarvolt::der::demo {
namespace {

// Averages the samples strictly inside (t0, t1), so a sample lying exactly on a switching instant
// is left out. x is indexed by the positions of t and must be at least as long. At least one
// sample must fall inside: with none, 0.0 / 0 yields NaN rather than an error.
double mean_between(const std::vector<double>& x, const std::vector<double>& t, double t0, double t1) {
    double sum = 0.0;
    int n = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] > t0 && t[i] < t1) {
            sum += x[i];
            ++n;
        }
    }
    return sum / n;
}

}  // namespace

void demo_emt(std::ostream& out, const std::string& plots) {
    using namespace dynamics;
    fmt::print(out, "== Régime électromagnétique (EMT, modèle moyen) ==\n");
    EMTProfiles profiles;
    // The three disturbances are kept apart in time: power step at 0.1 s, sag from 0.3 to 0.4 s,
    // frequency step at 0.45 s. The measuring windows below depend on these instants, so move them
    // together.
    profiles.p_ref = [](double t) { return t < 0.1 ? 50000.0 : 100000.0; };
    profiles.grid_v = [](double t) {
        return t >= 0.3 && t < 0.4 ? std::array<double, 3>{0.5, 1.0, 1.0} : std::array<double, 3>{1.0, 1.0, 1.0};
    };
    profiles.grid_f = [](double t) { return t < 0.45 ? 50.0 : 50.5; };
    struct Variant {
        std::string_view label;
        bool maf;
        double wn_hz;
    };
    std::vector<EMTResult> runs;
    for (const Variant& v : {Variant{"SRF", false, 20.0}, Variant{"MAF", true, 8.0}}) {
        // The reference holds for this pass only, since the next emplace_back may reallocate the
        // vector.
        const EMTResult& r =
            runs.emplace_back(emt_inverter(EMTInverter{.pll_wn_hz = v.wn_hz, .pll_maf = v.maf}).run(0.6, profiles));
        const std::size_t n = r.f_pll.size();
        // The final frequency is averaged over the last 100 samples, or over all of them in a
        // shorter run: 250 samples give from = 150 and a divisor of 100.
        const std::size_t from = n > 100 ? n - 100 : 0;
        double f_end = 0.0;
        for (std::size_t i = from; i < n; ++i) f_end += r.f_pll[i];
        f_end /= static_cast<double>(n - from);
        // The mean of P is taken between the power step and the sag. The ripple windows open 30 ms
        // after the sag begins, which keeps its first transient out of the figures.
        fmt::print(out,
                   "  PLL {} : P établi {:.2f} kW ; creux monophasé 50 % : ondulation de P {:.1f} kW (100 Hz), de "
                   "f_PLL {:.2f} Hz ; échelon 50 → 50,5 Hz suivi : {:.3f} Hz\n",
                   v.label, mean_between(r.p, r.t, 0.2, 0.3) / 1000.0, ripple(r.p, r.t, 0.33, 0.4) / 1000.0,
                   ripple(r.f_pll, r.t, 0.33, 0.4), f_end);
    }

    // Asked for after both runs are printed, so a missing PNG driver or an impossible directory
    // still leaves the numeric results in the output.
    const std::optional<Plotter> plotter = plt(plots);
    if (!plotter) return;
    // The indices follow the order of the variant list above: 0 is SRF, 1 is MAF.
    const EMTResult& srf = runs[0];
    const EMTResult& maf = runs[1];
    // Takes its series by value, so the scaling leaves the stored results in their own unit.
    const auto kilo = [](std::vector<double> x) {
        for (double& v : x) v /= 1000.0;
        return x;
    };
    Figure figure{.width_in = 8.0, .height_in = 9.0, .panels = {}, .x_label = "t (s)"};
    Panel voltage{.y_label = "v_pcc (V)"};
    Panel current{.y_label = "i (A)"};
    for (const std::vector<double>* v : {&srf.va, &srf.vb, &srf.vc}) {
        voltage.curves.push_back({.x = srf.t, .y = *v, .width = 0.7});
    }
    for (const std::vector<double>* i : {&srf.ia, &srf.ib, &srf.ic}) {
        current.curves.push_back({.x = srf.t, .y = *i, .width = 0.7});
    }
    Panel power{.y_label = "kW / kvar", .legend = {.shown = true}};
    power.curves.push_back({.x = srf.t, .y = kilo(srf.p), .label = "P"});
    power.curves.push_back({.x = srf.t, .y = kilo(srf.q), .label = "Q"});
    Panel pll{.y_label = "f PLL (Hz)", .legend = {.shown = true}};
    pll.curves.push_back({.x = srf.t, .y = srf.f_pll, .label = "SRF"});
    pll.curves.push_back({.x = maf.t, .y = maf.f_pll, .label = "MAF"});
    figure.panels = {voltage, current, power, pll};
    plotter->save(figure, "emt_onduleur.png");
}

}  // namespace tarvolt::der::demo
