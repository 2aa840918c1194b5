#pragma once
// What the short circuit needs of the machine models: which bus elements are induction machines or
// doubly-fed generators, their short-circuit impedances and a doubly-fed generator's current rating. Each
// call builds the machine record afresh from the element. Every failure on bad machine settings is a
// core::ValueError, which the sequence preparation turns into a warning.
#include <utility>

namespace tarvolt::network {
class Dipole;
}

namespace tarvolt::shortcircuit {

// A PQbus whose derType (text, lower-cased, not trimmed) is "motor", "im" or "induction".
[[nodiscard]] bool is_machine(const network::Dipole& d);
// A PVbus, PQbus or SlackBus whose derType (text, lower-cased, not trimmed) is "dfig".
[[nodiscard]] bool is_dfig(const network::Dipole& d);

// (R, X) in ohm referred to u_kv (kV): the locked-rotor impedance of an induction machine.
[[nodiscard]] std::pair<double, double> machine_sc_impedance(const network::Dipole& d, double u_kv);
// (R, X) in ohm referred to u_kv (kV): the crowbar impedance of a doubly-fed generator.
[[nodiscard]] std::pair<double, double> dfig_sc_impedance(const network::Dipole& d, double u_kv);
// The doubly-fed generator's settings that its record refuses outside their domain (machines::dfig::check_settings):
// a core::ValueError that no preparation turns into a warning.
void check_dfig_settings(const network::Dipole& d);
// imax (pu of rated current) × sn (MVA) of a doubly-fed generator.
[[nodiscard]] double dfig_current_rating(const network::Dipole& d);

}  // namespace tarvolt::shortcircuit
