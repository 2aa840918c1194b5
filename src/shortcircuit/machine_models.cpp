/*
 * Answers the short circuit's questions about an element by handing each to the induction or
 * doubly-fed machine model, so that callers of these functions need neither model's header.
 */
#include "shortcircuit/machine_models.hpp"

#include "machines/dfig.hpp"
#include "machines/induction.hpp"
#include "network/dipole.hpp"

namespace tarvolt::shortcircuit {

bool is_machine(const network::Dipole& d) { return machines::induction::is_machine(d); }

bool is_dfig(const network::Dipole& d) { return machines::dfig::is_dfig(d); }

std::pair<double, double> machine_sc_impedance(const network::Dipole& d, double u_kv) {
    return machines::induction::Machine(d).sc_impedance(u_kv);
}

std::pair<double, double> dfig_sc_impedance(const network::Dipole& d, double u_kv) {
    return machines::dfig::Dfig(d).sc_impedance(u_kv);
}

void check_dfig_settings(const network::Dipole& d) { machines::dfig::check_settings(d); }

double dfig_current_rating(const network::Dipole& d) {
    const machines::dfig::Dfig m(d);
    // The product is an apparent power, not amperes: 1.2 pu at 2 MVA gives 2.4 MVA, which still
    // has to be divided by √3·U for a current.
    return m.imax() * m.sn();
}

}  // namespace tarvolt::shortcircuit
