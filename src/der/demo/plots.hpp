#pragma once
// The figure facility of the demonstrations. Figures need a plotting library in this folder; the present build
// has none, so asking for figures fails, after the demonstration has printed its lines and before any
// directory is made.

#include <string>

namespace tarvolt::der::demo {

// Nothing to do when `plots` is empty (no figures asked); a failure naming the missing facility otherwise.
// Returns true when figures are to be drawn.
[[nodiscard]] bool plotting_facility(const std::string& plots);

}  // namespace tarvolt::der::demo
