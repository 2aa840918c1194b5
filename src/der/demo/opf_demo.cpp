// The OPF demonstration: one day of economic optimal power flow on the IEEE 33-bus feeder with two PV plants,
// a battery and a genset, then the losses of the same day without any DER as a reference.

#include <chrono>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "core/errors.hpp"
#include "der/demo/command.hpp"
#include "der/demo/profiles_day.hpp"
#include "der/economics/opf.hpp"
#include "der/loadflow3ph.hpp"
#include "der/production.hpp"
#include "der/profiles.hpp"
#include "der/test_feeders.hpp"

namespace tarvolt::der::demo {
namespace {

// Strict lookup for figures that the report cannot do without: a missing key and a value that is
// not a real number both end in a KeyError naming the key.
double kpi(const core::OrderedMap& map, std::string_view key) {
    const core::Value* v = map.find(key);
    if (v == nullptr || !v->real()) throw core::KeyError(fmt::format("'{}'", key));
    return *v->real();
}

}  // namespace

void demo_opf(std::ostream& out, const std::string&) {
    using namespace economics;
    fmt::print(out, "== OPF économique multi-période (IEEE 33, DistFlow + pertes linéaires par morceaux) ==\n");
    const std::vector<double> load = values(residential_load(1.0));
    // One profile computed for 1500 is halved and given to both plants, so that together they
    // offer the full amount.
    std::vector<double> half = values(pv_power(clear_sky_ghi(), ambient_temperature(), 1500.0));
    for (double& x : half) x *= 0.5;
    // A flat price of 100 with an evening peak: entries 18 to 22, five in all, are raised to 160
    // since the upper bound 23 is excluded.
    std::vector<double> price(24, 100.0);
    for (int h = 18; h < 23; ++h) price[static_cast<std::size_t>(h)] = 160.0;
    OPFProblem pb{.feeder = ieee33(), .load_profile = load, .price_import = price, .v_min = 0.93};
    pb.renewables = {OPFRenewable{.bus = "18", .p_avail = half, .s_kva = 900.0, .name = "PV18"},
                     OPFRenewable{.bus = "33", .p_avail = half, .s_kva = 900.0, .name = "PV33"}};
    // At full power this battery covers 1500 / 500 = 3 hours, fewer than the five hours of the
    // price peak.
    pb.storages = {OPFStorage{.bus = "30", .e_kwh = 1500.0, .p_max = 500.0, .name = "BESS30"}};
    pb.gensets = {OPFGenset{.bus = "25", .p_rated = 600.0, .fuel_price = 700.0, .name = "DG25"}};
    // A steady clock cannot jump when the system time is adjusted, and only the solver call lies
    // between the two readings.
    const auto start = std::chrono::steady_clock::now();
    const OPFResult r = solve_opf(pb);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Looked up directly rather than through kpi, so a missing iteration count prints as "?"
    // instead of ending the demonstration.
    const core::Value* iterations = r.kpi.find("itérations");
    fmt::print(out,
               "  résolu en {:.1f} s ({} linéarisations) : coût {:.2f} MF/jour ; pertes {:.0f} kWh (AC) ; écart "
               "DistFlow/AC max {:.2f} % ; Vmin AC {:.4f} pu\n",
               elapsed, iterations == nullptr ? std::string("?") : core::valueText(*iterations), r.cost / 1e6,
               kpi(r.kpi, "pertes AC (kWh)"), kpi(r.kpi, "écart max pertes DistFlow/AC (%)"),
               kpi(r.kpi, "Vmin AC (pu)"));
    // Solves a fresh feeder once per load scale, with no PV, battery or genset added, and sums the
    // real part of the losses. The sum reads as kWh only if each profile entry stands for one
    // hour.
    double reference = 0.0;
    for (const double scale : load)
        reference += der::solve(ieee33(), der::SolveOptions{.load_scale = scale}).losses().real();
    fmt::print(out, "  référence sans DER : pertes {:.0f} kWh/jour\n", reference);
}

}  // namespace tarvolt::der::demo
