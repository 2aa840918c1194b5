#pragma once
// The figure of the dispatch demonstration, built apart from the drawing so that its curves can be checked.

#include "der/demo/plots.hpp"
#include "der/economics/dispatch_records.hpp"

namespace tarvolt::der::demo {

// The islanded schedule: stacked sources over the demand before and after shifting and shedding (a series
// the result lacks counts as zero), the battery charge below zero, then the battery's state of charge.
// KeyError for a missing source, charge or state-of-charge series.
[[nodiscard]] Figure dispatch_figure(const economics::DispatchResult& result);

}  // namespace tarvolt::der::demo
