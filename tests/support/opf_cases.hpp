#pragma once
// Small feeders and problems for the OPF tests and benchmark.
//
//   S ──── r + jx ──── B        10 kV, one branch, the load (and any device) at B

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "der/economics/opf_records.hpp"
#include "der/feeder.hpp"
#include "der/test_feeders.hpp"

namespace tarvolt::testing {

inline der::Feeder twoBusFeeder(double r, double x, double p_kw, double q_kvar, double kv = 10.0) {
    der::Feeder fd{.source = std::string("S")};
    fd.add_bus("S", kv);
    fd.add_bus("B", kv);
    fd.add_line(der::Line::balanced("S", "B", r, x));
    fd.add_load(der::Load::balanced("B", p_kw, q_kvar));
    return fd;
}

// A day of ieee33 at `steps` equal steps: load 0.6 + 0.4 s and PV 500 s kW at bus 18 with
// s = max(0, sin(π (h − 6) / 12)), a 1000 kWh / 300 kW battery at 33, a 400 kW genset at 25, 150 F/kWh from
// 8 h to 20 h and 80 F/kWh otherwise, v_min 0.9.
inline der::economics::OPFProblem ieee33Day(int steps) {
    using namespace der::economics;
    const double dt = 24.0 / steps;
    OPFProblem pb{.feeder = der::ieee33(), .load_profile = {}, .price_import = 0.0};
    std::vector<double> pv(static_cast<std::size_t>(steps)), price(static_cast<std::size_t>(steps));
    for (int k = 0; k < steps; ++k) {
        const double h = k * dt;
        const double s = std::max(0.0, std::sin(std::numbers::pi * (h - 6.0) / 12.0));
        pb.load_profile.push_back(0.6 + 0.4 * s);
        pv[static_cast<std::size_t>(k)] = 500.0 * s;
        price[static_cast<std::size_t>(k)] = h >= 8.0 && h < 20.0 ? 150.0 : 80.0;
    }
    pb.price_import = price;
    pb.v_min = 0.9;
    pb.dt_h = dt;
    pb.renewables.push_back(OPFRenewable{.bus = "18", .p_avail = pv, .s_kva = 500.0});
    pb.storages.push_back(OPFStorage{.bus = "33", .e_kwh = 1000.0, .p_max = 300.0});
    pb.gensets.push_back(OPFGenset{.bus = "25", .p_rated = 400.0});
    return pb;
}

}  // namespace tarvolt::testing
