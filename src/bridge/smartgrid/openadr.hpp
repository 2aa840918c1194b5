#pragma once
// The demand-response events of a virtual-power-plant study as the OpenADR 2.0b (profile B)
// oadrDistributeEvent message that the operator's VTN would send to the plant's VEN. The study profile is
// taken to start at midnight on the day after `today`; times are local wall-clock values, marked "Z" as the
// receiving side expects, without any conversion.

#include <cstddef>
#include <string>
#include <vector>

#include "bridge/smartgrid/dr_events.hpp"

namespace tarvolt::bridge {

struct CivilDate {
    int year = 1970;
    int month = 1;
    int day = 1;
};

// The local calendar date now.
[[nodiscard]] CivilDate local_today();

// "<openadr-payload>…</openadr-payload>\n" around the XML-escaped document. `req` is the combined requested
// reduction per step in kW (read on the steps of each LOAD_DISPATCH mask); T and `base` do not enter the
// text. BridgeError when a date falls outside the years 1 to 9999.
[[nodiscard]] std::string openadr_payload(const std::vector<DrEvent>& events, std::size_t T, double dt,
                                          const std::vector<double>& req, const std::vector<double>& base,
                                          CivilDate today = local_today());

}  // namespace tarvolt::bridge
