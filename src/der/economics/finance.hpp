#pragma once
// Engineering-economics formulas for the DER studies. Rates are fractions per year, durations in years (fractional
// allowed), amounts in the caller's currency; cash-flow entry t is year t, entry 0 being today (not discounted).

#include <span>

namespace tarvolt::der::economics {

// Capital recovery factor i(1+i)^n / ((1+i)^n − 1), 1/n for a zero rate; n ≤ 0 is a ValueError "durée nulle".
[[nodiscard]] double crf(double i, double n);
[[nodiscard]] double real_rate(double nominal, double inflation);
// Present value of one item of capacity kept for `years`: the first purchase, its replacements at each multiple
// of `life` before the horizon (priced with `escalation`), less the straight-line value left at the horizon.
[[nodiscard]] double lifecycle_pv(double capex, double life, double years, double rate, double escalation = 0.0,
                                  bool salvage = true);
[[nodiscard]] double annualized_capital(double capex, double life, double years, double rate, double escalation = 0.0);
[[nodiscard]] double npv(std::span<const double> cash_flows, double rate);
// The rate in [−0.99, 10] at which the present value is zero; NaN without a sign change over that bracket.
[[nodiscard]] double irr(std::span<const double> cash_flows);
// Years until the running discounted sum turns non-negative, interpolated within the year; NaN
// when it never does.
[[nodiscard]] double payback(std::span<const double> cash_flows, double rate = 0.0);
// Cost per kWh; +∞ without energy.
[[nodiscard]] double lcoe(double annual_cost, double annual_energy_kwh);

}  // namespace tarvolt::der::economics
