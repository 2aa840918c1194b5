#pragma once
// What every microgrid test shares: the catalogue of tests, the fixed instants at which the dynamic tests act,
// the pass/fail thresholds of one request, and the records into which each test writes its outcome.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/ordered_map.hpp"

namespace tarvolt::core {
class XmlTree;
}  // namespace tarvolt::core

namespace tarvolt::bridge {

struct TestEntry {
    std::string_view code;
    std::string_view title;
};

// Run in this order when the request names no tests.
inline constexpr std::array<TestEntry, 6> TESTS{{
    {"T1", "îlotage subi (non programmé)"},
    {"T2", "îlotage programmé (échange annulé avant ouverture)"},
    {"T3", "resynchronisation et reconnexion au réseau"},
    {"T4", "échelon de charge en îlotage"},
    {"T5", "perte de la plus grande production en îlotage"},
    {"T6", "fonction de dispatch (24 h raccordé / îloté)"},
}};

// Instants of simulated time, s, the same for every request.
inline constexpr double T_ISLAND = 1.0;     // the coupling point opens (unplanned islanding and the island tests)
inline constexpr double T_EVENT = 5.0;      // the test's own event inside the island
inline constexpr double T_PLAN0 = 0.2;      // the exchange at the coupling point starts ramping to zero
inline constexpr double T_PLAN1 = 1.8;      // the ramp ends
inline constexpr double T_PLAN_OPEN = 2.0;  // planned opening

// The thresholds of one request. The four frequency defaults are stated for 50 Hz and scaled by f_nom / 50;
// a value given in the request is taken as it stands. The thresholds are not compared with each other.
struct Limits {
    double f_min = 47.5;        // Hz, lowest admissible nadir
    double f_max = 51.5;        // Hz, highest admissible zenith
    double f_band = 0.5;        // Hz, admissible distance of the final frequency from f_nom
    double settle_band = 0.1;   // Hz, half-width of the band around the final frequency
    double settle_max = 5.0;    // s
    double rocof_max = 2.0;     // Hz/s, never scaled
    double rocof_window = 0.5;  // s
    double v_min = 0.88;        // pu
    double v_max = 1.1;         // pu
    double v_window = 0.2;      // s after the event during which voltages are not judged
    double resync_max = 10.0;   // s from the reconnection order to the closing of the coupling point
    double ens_max = 0.1;       // %, energy not served in island operation
    double f_nom = 50.0;        // Hz

    // The keys mg-f-min … mg-ens-max in field order; missing or blank: the default. A text that is not a
    // number is a ValueError naming its tag; a value outside its domain (not finite, but +inf for a maximum or the
    // final frequency's band, which is then none; a maximum frequency or voltage not positive; a lower limit, a
    // band, a window, a duration or a limit negative) a BridgeError naming it. A lower limit of 0 is none.
    [[nodiscard]] static Limits from_request(const core::XmlTree& root, double f_nom);
};

// The outcome of one check; value and limit are texts already formatted with their units.
struct Check {
    std::string code;
    std::string name;
    std::string value;
    std::string limit;
    bool ok = false;
};

// One entry of the event log of a test run: test code, instant (s) and what happened.
struct LogRow {
    std::string code;
    double t = 0.0;
    std::string label;
};

using Checks = std::vector<Check>;

// The limit text of a check: the relation, the limit and its unit ("≤ 51.5 Hz"), or "sans limite" for a limit of
// +inf, which no number can show.
[[nodiscard]] std::string limit_text(std::string_view relation, double limit, std::string_view unit);
// The same for a lower limit ("≥ 47.5 Hz"), where 0 asks for none and reads "sans limite".
[[nodiscard]] std::string lower_limit_text(double limit, std::string_view unit);
// Whether a measured value holds against a lower limit: against none every value does but the NaN of a run that
// diverged.
[[nodiscard]] bool holds_lower_limit(double value, double limit);
// Label → number, in the order labels were first set; a label set again keeps its place.
using Kpi = core::OrderedMap;

}  // namespace tarvolt::bridge
