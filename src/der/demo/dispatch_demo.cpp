// The dispatch demonstration: one day of a small microgrid (two gensets, a battery, PV, a flexible demand),
// solved islanded and then with a grid link under a peak-hour tariff.

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "der/demo/command.hpp"
#include "der/demo/plots.hpp"
#include "der/demo/profiles_day.hpp"
#include "der/economics/dispatch.hpp"
#include "der/production.hpp"
#include "der/profiles.hpp"

namespace tarvolt::der::demo {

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
    const DispatchResult islanded = solve_dispatch(pb);
    fmt::print(out, "  îloté : coût {:.1f} kF/jour, {:.0f} F/kWh, carburant {:.0f} L, renouvelable {:.1f} %\n",
               islanded.cost / 1000.0, islanded.kpi.at("coût moyen (F/kWh)"), islanded.kpi.at("carburant (L)"),
               islanded.kpi.at("part renouvelable (%)"));

    std::vector<double> tariff(24, 110.0);
    for (int h = 19; h < 23; ++h) tariff[static_cast<std::size_t>(h)] = 160.0;
    pb.grid = GridLink{.price_import = tariff, .price_export = 40.0, .p_import_max = 150.0, .p_export_max = 100.0};
    const DispatchResult connected = solve_dispatch(pb);
    fmt::print(out, "  raccordé (heures de pointe 19-23 h à 160 F/kWh) : {:.1f} kF/jour, {:.0f} F/kWh\n",
               connected.cost / 1000.0, connected.kpi.at("coût moyen (F/kWh)"));
    if (!plotting_facility(plots)) return;
}

}  // namespace tarvolt::der::demo
