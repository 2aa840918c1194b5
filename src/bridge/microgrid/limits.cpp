#include "bridge/microgrid/limits.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/request_tree.hpp"

namespace tarvolt::bridge {

Limits Limits::from_request(const core::XmlTree& root, double f_nom) {
    const double k = f_nom / 50.0;
    const Limits d;
    Limits lim;
    lim.f_min = header_real(root, "mg-f-min", d.f_min * k);
    lim.f_max = header_real(root, "mg-f-max", d.f_max * k);
    lim.f_band = header_real(root, "mg-f-band", d.f_band * k);
    lim.settle_band = header_real(root, "mg-settle-band", d.settle_band * k);
    lim.settle_max = header_real(root, "mg-settle-max", d.settle_max);
    lim.rocof_max = header_real(root, "mg-rocof-max", d.rocof_max);
    lim.rocof_window = as_real(hv(root, "mg-rocof-window", core::Value(d.rocof_window)), "<mg-rocof-window>");
    lim.v_min = header_real(root, "mg-v-min", d.v_min);
    lim.v_max = header_real(root, "mg-v-max", d.v_max);
    lim.v_window = header_real(root, "mg-v-window", d.v_window);
    lim.resync_max = header_real(root, "mg-resync-max", d.resync_max);
    lim.ens_max = header_real(root, "mg-ens-max", d.ens_max);
    lim.f_nom = f_nom;
    // The window becomes a whole number of samples: a NaN or infinite span has none.
    if (!std::isfinite(lim.rocof_window)) {
        throw core::ValueError(fmt::format("<mg-rocof-window> : durée finie attendue, {} reçu",
                                           core::numberText(lim.rocof_window)));
    }
    return lim;
}

}  // namespace tarvolt::bridge
