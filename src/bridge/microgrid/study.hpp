#pragma once
// bridge/microgrid/: the microgrid test bench: limits, dynamic scenarios, the island, the judge, the dispatch
// trial, the parallel runs and this study. Uses what bridge/ may, the door, dynamics/ (the bench runs the RMS
// model) and economics/ (the dispatch trial).
//
// The request side and the answer side of the microgrid test study: the settings every test shares, read and
// refused before any simulation, the verdict of each test from the rows it added, the summary indicators, and
// the <microgridTest> section written from the merged records.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bridge/microgrid/limits.hpp"

namespace tarvolt::core {
class XmlTree;
}  // namespace tarvolt::core

namespace tarvolt::network {
class Network;
}  // namespace tarvolt::network

namespace tarvolt::der::dynamics {
struct RunResult;
}  // namespace tarvolt::der::dynamics

namespace tarvolt::bridge {

class Bench;

struct StudyRequest {
    std::vector<std::string> codes;  // upper case, in the order given
    double t_end = 12.0;             // s, every dynamic test
    double dt = 0.001;               // s
    int n_pts = 600;                 // recorded points
};

// BridgeError, in this order: no <mg-pcc>; unknown test codes; a duration that is not finite or lies below the
// event instant + 2 s; a step or a point count that is not finite and positive, a point count below 1 or above
// 1e9; a run longer than the simulator takes or one that would record fewer than two instants. ValueError for a
// value that does not read as a number.
[[nodiscard]] StudyRequest read_study_request(const core::XmlTree& root);

struct TestResult {
    std::string result;  // "pass", "fail" or "na"
    std::string reason;  // empty unless "na"
};

// "pass" when the test added at least one row (those from position `from` on) and all of them hold.
[[nodiscard]] TestResult verdict(const Checks& checks, std::size_t from);

// One entry per selected code, in selection order.
using Results = std::vector<std::pair<std::string, TestResult>>;

// "essais réussis", "essais applicables" and "taux de conformité (%)", after the tests' own indicators.
void add_summary(const Results& results, Kpi& kpi);

// What the section's header says of the island, from the study's own bench.
struct SectionHeader {
    std::string pcc;                        // series name of the coupling point
    std::vector<std::string> island_buses;  // RMS bus names, increasing bus number
    double p_pcc_mw = 0.0;                  // MW, positive when the upstream network feeds the island
    double load_mw = 0.0;                   // MW
    std::vector<std::string> forming;       // grid-forming source names, device order
};

using Curves = core::OrderedMap;  // name → list of reals

[[nodiscard]] std::string write_section(const SectionHeader& header, const Results& results, const Checks& checks,
                                        const std::vector<LogRow>& logs, const Kpi& kpi, const Curves& curves,
                                        const std::optional<std::vector<double>>& t_axis);

// The "microgridTest" study: the selected tests, each judged "pass", "fail" or "na", merged in selection order
// into the <microgridTest> section. With three dynamic tests or more, all of them but the first may be
// computed by helper processes (run_parallel); the section is the same either way. After a T1 run in this
// process the bus elements carry its curves.
[[nodiscard]] std::string solve_microgrid_test(network::Network& net, const core::XmlTree& root);

// Replaces each bus element's out_tags by the curves of a T1 run (Vt; Pt, Qt, It with its device; ft, socT
// when recorded) and sets its voltage U to the last recorded magnitude, in volts.
void bus_tags(const Bench& b1, const der::dynamics::RunResult& out);

}  // namespace tarvolt::bridge
