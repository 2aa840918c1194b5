/*
 * Runs one permanent fault per fed, switchless edge with a positive failure rate and adds up its
 * outage indices, weighted by that rate, once for the automatic times and once for the manual
 * ones. The sums divided by the customers served give the yearly system indices. The difference in
 * energy not distributed, priced and set against the cost of remote switches and indicators, gives
 * the economic figures. One cache serves all the faults, so a configuration tried for one is not
 * solved again for the next.
 */
#include "der/flisr/reliability.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/value.hpp"
#include "der/flisr/fault_simulation.hpp"

namespace tarvolt::der::flisr {

namespace {

// 365 days of 1440 minutes.
constexpr double MINUTES_PER_YEAR = 525600.0;

}  // namespace

CustomerCount count_customers(const DistGrid& g) {
    // A zone is fed or not as a whole: no switch divides it, so its first node stands for it.
    const NodeMarks fed = g.energized(g.normal_closed());
    CustomerCount out;
    for (int z = 0; z < g.n_zones(); ++z) {
        const double c = g.zone_customers()[static_cast<std::size_t>(z)];
        (fed.has(g.zone_nodes(z).front()) ? out.served : out.unfed) += c;
    }
    return out;
}

// Yearly payment that repays a capital of 1 over the given years. At 0.08 over 15 years, growth is
// about 3.172 and the factor 0.08 * 3.172 / 2.172, about 0.1168. A rate of zero or less takes the
// plain share 1 / years, about 0.0667 for 15.
double crf(double discount, int years) {
    double f = 0.0;
    if (discount > 0.0) {
        const double growth = std::pow(1.0 + discount, years);
        // True for 0 years, and also for a rate so small that 1 + discount rounds to 1; the
        // division below would have no finite result.
        if (growth - 1.0 == 0.0)
            throw core::ValueError(fmt::format("facteur d'annuité indéfini : durée de {} ans", years));
        f = discount * growth / (growth - 1.0);
    } else {
        if (years == 0) throw core::ValueError(fmt::format("facteur d'annuité indéfini : durée de {} ans", years));
        f = 1.0 / years;
    }
    // Catches what the zero tests let through, such as a growth that overflows to infinity and
    // makes the quotient NaN.
    if (!std::isfinite(f))
        throw core::ValueError(
            fmt::format("facteur d'annuité non fini (taux {}, durée {} ans)", core::valueText(discount), years));
    return f;
}

ReliabilityResult reliability(const DistGrid& g, const FlisrParams& p, double ens_cost, double remote_cost,
                              double fpi_cost, double discount, int years) {
    // Works on a copy because the study imposes permanent faults, whatever kind the caller's
    // parameters carry.
    FlisrParams q = p;
    q.fault_kind = "permanent";
    const double ntot = count_customers(g).divisor();

    double ci_a = 0.0, cmi_a = 0.0, ens_a = 0.0, mom_a = 0.0, ci_m = 0.0, cmi_m = 0.0, ens_m = 0.0, lam = 0.0;
    ReliabilityResult out;
    CheckCache cache;  // every fault shares the grid, the options and the normal configuration's DER filter
    // A section is fed or not as a whole: no switch divides it, so its end a stands for it.
    const NodeMarks fed = g.energized(g.normal_closed());
    for (std::size_t k = 0; k < g.edges.size(); ++k) {
        const GEdge& e = g.edges[k];
        // Written as a negation so that a NaN rate is skipped too.
        if (e.switch_ || !(e.rate > 0.0)) continue;
        // This test has to precede the simulation, which throws FlisrError for a fault in an
        // unsupplied part and would end the whole study.
        if (!fed.has(g.edge_a(static_cast<int>(k)))) {
            out.unsupplied.push_back(e.name.empty() ? e.a + "-" + e.b : e.name);
            continue;
        }
        const Scenario sc = simulate_fault(g, std::nullopt, static_cast<std::int64_t>(k), q, cache);
        const core::OrderedMap ia = Scenario::indices(g, sc.t_auto, q.momentary_s);
        const core::OrderedMap im = Scenario::indices(g, sc.t_manual, q.momentary_s);
        // The lookup result is dereferenced directly: indices sets each key asked for here on
        // every call.
        const auto v = [](const core::OrderedMap& m, const char* key) { return m.find(key)->asReal(); };
        const double lambda = e.rate;
        lam += lambda;
        // A rate of 0.2 per year and a CI of 100 add 20 customer interruptions per year.
        ci_a += lambda * v(ia, "CI");
        cmi_a += lambda * v(ia, "CMI");
        ens_a += lambda * v(ia, "ENS");
        mom_a += lambda * v(ia, "CI_mom");
        ci_m += lambda * v(im, "CI");
        cmi_m += lambda * v(im, "CMI");
        ens_m += lambda * v(im, "ENS");
        // The row holds the figures of a single fault, not weighted by the rate, which has its own
        // column.
        core::OrderedMap row;
        row.set("name", e.name);
        row.set("rate", e.rate);
        row.set("trip", sc.tripped);
        row.set("CMI_auto", v(ia, "CMI"));
        row.set("CMI_manual", v(im, "CMI"));
        row.set("ENS_auto", v(ia, "ENS"));
        row.set("ENS_manual", v(im, "ENS"));
        out.per_element.push_back(std::move(row));
    }

    std::int64_t n_remote = 0, n_fpi = 0;
    for (std::size_t k = 0; k < g.edges.size(); ++k) {
        const GEdge& e = g.edges[k];
        // Switches whose end a is the source bus are left out of the counts, and so out of the
        // investment.
        if (!e.switch_ || e.a == SRC) continue;
        n_remote += e.switch_->remote ? 1 : 0;
        n_fpi += e.switch_->fpi ? 1 : 0;
    }
    const double capex = static_cast<double>(n_remote) * remote_cost + static_cast<double>(n_fpi) * fpi_cost;
    // Manual minus automatic, so energy saved by automation is positive. With automation off both
    // sums are equal and the gain is 0.
    const double gain = (ens_m - ens_a) * ens_cost;
    const double annuity_factor = crf(discount, years);

    core::OrderedMap& kpi = out.kpi;
    kpi.set("clients", ntot);
    kpi.set("taux de défaillance total (/an)", lam);
    kpi.set("SAIFI sans automatisation (/an)", ci_m / ntot);
    kpi.set("SAIFI avec FLISR (/an)", ci_a / ntot);
    kpi.set("MAIFI avec FLISR (/an)", mom_a / ntot);
    kpi.set("SAIDI sans automatisation (min/an)", cmi_m / ntot);
    kpi.set("SAIDI avec FLISR (min/an)", cmi_a / ntot);
    // Share of the year with supply: 52.56 minutes lost per customer give 100 * (1 - 0.0001) =
    // 99.99 %.
    kpi.set("ASAI sans automatisation (%)", 100.0 * (1.0 - (cmi_m / ntot) / MINUTES_PER_YEAR));
    kpi.set("ASAI avec FLISR (%)", 100.0 * (1.0 - (cmi_a / ntot) / MINUTES_PER_YEAR));
    kpi.set("END sans automatisation (kWh/an)", ens_m);
    kpi.set("END avec FLISR (kWh/an)", ens_a);
    kpi.set("organes télécommandés", n_remote);
    kpi.set("IPD", n_fpi);
    kpi.set("investissement automatisation (F)", capex);
    kpi.set("gain annuel END évitée (F/an)", gain);
    kpi.set("annuité de l'investissement (F/an)", capex * annuity_factor);
    // Without a positive gain the investment is never paid back, and NaN says so where a division
    // would give infinity or a negative time.
    kpi.set("temps de retour simple (ans)", gain > 0.0 ? capex / gain : std::numeric_limits<double>::quiet_NaN());
    return out;
}

}  // namespace tarvolt::der::flisr
