#pragma once
// PV hosting capacity of one bus: the largest PV power (kW) that keeps the highest phase voltage and every
// branch loading within their limits at light load, found by doubling a trial size and then bisecting. Every
// trial is one load flow on a fresh copy of the feeder with the trial PV "HC" added; the caller's feeder is
// never changed.

#include <optional>
#include <string_view>

#include "der/feeder.hpp"

namespace tarvolt::der {

struct HostingOptions {
    double v_max = 1.05;         // pu; a voltage equal to it passes
    double loading_max = 100.0;  // %; a loading equal to it passes
    double load_scale = 0.3;
    // First upper trial size, kW; none or 0 gives 20 x max(1, sum over the loads of |sum of their powers|).
    std::optional<double> p_hi{};
    // Control of the trial PV; none gives unity power factor.
    std::optional<InverterControl> control{};
    double tol_kw = 1.0;  // bracket width at which the bisection stops
};

// ValueError for a non-positive or non-finite tol_kw, p_hi or first trial size, and for a feeder without
// branches; KeyError for an unknown bus. A trial whose load flow fails or does not converge fails.
[[nodiscard]] double hosting_capacity(const Feeder& fd, std::string_view bus, const HostingOptions& options = {});

}  // namespace tarvolt::der
