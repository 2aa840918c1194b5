#pragma once
// The protection study refuses, before any device is timed or any arrester checked, a setting outside the
// domain where it means something: a number setting written as a word ("0,5", "abc") or a list, which its
// reader would take as its default without a word, a non-finite number, a negative time or threshold, a rating
// or a class factor that is not positive. Each device is checked on the settings that its kind reads, under the
// same conditions (a zone's time only when the zone is on, the current transformer's data only when one is
// modelled). A setting that the client did not give, or left empty, takes its default, which lies in its
// domain: only what was given is checked. The settings that are words or texts keep any text: swKind,
// protType, ocCurve, efCurve, ctClass (judged on the factor it reads as), diffTrafo, diffInternal, diffLine,
// and the line impedances dZ1 and dZ0, read as pairs.
//
// What a setting's "off" value means stays: a pickup or a reach of 0 or less switches its stage off, a
// ctPrim or vtPrim of 0 or less models no instrument transformer, a ctLoad of 0 or less is the rated burden
// (−inf among these values, as for each of them), a ctSec, vtSec or diffTapSet of 0 is its default. A time, a
// pickup or a threshold of +inf is no limit: the stage never operates, as the time of a device that does not
// operate says; a differential knee of +inf is a single slope.
namespace tarvolt::network {
class Dipole;
class Network;
}

namespace tarvolt::protection {

struct Device;

// core::ValueError "protection <name> : réglage <key> : <what is wrong>" for the first setting of the
// device outside its domain.
void check_device_settings(const Device& dev);

// core::ValueError "parafoudre <name> : réglage <key> : <what is wrong>" for the first arrester setting
// outside its domain.
void check_arrester_settings(const network::Dipole& d);

// Both checks over every protected switch and arrester of the network as built, so that a short circuit need
// not be solved before its protection settings are refused.
void check_protection_settings(const network::Network& net);

}  // namespace tarvolt::protection
