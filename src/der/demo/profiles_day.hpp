#pragma once
// Profiles of the demonstrations as plain lists of values.

#include <vector>

#include <Eigen/Core>

namespace tarvolt::der::demo {

// The coefficients of a one-row or one-column table, in order.
[[nodiscard]] inline std::vector<double> values(const Eigen::ArrayXXd& table) {
    return {table.data(), table.data() + table.size()};
}

}  // namespace tarvolt::der::demo
