#include "bridge/microgrid/limits.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bridge/values.hpp"
#include "core/request_tree.hpp"

namespace tarvolt::bridge {

Limits Limits::from_request(const core::XmlTree& root, double f_nom) {
    using core::Domain;
    using core::Infinity;
    const double k = f_nom / 50.0;
    const Limits d;
    const auto limit = [&](std::string_view tag, double fallback, Domain domain, Infinity kept = Infinity::None) {
        return header_in(root, tag, fallback, domain, kept);
    };
    // Frequencies and voltages are levels: a maximum is positive, and a lower limit of 0 is none, since no level
    // lies below it. Bands, windows, durations and the rate and energy limits are never negative, and a band or a
    // limit of zero asks for an exact value. A maximum, the final frequency's band among them, of +inf is none; a
    // lower limit, the settling band and the windows say what is measured and stay finite. The rate of change is
    // measured over at least one recorded interval, the whole of a window of zero.
    Limits lim;
    lim.f_min = limit("mg-f-min", d.f_min * k, Domain::NonNegative);
    lim.f_max = limit("mg-f-max", d.f_max * k, Domain::Positive, Infinity::Plus);
    lim.f_band = limit("mg-f-band", d.f_band * k, Domain::NonNegative, Infinity::Plus);
    lim.settle_band = limit("mg-settle-band", d.settle_band * k, Domain::NonNegative);
    lim.settle_max = limit("mg-settle-max", d.settle_max, Domain::NonNegative, Infinity::Plus);
    lim.rocof_max = limit("mg-rocof-max", d.rocof_max, Domain::NonNegative, Infinity::Plus);
    lim.rocof_window = limit("mg-rocof-window", d.rocof_window, Domain::NonNegative);
    lim.v_min = limit("mg-v-min", d.v_min, Domain::NonNegative);
    lim.v_max = limit("mg-v-max", d.v_max, Domain::Positive, Infinity::Plus);
    lim.v_window = limit("mg-v-window", d.v_window, Domain::NonNegative);
    lim.resync_max = limit("mg-resync-max", d.resync_max, Domain::NonNegative, Infinity::Plus);
    lim.ens_max = limit("mg-ens-max", d.ens_max, Domain::NonNegative, Infinity::Plus);
    lim.f_nom = f_nom;
    return lim;
}

std::string limit_text(std::string_view relation, double limit, std::string_view unit) {
    if (limit == std::numeric_limits<double>::infinity()) return "sans limite";
    return fmt::format("{} {} {}", relation, fmt_number(limit), unit);
}

std::string lower_limit_text(double limit, std::string_view unit) {
    return limit == 0.0 ? "sans limite" : limit_text("≥", limit, unit);
}

bool holds_lower_limit(double value, double limit) { return limit == 0.0 ? !std::isnan(value) : value >= limit; }

}  // namespace tarvolt::bridge
