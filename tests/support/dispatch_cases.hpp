#pragma once
// Dispatch problems shared by the economics tests and benchmarks: a microgrid with every kind of device whose
// profiles are drawn from a fixed formula, so that any horizon length gives the same kind of day.
//
//   PV ──┐
//   DG ──┤                ┌── grid (import, export up to 50 kW)
//   BESS ┼── bus ─────────┤
//   V2G ─┤                └── load (base 60 kW, evening peak)
//   shed ┘

#include <cmath>
#include <vector>

#include "der/economics/dispatch_records.hpp"

namespace tarvolt::testing {

inline der::economics::DispatchProblem microgridDay(int steps, double dtH = 1.0) {
    using namespace der::economics;
    std::vector<double> load(static_cast<std::size_t>(steps)), pv(load.size()), price(load.size());
    constexpr double pi = 3.141592653589793;
    for (int t = 0; t < steps; ++t) {
        const double hour = std::fmod(t * dtH, 24.0);
        const auto k = static_cast<std::size_t>(t);
        load[k] = 60.0 + 30.0 * std::exp(-0.5 * std::pow((hour - 19.0) / 2.0, 2)) + 3.0 * ((t * 7) % 5);
        pv[k] = hour > 6.0 && hour < 18.0 ? 80.0 * std::sin(pi * (hour - 6.0) / 12.0) : 0.0;
        price[k] = hour >= 17.0 && hour < 22.0 ? 180.0 + t % 3 : (hour < 6.0 ? 60.0 + t % 4 : 110.0 + t % 5);
    }
    DispatchProblem pb{.demand = {.load = load}};
    pb.dt_h = dtH;
    pb.renewables.push_back({.name = "PV", .p_avail = pv});
    pb.gensets.push_back({.name = "DG", .p_rated = 60.0, .fuel_price = 700.0});
    pb.storages.push_back({.name = "BESS", .e_kwh = 200.0, .p_ch_max = 50.0, .p_dis_max = 50.0});
    pb.grid = GridLink{.price_import = price, .price_export = 40.0, .p_import_max = 120.0, .p_export_max = 50.0};
    pb.ev_fleets.push_back({.name = "V2G", .n = 6, .mode = "v2g"});
    return pb;
}

}  // namespace tarvolt::testing
