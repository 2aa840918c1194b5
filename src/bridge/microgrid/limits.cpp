#include "bridge/microgrid/limits.hpp"

#include <string_view>

#include <fmt/format.h>

#include "bridge/values.hpp"
#include "core/request_tree.hpp"

namespace tarvolt::bridge {

Limits Limits::from_request(const core::XmlTree& root, double f_nom) {
    using core::Domain;
    const double k = f_nom / 50.0;
    const Limits d;
    const auto limit = [&](std::string_view tag, double fallback, Domain domain) {
        return in_domain(header_real(root, tag, fallback), domain, fmt::format("<{}>", tag));
    };
    // Frequencies and voltages are levels, positive; bands, durations and the rate and energy limits are never
    // negative, and a band or a limit of zero asks for an exact value. The rate of change is measured over its
    // window, which must span some time.
    Limits lim;
    lim.f_min = limit("mg-f-min", d.f_min * k, Domain::Positive);
    lim.f_max = limit("mg-f-max", d.f_max * k, Domain::Positive);
    lim.f_band = limit("mg-f-band", d.f_band * k, Domain::NonNegative);
    lim.settle_band = limit("mg-settle-band", d.settle_band * k, Domain::NonNegative);
    lim.settle_max = limit("mg-settle-max", d.settle_max, Domain::NonNegative);
    lim.rocof_max = limit("mg-rocof-max", d.rocof_max, Domain::NonNegative);
    lim.rocof_window = limit("mg-rocof-window", d.rocof_window, Domain::Positive);
    lim.v_min = limit("mg-v-min", d.v_min, Domain::Positive);
    lim.v_max = limit("mg-v-max", d.v_max, Domain::Positive);
    lim.v_window = limit("mg-v-window", d.v_window, Domain::NonNegative);
    lim.resync_max = limit("mg-resync-max", d.resync_max, Domain::NonNegative);
    lim.ens_max = limit("mg-ens-max", d.ens_max, Domain::NonNegative);
    lim.f_nom = f_nom;
    return lim;
}

}  // namespace tarvolt::bridge
