#pragma once
// The regulated load flow refuses, before a device takes part in any calculation, a numeric setting that is no
// number (a word such as "1,25" or "deux", a list) or lies outside the domain where it means something: a NaN,
// an infinite step or slope, a voltage set point that is not positive, an end stop or a step count that no
// 64-bit integer holds, a generator's fixed Qmin above its Qmax. The readers would give their default for a
// word, a list or a NaN without a word. What the readers give a meaning stays: a missing or empty setting is
// its default; a negative step, band, rating or slope counts by its magnitude; an initial position or step of
// any finite size is held within the end stops or the step count; an infinite band or STATCOM rating, and a
// generator's Sn, Pmax, Efdmax, uel or Qmax of +inf, Qmin of −inf, is no limit. The settings that are words
// (tapMode, tapNode, capKind, capMode, derType, qlimMode) keep any text.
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
