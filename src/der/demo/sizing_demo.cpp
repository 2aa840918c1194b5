// The sizing demonstration: an off-grid installation for a 100 kW peak load over twelve typical days, with
// diesel sets alone and then with PV, wind, batteries and diesel together.

#include "der/demo/sizing_demo.hpp"

#include <chrono>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "der/demo/command.hpp"
#include "der/economics/sizing.hpp"
#include "der/production.hpp"
#include "der/profiles.hpp"

namespace tarvolt::der::demo {

// Turns the typical days into a load table and per-unit PV and wind tables, one row per day, which
// solve_sizing receives with the day weights. The printing function builds and solves the case
// twice, first with diesel alone and then with the sizes left free. The two runs share nothing,
// since each builds its own tables.
economics::SizingProblem sizing_demo_problem(bool diesel_only) {
    using namespace economics;
    const TypicalDays td = typical_days();
    const Eigen::Index days = td.ghi.rows();
    Eigen::ArrayXXd pv(days, td.ghi.cols());
    Eigen::ArrayXXd wt(days, td.ghi.cols());
    Eigen::ArrayXXd load(days, td.ghi.cols());
    const Eigen::ArrayXXd day_load = residential_load(100.0);
    for (Eigen::Index d = 0; d < days; ++d) {
        pv.row(d) = pv_power(Eigen::ArrayXXd(td.ghi.row(d)), Eigen::ArrayXXd(td.temp.row(d)), 1.0).row(0);
        wt.row(d) = wind_power(shear(Eigen::ArrayXXd(td.wind.row(d)), 10.0, 30.0), 1.0).row(0);
        // The map reads the load's coefficients as a single row, whichever way its table is laid
        // out; their number must equal the column count of load.
        load.row(d) = Eigen::Map<const Eigen::ArrayXXd>(day_load.data(), 1, day_load.size()).row(0);
    }
    const std::vector<double> weights(td.weights.data(), td.weights.data() + td.weights.size());
    SizingProblem pb{.load = load, .weights = weights, .pv_pu = pv, .wt_pu = wt};
    if (diesel_only) {
        // The PV and wind tables stay in the problem; sizes fixed at zero are what removes them.
        for (const std::string_view size : {"pv", "wt_n", "bat_e", "bat_p"}) pb.fixed.set(size, 0.0);
    }
    return pb;
}

void demo_sizing(std::ostream& out, const std::string&) {
    using namespace economics;
    fmt::print(out, "== Dimensionnement optimal (MILP, 12 jours types + journée défavorable) ==\n");
    struct Case {
        std::string_view label;
        bool diesel_only;
    };
    for (const Case& c : {Case{"diesel seul", true}, Case{"hybride PV/éolien/batteries/diesel", false}}) {
        // The measured time includes building the tables as well as solving.
        const auto start = std::chrono::steady_clock::now();
        const SizingResult r = solve_sizing(sizing_demo_problem(c.diesel_only));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fmt::print(out, "  {} ({:.0f} s) : {}\n", c.label, elapsed, r.summary());
    }
}

}  // namespace tarvolt::der::demo
