#pragma once
// The dynamic study's numbers held to the ranges of the dynamic models (setting_range.hpp) before the model
// runs, by the door's in_domain with the infinities each range keeps: a request tag ("<tap-delay>"), an element's
// setting ("réglage H du dipole G1") or an event's field ("attribut 'timeout' de l'évènement reconnect") outside
// its range is refused with a BridgeError naming it.

#include <string>
#include <string_view>

#include "der/dynamics/setting_range.hpp"

namespace tarvolt::bridge {

// x when it lies in range; otherwise in_domain's BridgeError "<what> : <phrase>".
[[nodiscard]] double checked(double x, der::dynamics::Range range, std::string_view what);

// How an event's field is named in a refusal: "attribut 'key' de l'évènement typ".
[[nodiscard]] std::string event_field(std::string_view typ, std::string_view key);

}  // namespace tarvolt::bridge
