// The dispatch demonstration: one day of a small microgrid (two gensets, a battery, PV, a flexible demand),
// solved islanded and then with a grid link under a peak-hour tariff.

#include "der/demo/dispatch_demo.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "der/demo/command.hpp"
#include "der/demo/plots.hpp"
#include "der/demo/profiles_day.hpp"
#include "der/economics/dispatch.hpp"
#include "der/production.hpp"
#include "der/profiles.hpp"

namespace tarvolt::der::demo {

// The load series sets the length of the hour axis and of the served demand. Battery and source
// series are fetched with at, optional ones through the lambda below.
Figure dispatch_figure(const economics::DispatchResult& result) {
    const std::vector<double>& load = result.series.at("load");
    // Returns a copy in both cases; the zero series has one entry per load step, so the later sums
    // need no special case for a missing key.
    const auto series_or_zero = [&](std::string_view key) {
        const std::vector<double>* s = result.series.find(key);
        return s != nullptr ? *s : std::vector<double>(load.size(), 0.0);
    };
    std::vector<double> hours(load.size());
    for (std::size_t h = 0; h < hours.size(); ++h) hours[h] = static_cast<double>(h);
    std::vector<double> charge = result.series.at("pc_BESS");
    // Negated on a copy, so the charge is drawn under the axis and the result keeps its positive
    // values.
    for (double& p : charge) p = -p;
    const std::vector<double> down = series_or_zero("shift_down");
    const std::vector<double> up = series_or_zero("shift_up");
    const std::vector<double> curtail = series_or_zero("curtail");
    std::vector<double> served(load.size());
    for (std::size_t h = 0; h < load.size(); ++h) {
        // Energy moved away and energy shed lower the demand, energy moved in raises it: a load of
        // 100 with 10 shifted down, 0 up and 5 curtailed leaves 85. Hours beyond the end of a
        // shorter series count as zero.
        served[h] = load[h] - (h < down.size() ? down[h] : 0.0) + (h < up.size() ? up[h] : 0.0) -
                    (h < curtail.size() ? curtail[h] : 0.0);
    }

    Panel energy{.y_label = "kW", .legend = {.shown = true, .font_size = 7.0, .columns = 4, .above = true}};
    // Layers, labels and colours are paired by position, so a source added to one list must be
    // added at the same place in the other two.
    energy.areas.push_back({.x = hours,
                            .layers = {result.series.at("ren_PV"), result.series.at("p_DG1"),
                                       result.series.at("p_DG2"), result.series.at("pd_BESS")},
                            .labels = {"PV", "DG1", "DG2", "décharge"},
                            .colours = {"#f1c40f", "#7f8c8d", "#e67e22", "#2ecc71"},
                            .steps = true});
    // A separate stack, as these values are negative and do not add to the sources.
    energy.areas.push_back({.x = hours,
                            .layers = {charge},
                            .labels = {"charge batterie"},
                            .colours = {"#9b59b6"},
                            .steps = true});
    energy.curves.push_back({.x = hours,
                             .y = load,
                             .label = "demande initiale",
                             .colour = "#000000",
                             .style = LineStyle::dotted,
                             .steps = true});
    energy.curves.push_back(
        {.x = hours, .y = served, .label = "demande après report/effacement", .colour = "#000000", .steps = true});
    energy.lines.push_back({.y = 0.0, .colour = "#000000", .width = 0.5});
    Panel soc{.y_label = "SOC (kWh)"};
    soc.curves.push_back({.x = hours, .y = result.series.at("soc_BESS"), .steps = true});
    return Figure{.width_in = 8.0, .height_in = 6.0, .panels = {energy, soc}, .x_label = "heure"};
}

void demo_dispatch(std::ostream& out, const std::string& plots) {
    using namespace economics;
    fmt::print(out, "== Gestion économique d'un micro-réseau (MILP, 24 h) ==\n");
    const std::vector<double> load = values(residential_load(200.0));
    const std::vector<double> pv = values(pv_power(clear_sky_ghi(), ambient_temperature(), 250.0));
    DispatchProblem pb{.demand = Demand{.load = load, .curtail_max_frac = 0.1, .shift_max_frac = 0.1}};
    pb.gensets = {Genset{.name = "DG1", .p_rated = 100.0, .min_up = 3, .min_down = 2},
                  Genset{.name = "DG2", .p_rated = 60.0, .min_up = 3}};
    pb.storages = {Storage{.name = "BESS", .e_kwh = 300.0, .p_ch_max = 100.0, .p_dis_max = 100.0}};
    pb.renewables = {Renewable{.name = "PV", .p_avail = pv}};
    // Must come before the grid link is set: the same problem object is solved twice, and its
    // missing link is what makes this run islanded.
    const DispatchResult islanded = solve_dispatch(pb);
    fmt::print(out, "  îloté : coût {:.1f} kF/jour, {:.0f} F/kWh, carburant {:.0f} L, renouvelable {:.1f} %\n",
               islanded.cost / 1000.0, islanded.kpi.at("coût moyen (F/kWh)"), islanded.kpi.at("carburant (L)"),
               islanded.kpi.at("part renouvelable (%)"));

    // The peak covers hours 19, 20, 21 and 22, that is from 19:00 to 23:00; the other twenty keep
    // the price of 110.
    std::vector<double> tariff(24, 110.0);
    for (int h = 19; h < 23; ++h) tariff[static_cast<std::size_t>(h)] = 160.0;
    // The only change between the two runs, so any difference in the optimal cost comes from the
    // link and its prices.
    pb.grid = GridLink{.price_import = tariff, .price_export = 40.0, .p_import_max = 150.0, .p_export_max = 100.0};
    const DispatchResult connected = solve_dispatch(pb);
    fmt::print(out, "  raccordé (heures de pointe 19-23 h à 160 F/kWh) : {:.1f} kF/jour, {:.0f} F/kWh\n",
               connected.cost / 1000.0, connected.kpi.at("coût moyen (F/kWh)"));

    // Asked for only after both results are printed, so a run without a plotter still gives the
    // full text.
    const std::optional<Plotter> plotter = plt(plots);
    if (!plotter) return;
    // The figure shows the islanded schedule; the connected one appears only in the printed lines.
    plotter->save(dispatch_figure(islanded), "dispatch_microreseau.png");
}

}  // namespace tarvolt::der::demo
