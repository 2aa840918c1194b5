/*
 * Expands a Reals to one value per entry: a list of n values is copied unchanged, and a single
 * value is repeated n times.
 */
#include "der/economics/reals.hpp"

#include <fmt/format.h>

#include "core/errors.hpp"

namespace tarvolt::der::economics {

std::vector<double> Reals::broadcast(std::size_t n, std::string_view what) const {
    if (!fits(n)) {
        throw core::ValueError(fmt::format("{} : {} valeurs pour {} attendues", what, values_.size(), n));
    }
    if (values_.size() == n) return values_;
    return std::vector<double>(n, values_[0]);
}

}  // namespace tarvolt::der::economics
