#pragma once
// The <protection> section of a short-circuit answer: the margin, the device that clears first, the fault
// current and one line per device with its current, time, stage, the quantities of its function and its
// time-current curve.
//
// Reals are written in their shortest exact form (core::numberText), curve points with six significant
// digits; request texts (names, kinds, stage labels) are escaped.
#include <string>

#include "protection/evaluation.hpp"

namespace tarvolt::protection {

// ik: the initial symmetrical short-circuit current, A.
[[nodiscard]] std::string section(const ProtectionResult& res, double ik);

}  // namespace tarvolt::protection
