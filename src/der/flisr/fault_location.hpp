#pragma once
// Fault location by fault passage indicators, and the extension of the located zones across the closed
// switches that cannot be operated (the zones to isolate).

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "der/flisr/switching_graph.hpp"

namespace tarvolt::der::flisr {

// Whether the current phase may operate a switch.
using Operable = std::function<bool(const Switch&)>;

struct Location {
    std::vector<int> region;       // zones where the fault can lie, ascending
    std::vector<std::string> lit;  // lit indicators, in path order
};

// `path` runs from SRC to the fault node in `closed`; `trip_idx` is the position in it of the tripping switch.
// KeyError when trip_idx is not a position of path.
[[nodiscard]] Location loc_region(const DistGrid& g, const ClosedSet& closed, const std::vector<int>& path, int fz,
                                  int trip_idx);

// `zones` and every zone joined to them through closed switches that `operable` refuses, ascending.
// KeyError for a zone the grid does not have.
[[nodiscard]] std::vector<int> closure(const DistGrid& g, const std::vector<int>& zones, const ClosedSet& closed,
                                       const Operable& operable);

}  // namespace tarvolt::der::flisr
