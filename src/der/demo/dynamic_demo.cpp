// The dynamic demonstration: the critical clearing time of a machine against an infinite bus, then the RMS
// run of the four-bus microgrid through a drop of PV power and a three-phase fault.

#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "core/errors.hpp"
#include "der/demo/command.hpp"
#include "der/demo/microgrid_case.hpp"
#include "der/demo/plots.hpp"
#include "der/dynamics/frequency_metrics.hpp"
#include "der/dynamics/simulator.hpp"

namespace tarvolt::der::demo {
namespace {

// Returns a reference into the run result, which must outlive it. A missing device and a missing
// key fail alike, and the message names only the key.
const std::vector<double>& series(const dynamics::RunResult& r, std::string_view device, std::string_view key) {
    for (const dynamics::DeviceSeries& s : r.devices) {
        if (s.name != device) continue;
        if (const std::vector<double>* v = s.find(key)) return *v;
    }
    throw core::KeyError(fmt::format("'{}'", key));
}

}  // namespace

void demo_dynamic(std::ostream& out, const std::string& plots) {
    fmt::print(out, "== Régime dynamique (RMS) ==\n");
    const double t_cr = dynamics::critical_clearing_time_smib(3.0, 0.8, 1.0668, 1.0, 0.7).second;
    fmt::print(out, "Machine – réseau infini : temps critique d'élimination (critère des aires) = {:.0f} ms\n",
               t_cr * 1000.0);

    MicrogridCase mg = microgrid_case();
    // The network and the devices are moved out of the case here and the events below, so the case
    // must not be read again afterwards.
    dynamics::RMSSimulator sim(std::move(mg.network), std::move(mg.devices));
    // A monotonic clock, so a change of the system time cannot distort the duration; building the
    // case and the simulator is not counted.
    const auto start = std::chrono::steady_clock::now();
    const dynamics::RunResult r = sim.run(6.0, 0.001, std::move(mg.events), 5);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print(out, "Micro-réseau (groupe diesel, batterie formant le réseau, PV suiveur) : 6 s simulées en {:.1f} s\n",
               elapsed);

    const std::vector<double>& f_dg = series(r, "DG", "f");
    const double rocof = dynamics::frequency_metrics(r.t, f_dg, 50.0, 1.0).rocof_hz_s;
    // NaN means that no sample has been seen yet, and it is what gets printed if a window holds
    // none.
    double nadir = std::nan("");
    double settled = std::nan("");
    double v_low = std::nan("");
    double i_max = std::nan("");
    double iq_last = std::nan("");
    const std::vector<double>& i_pv = series(r, "PV", "I");
    const std::vector<double>& iq_pv = series(r, "PV", "iq");
    for (std::size_t k = 0; k < r.t.size(); ++k) {
        const double t = r.t[k];
        // Starts just after the PV drop at 1 s and ends before the fault at 4 s, so the fault
        // cannot pull the nadir down.
        if (t > 1.0 && t < 3.9) {
            // Comparisons with NaN are false, so the negated test takes the first sample: from
            // NaN, 0.998 is stored, and a following 0.999 leaves it alone. Writing it as a plain
            // less-than would keep NaN for ever.
            if (!(f_dg[k] >= nadir)) nadir = f_dg[k];
            // Overwritten at each sample, so the last one before 3.9 s remains as the settled
            // value.
            settled = f_dg[k];
        }
        // The 100 ms of the fault. The lowest voltage is taken over every bus, the highest current
        // over time, and the reactive current from the last sample inside.
        if (t >= 4.0 && t < 4.1) {
            for (Eigen::Index b = 0; b < r.V.cols(); ++b) {
                if (!(r.V(static_cast<Eigen::Index>(k), b) >= v_low)) v_low = r.V(static_cast<Eigen::Index>(k), b);
            }
            if (!(i_pv[k] <= i_max)) i_max = i_pv[k];
            iq_last = iq_pv[k];
        }
    }
    // Frequencies are per unit of 50 Hz: 0.99 prints as 49.50 Hz.
    fmt::print(out, "  baisse de 0,25 MW du PV à 1 s : nadir {:.2f} Hz, fréquence établie {:.3f} Hz\n", 50.0 * nadir,
               50.0 * settled);
    const double f_bess = series(r, "BESS", "f").back();
    // The 0.01 is per unit, so the two final frequencies must differ by less than 0.5 Hz. A NaN in
    // either gives "non".
    const bool resynchronised = std::fabs(f_dg.back() - f_bess) < 0.01;
    fmt::print(out,
               "  défaut triphasé (Zf = 0,02 pu) 100 ms : V min = {:.2f} pu, courant PV max = {:.2f} pu, courant "
               "réactif PV = {:.2f} pu ; RoCoF max {:.1f} Hz/s ; réseau resynchronisé : {}\n",
               v_low, i_max, -iq_last, rocof, resynchronised ? "oui" : "non");

    const std::optional<Plotter> plotter = plt(plots);
    if (!plotter) return;
    Figure figure{.width_in = 8.0, .height_in = 8.0, .panels = {}, .x_label = "t (s)"};
    Panel power{.y_label = "P (pu machine)", .legend = {.shown = true}};
    Panel frequency{.y_label = "f (Hz)"};
    Panel voltage{.y_label = "V (pu)"};
    for (const std::string_view name : {"DG", "BESS", "PV"}) {
        power.curves.push_back({.x = r.t, .y = series(r, name, "P"), .label = std::string(name)});
        // A copy, since scaling to hertz must not alter the per-unit series held by the run
        // result.
        std::vector<double> hz = series(r, name, "f");
        for (double& f : hz) f *= 50.0;
        frequency.curves.push_back({.x = r.t, .y = std::move(hz)});
    }
    for (Eigen::Index b = 0; b < r.V.cols(); ++b) {
        // The column is copied into a vector of its own so that its values are contiguous, which
        // the pointer range below needs whatever the storage order of the matrix.
        const Eigen::VectorXd v = r.V.col(b);
        voltage.curves.push_back({.x = r.t, .y = std::vector<double>(v.data(), v.data() + v.size())});
    }
    figure.panels = {power, frequency, voltage};
    plotter->save(figure, "dynamique_microreseau.png");
}

}  // namespace tarvolt::der::demo
