#include "shortcircuit/machine_models.hpp"

#include <string>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/value.hpp"
#include "network/dipole.hpp"
#include "shortcircuit/fault_formulas.hpp"

namespace tarvolt::shortcircuit {
namespace {

std::string derType(const network::Dipole& d) {
    const core::Value* v = d.extra().find("derType");
    return v == nullptr ? std::string() : unicode_lower(core::valueText(*v));
}

// The machine models are not part of this build yet: a machine element is recognised, and its impedance
// is refused as a bad setting would be, so that the preparation warns and leaves it open.
[[noreturn]] void modelMissing(const network::Dipole& d) {
    throw core::ValueError(fmt::format("machine {} : modèle de court-circuit indisponible", d.text()));
}

}  // namespace

bool is_machine(const network::Dipole& d) {
    if (d.type().value_or("") != "PQbus") return false;
    const std::string kind = derType(d);
    return kind == "motor" || kind == "im" || kind == "induction";
}

bool is_dfig(const network::Dipole& d) {
    if (!network::isBusType(d.type().value_or(""))) return false;
    return derType(d) == "dfig";
}

std::pair<double, double> machine_sc_impedance(const network::Dipole& d, double) { modelMissing(d); }

std::pair<double, double> dfig_sc_impedance(const network::Dipole& d, double) { modelMissing(d); }

double dfig_current_rating(const network::Dipole& d) { modelMissing(d); }

}  // namespace tarvolt::shortcircuit
