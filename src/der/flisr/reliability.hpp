#pragma once
// The annual reliability study: a permanent fault on every fed line section that has a failure rate, each
// simulated with and without automation, weighted by the rate and summed into the system indices (SAIFI,
// SAIDI, MAIFI, ASAI), the yearly energy not distributed, and the investment in automation with its annuity
// and simple payback.

#include <string>
#include <vector>

#include "core/ordered_map.hpp"
#include "der/flisr/restoration.hpp"
#include "der/flisr/switching_graph.hpp"

namespace tarvolt::der::flisr {

struct ReliabilityResult {
    core::OrderedMap kpi;                    // the 17 indicators, in their order
    std::vector<core::OrderedMap> per_element;  // one row per simulated section, in edge order
    // Sections with a failure rate that the normal configuration leaves without supply, by name (else "a-b"),
    // in edge order: a fault there interrupts no one, so they are not simulated and take no part in the indices.
    std::vector<std::string> unsupplied;
};

// The customers of the zones that the normal configuration feeds, and of those it leaves without supply. The
// system indices divide by the customers served: a customer nobody serves is never interrupted, and counting
// it would dilute every index.
struct CustomerCount {
    double served = 0.0;
    double unfed = 0.0;
    // What the indices divide by: 1 where no customer is served, so that a grid without any still has indices.
    [[nodiscard]] double divisor() const { return served == 0.0 ? 1.0 : served; }
};
[[nodiscard]] CustomerCount count_customers(const DistGrid& g);

// Capital recovery factor; ValueError when it is not finite (years 0 divides by zero in both forms).
[[nodiscard]] double crf(double discount, int years);

// Costs in F (per kWh not distributed, per remote switch, per indicator), discount as a yearly fraction.
[[nodiscard]] ReliabilityResult reliability(const DistGrid& g, const FlisrParams& p = {}, double ens_cost = 1000.0,
                                            double remote_cost = 4000000.0, double fpi_cost = 600000.0,
                                            double discount = 0.08, int years = 15);

}  // namespace tarvolt::der::flisr
