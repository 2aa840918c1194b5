#pragma once
// Frequency-stability figures of a simulated trace, and the equal-area critical clearing time of a classical
// machine against an infinite bus (bolted terminal fault: no electrical power while it lasts).

#include <span>
#include <utility>

namespace tarvolt::der::dynamics {

struct FrequencyMetrics {
    double nadir_hz = 0.0;  // lowest frequency from t_event on
    double zenith_hz = 0.0;  // highest frequency from t_event on
    double rocof_hz_s = 0.0;  // largest |Δf| over the sliding window, per second
    double f_final_hz = 0.0;
    double df_final_hz = 0.0;  // last frequency − f_nom, signed
};

// t ascending and evenly spaced (the first spacing stands for all), f_pu per unit of f_nom. When no sample lies
// at or after t_event, nadir and zenith are taken over the whole trace; one sample has no rate of change (0).
[[nodiscard]] FrequencyMetrics frequency_metrics(std::span<const double> t, std::span<const double> f_pu,
                                                 double f_nom = 50.0, double t_event = 0.0, double window = 0.1);

// (δcr rad, tcr s); NaN for both when pm exceeds e·v/x_total, an infinite time for pm 0.
[[nodiscard]] std::pair<double, double> critical_clearing_time_smib(double H, double pm, double e, double v,
                                                                    double x_total, double f = 50.0);

}  // namespace tarvolt::der::dynamics
