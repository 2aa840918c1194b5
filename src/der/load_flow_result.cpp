/*
 * Derives summary figures from a finished load flow, without changing it. Absent phases are NaN in
 * the voltage table, so each scan for extremes has to skip them. The member extremes share one
 * search that also reports where the value lies and throws when there is none, whereas
 * voltage_range returns NaN in that case.
 */
#include "der/load_flow_result.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/value.hpp"

namespace tarvolt::der {

namespace {

// Indexed by the column of v_pu.
constexpr std::array<std::string_view, 3> LETTERS{"a", "b", "c"};

// NaN-skipping arg-extreme over the row-major table; strict comparison keeps the first of equal values.
VoltageExtreme extreme(const LoadFlowResult& r, bool lowest) {
    // -1 means nothing found yet: the first present voltage is taken unconditionally, so the
    // initial 0.0 of `best` is never compared.
    Eigen::Index bestRow = -1;
    Eigen::Index bestCol = -1;
    double best = 0.0;
    for (Eigen::Index i = 0; i < r.v_pu.rows(); ++i) {
        for (Eigen::Index k = 0; k < 3; ++k) {
            const double v = r.v_pu(i, k);
            if (std::isnan(v)) continue;
            if (bestRow < 0 || (lowest ? v < best : v > best)) {
                best = v;
                bestRow = i;
                bestCol = k;
            }
        }
    }
    if (bestRow < 0) {
        throw core::ValueError(fmt::format("{} : aucune tension définie (toutes les valeurs sont NaN)",
                                           lowest ? "v_min" : "v_max"));
    }
    return VoltageExtreme{.value = best,
                          .bus = r.bus_names[static_cast<std::size_t>(bestRow)],
                          .phase = std::string(LETTERS[static_cast<std::size_t>(bestCol)])};
}

}  // namespace

std::complex<double> LoadFlowResult::losses() const {
    std::complex<double> total = 0.0;
    for (Eigen::Index k = 0; k < loss_branch.size(); ++k) total += loss_branch(k);
    return total;
}

VoltageExtreme LoadFlowResult::v_min() const { return extreme(*this, true); }

VoltageExtreme LoadFlowResult::v_max() const { return extreme(*this, false); }

// Linear search; the position of a name in bus_names is also its row in v_pu. Phases the bus lacks
// come back as NaN.
std::array<double, 3> LoadFlowResult::bus(std::string_view name) const {
    for (std::size_t i = 0; i < bus_names.size(); ++i) {
        if (bus_names[i] == name) {
            const auto row = static_cast<Eigen::Index>(i);
            return {v_pu(row, 0), v_pu(row, 1), v_pu(row, 2)};
        }
    }
    throw core::KeyError(core::valueRepr(core::Value(name)));
}

std::complex<double> LoadFlowResult::der_power(std::string_view name) const {
    for (const auto& [derName, s] : S_der) {
        if (derName == name) return s;
    }
    throw core::KeyError(core::valueRepr(core::Value(name)));
}

// Throws like v_min() when no voltage is defined.
std::string LoadFlowResult::summary() const {
    const VoltageExtreme low = v_min();
    const VoltageExtreme high = v_max();
    const std::complex<double> loss = losses();
    return fmt::format(
        "Source : P = {:.2f} kW, Q = {:.2f} kvar ; pertes = {:.2f} kW / {:.2f} kvar ; Vmin = {:.4f} pu ({}.{}), "
        "Vmax = {:.4f} pu ({}.{}) ; {} itérations",
        S_source.real(), S_source.imag(), loss.real(), loss.imag(), low.value, low.bus, low.phase, high.value,
        high.bus, high.phase, iterations);
}

std::pair<double, double> voltage_range(const LoadFlowResult& r) {
    // NaN stands for "none yet" here; any comparison with it is false, hence the explicit isnan
    // tests below.
    double low = std::numeric_limits<double>::quiet_NaN();
    double high = low;
    for (Eigen::Index k = 0; k < r.v_pu.size(); ++k) {
        const double v = r.v_pu.data()[k];
        if (std::isnan(v)) continue;
        if (std::isnan(low) || v < low) low = v;
        if (std::isnan(high) || v > high) high = v;
    }
    return {low, high};
}

double max_loading(const LoadFlowResult& r) {
    if (r.loading_pct.size() == 0) {
        throw core::ValueError("taux de charge maximal indéfini : le réseau n'a aucune branche");
    }
    // The first loading must be filtered too: std::max(NaN, x) returns NaN, which would then
    // stick. Loadings of 80, infinity and 95 give 95.
    const auto finiteOrZero = [](double v) { return std::isfinite(v) ? v : 0.0; };
    double largest = finiteOrZero(r.loading_pct(0));
    for (Eigen::Index k = 1; k < r.loading_pct.size(); ++k) largest = std::max(largest, finiteOrZero(r.loading_pct(k)));
    return largest;
}

}  // namespace tarvolt::der
