/*
 * Computes the usual investment figures from capital costs and yearly cash flows, without shared
 * state. Costs go through lifecycle_pv, which annualized_capital spreads over the horizon with crf
 * at the same rate. Cash flows are indexed by period with the first undiscounted; irr searches for
 * the rate that brings npv to zero, and payback accumulates the same discounted terms.
 */
#include "der/economics/finance.hpp"

#include <fmt/format.h>

#include <boost/math/tools/toms748_solve.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/errors.hpp"
#include "core/number_text.hpp"

namespace tarvolt::der::economics {
namespace {

// Beyond this many purchases a replacement schedule is no longer a study but a loop without end in sight.
constexpr double MAX_PURCHASES = 1e6;

}  // namespace

double crf(double i, double n) {
    if (n <= 0.0) throw core::ValueError("durée nulle");
    // Near a zero rate the formula below tends to 0/0, so its limit, an equal share per year, is
    // returned instead.
    if (std::fabs(i) < 1e-12) return 1.0 / n;
    const double a = std::pow(1.0 + i, n);
    return i * a / (a - 1.0);
}

double real_rate(double nominal, double inflation) { return (1.0 + nominal) / (1.0 + inflation) - 1.0; }

double lifecycle_pv(double capex, double life, double years, double rate, double escalation, bool salvage) {
    // A life of zero or less never reaches the horizon, and a NaN life would skip every replacement unseen.
    if (!(life > 0.0)) throw core::ValueError("durée de vie nulle ou négative");
    // Written as a negated comparison so that a NaN quotient is refused too.
    if (!std::isfinite(years) || !(years / life <= MAX_PURCHASES)) {
        throw core::ValueError(fmt::format("horizon de {} ans pour une durée de vie de {} ans : plus de {} achats",
                                           core::numberText(years), core::numberText(life), MAX_PURCHASES));
    }
    double pv = capex;
    std::int64_t k = 1;
    // The margin keeps a replacement due exactly at the horizon from being bought: a life of 10
    // over 20 years buys again at year 10 only.
    while (static_cast<double>(k) * life < years - 1e-9) {
        const double y = static_cast<double>(k) * life;
        pv += capex * std::pow(1.0 + escalation, y) / std::pow(1.0 + rate, y);
        ++k;
    }
    if (salvage) {
        // The loop leaves k one past the last purchase. With a life of 10 over 25 years that
        // purchase is at year 20, and half its escalated price is credited, discounted from year
        // 25.
        const double last = static_cast<double>(k - 1) * life;
        const double remaining = life - (years - last);
        if (remaining > 0.0) {
            pv -= capex * std::pow(1.0 + escalation, last) * remaining / life / std::pow(1.0 + rate, years);
        }
    }
    return pv;
}

double annualized_capital(double capex, double life, double years, double rate, double escalation) {
    return lifecycle_pv(capex, life, years, rate, escalation, true) * crf(rate, years);
}

double npv(std::span<const double> cash_flows, double rate) {
    double sum = 0.0;
    for (std::size_t t = 0; t < cash_flows.size(); ++t) {
        sum += cash_flows[t] / std::pow(1.0 + rate, static_cast<double>(t));
    }
    return sum;
}

double irr(std::span<const double> cash_flows) {
    const auto f = [&](double r) { return npv(cash_flows, r); };
    constexpr double lower = -0.99;
    constexpr double upper = 10.0;
    const double fa = f(lower);
    const double fb = f(upper);
    // Equal signs at both ends mean no bracketed root, and the answer is NaN. An even number of
    // sign changes inside the range ends here as well.
    if (!std::isfinite(fa) || !std::isfinite(fb) || fa * fb > 0.0) return std::nan("");
    if (fa == 0.0) return lower;
    if (fb == 0.0) return upper;
    // Brent's usual stop: the bracket is within 2e-12 plus four ulps of the root.
    constexpr double eps = std::numeric_limits<double>::epsilon();
    const auto tolerance = [](double a, double b) {
        return std::fabs(b - a) <= 2e-12 + 4.0 * eps * std::fmin(std::fabs(a), std::fabs(b));
    };
    std::uintmax_t iterations = 100;
    const std::pair<double, double> bracket =
        boost::math::tools::toms748_solve(f, lower, upper, fa, fb, tolerance, iterations);
    // The solver overwrites iterations with the count it used, so reaching the limit is an error
    // only if the bracket is still too wide.
    if (iterations >= 100 && !tolerance(bracket.first, bracket.second)) {
        throw core::ServerError("taux de rentabilité interne : pas de convergence en 100 itérations");
    }
    return 0.5 * (bracket.first + bracket.second);
}

double payback(std::span<const double> cash_flows, double rate) {
    const std::size_t n = cash_flows.size();
    if (n == 0) return std::nan("");
    double previous = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        const double d = cash_flows[t] / std::pow(1.0 + rate, static_cast<double>(t));
        const double sum = previous + d;
        // Interpolates within the period where the running sum first climbs from negative to zero
        // or more. At a zero rate, flows of −100, 60, 60 give sums of −100, −40, 20, hence 1 +
        // 40/60 ≈ 1.67. A sum that never makes this climb yields NaN.
        if (t > 0 && previous < 0.0 && 0.0 <= sum) return static_cast<double>(t - 1) + (-previous) / d;
        previous = sum;
    }
    return std::nan("");
}

double lcoe(double annual_cost, double annual_energy_kwh) {
    if (annual_energy_kwh > 0.0) return annual_cost / annual_energy_kwh;
    return std::numeric_limits<double>::infinity();
}

}  // namespace tarvolt::der::economics
