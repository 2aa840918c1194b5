// The static demonstration: load flows of the two test feeders, the unbalance of the low-voltage one, the PV
// hosting capacity of its bus N5 and a day of time series of a PV plant sized above that capacity under
// three inverter control laws.

#include <cmath>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "der/demo/command.hpp"
#include "der/demo/plots.hpp"
#include "der/demo/profiles_day.hpp"
#include "der/hosting_capacity.hpp"
#include "der/loadflow3ph.hpp"
#include "der/production.hpp"
#include "der/profiles.hpp"
#include "der/test_feeders.hpp"
#include "der/time_series.hpp"

namespace tarvolt::der::demo {

// Chains its results: the hosting capacity found at N5 sets the plant's rating, and that plant's
// clear-sky production feeds three daily runs, one per control law. The numbers are printed before
// any plotting, so a run without a plotter still reports them. The results are stored in the order
// of modes, and the plotting loop relies on that order to label its curves by index.
void demo_static(std::ostream& out, const std::string& plots) {
    fmt::print(out, "== Régime statique ==\n");
    fmt::print(out, "IEEE 33 noeuds : {}\n", solve(ieee33()).summary());
    const LoadFlowResult lv = solve(lv_feeder_unbalanced());
    fmt::print(out, "Départ BT 400 V déséquilibré : {}\n", lv.summary());
    double vuf = std::nan("");
    for (Eigen::Index i = 0; i < lv.vuf_pct.size(); ++i) {
        // The negated comparison is true while vuf is NaN, so the first valid entry is taken and
        // later ones only if larger: NaN, 1.2, 0.8, 2.1 gives 1.2, 1.2, then 2.1. With no valid
        // entry the result stays NaN.
        if (!std::isnan(lv.vuf_pct(i)) && !(lv.vuf_pct(i) <= vuf)) vuf = lv.vuf_pct(i);
    }
    fmt::print(out, "  déséquilibre max VUF = {:.2f} %\n", vuf);

    Feeder bare = lv_feeder_unbalanced();
    bare.ders.clear();
    const double hc = hosting_capacity(bare, "N5");
    fmt::print(out, "  capacité d'accueil PV au noeud N5 (sans autre PV, cos φ = 1, charge 30 %) : {:.0f} kW\n", hc);
    // The nearest multiple of 10 kW, a tie going to the even multiple.
    const double p_stc = 10.0 * std::nearbyint(1.5 * hc / 0.85 / 10.0);

    // With hc = 100 kW, 1.5 × 100 / 0.85 / 10 = 17.6 rounds to 18, so the production is that of a
    // 180 kW plant.
    const std::vector<double> pv = values(pv_power(clear_sky_ghi(), ambient_temperature(), p_stc));
    std::vector<double> load = values(residential_load(1.0));
    // Brings the profile down to the 30 % load level named in the hosting capacity line.
    for (double& x : load) x *= 0.3;

    struct Mode {
        std::string_view key;
        std::string_view label;
    };
    constexpr Mode modes[] = {{"pf", "cos φ = 1"}, {"volt_var", "Q(V)"}, {"vv_vw", "Q(V) + P(V)"}};
    std::vector<TimeSeriesResult> results;
    for (const Mode& m : modes) {
        const std::string_view mode = m.key;
        // Rebuilding the feeder in each pass keeps one control law's unit out of the next run.
        Feeder fd = lv_feeder_unbalanced();
        fd.ders.clear();
        // At full production the 1.1 ratio leaves √(1.1² − 1) ≈ 0.46 × p_stc of reactive power.
        // The name PV5 ties the unit to its production series and to its entry in the results.
        fd.add_der(DER::create(DER{.bus = "N5",
                                   .s_kva = 1.1 * p_stc,
                                   .p_kw = 0.0,
                                   .control = InverterControl{.mode = std::string(mode)},
                                   .name = "PV5"}));
        const TimeSeriesResult ts = time_series(fd, load, {{"PV5", pv}});
        // An empty series prints as nan instead of reading a first element that does not exist.
        double v_max = ts.v_max.empty() ? std::nan("") : ts.v_max.front();
        for (const double v : ts.v_max) v_max = std::max(v_max, v);
        double curtailed = 0.0;
        for (const DerSeries& d : ts.ders) {
            if (d.name == "PV5") curtailed = d.energy_curt_kwh;
        }
        fmt::print(out,
                   "  QSTS 24 h, PV {:.0f} kWc au noeud N5, commande {:<8}: Vmax = {:.4f} pu, pertes = {:.1f} kWh, "
                   "surtension {:.0f} h, PV écrêté {:.1f} kWh\n",
                   p_stc, mode, v_max, ts.energy_loss_kwh, ts.hours_overvoltage, curtailed);
        results.push_back(ts);
    }
    const std::optional<Plotter> plotter = plt(plots);
    if (!plotter) return;
    Figure figure{.width_in = 8.0, .height_in = 6.0, .panels = {}, .x_label = "heure"};
    Panel voltage{.y_label = "V (pu)", .legend = {.shown = true}};
    Panel reactive{.y_label = "kvar", .legend = {.shown = true}};
    for (std::size_t k = 0; k < results.size(); ++k) {
        const TimeSeriesResult& ts = results[k];
        std::vector<double> hours(ts.v_max.size());
        for (std::size_t h = 0; h < hours.size(); ++h) hours[h] = static_cast<double>(h);
        voltage.curves.push_back({.x = hours, .y = ts.v_max, .label = fmt::format("Vmax, {}", modes[k].label)});
        for (const DerSeries& d : ts.ders) {
            if (d.name != "PV5") continue;
            std::vector<double> at(d.q.size());
            for (std::size_t h = 0; h < at.size(); ++h) at[h] = static_cast<double>(h);
            reactive.curves.push_back({.x = at, .y = d.q, .label = fmt::format("Q PV, {}", modes[k].label)});
        }
    }
    voltage.lines.push_back({.y = 1.05, .colour = "#808080", .style = LineStyle::dashed});
    // The panels are copied here, so curves and lines must be added to them beforehand.
    figure.panels = {voltage, reactive};
    plotter->save(figure, "statique_qsts.png");
}

}  // namespace tarvolt::der::demo
