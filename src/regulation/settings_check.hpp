#pragma once
// The regulated load flow refuses, before a device takes part in any calculation, a numeric setting outside
// the domain where it means something: an infinite step, band, rating or slope, a voltage set point that is
// not positive, a NaN limit of a generator. Each device is checked on what its reader gives, so that what the
// reader already gives a meaning stays: a missing, malformed or NaN setting of a changer, a bank or a
// STATCOM / SVC is its default; a negative step, band, rating or slope counts by its magnitude; a generator's
// Qmax of +inf or Qmin of −inf is no limit. End stops and step counts are rounded to integers by their own
// reader, which refuses one that no integer holds; an initial position or step is first held within them.
namespace tarvolt::network {
class Dipole;
}

namespace tarvolt::regulation {

// Each throws core::ValueError "<device> : réglage <key> : <what is wrong>" for the first setting outside
// its domain, the device named as in every message of its layer (T7, CB12, SVC3, G1 without a name).
void check_changer_settings(const network::Dipole& d);
void check_bank_settings(const network::Dipole& d);
// A STATCOM or SVC element: on a slack bus, which is no device, only the voltage set point is read.
void check_var_settings(const network::Dipole& d);
// A generator with reactive limits, checked on the settings of its qlimMode.
void check_generator_settings(const network::Dipole& d);

}  // namespace tarvolt::regulation
