#include "der/demo/plots.hpp"

#include "core/errors.hpp"

namespace tarvolt::der::demo {

bool plotting_facility(const std::string& plots) {
    if (plots.empty()) return false;
    throw core::ServerError(
        "tracé des figures impossible : ce programme est construit sans bibliothèque de tracé (PLplot absent)");
}

}  // namespace tarvolt::der::demo
