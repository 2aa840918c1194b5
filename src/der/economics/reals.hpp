#pragma once
// One real or one real per entry: the shape of every bound, cost and price that applies either to all the
// columns, rows or steps at once or to each of them. A single value stands for every entry; a list must have
// exactly the count asked for (a list of one value broadcasts like a single value).

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvolt::der::economics {

class Reals {
public:
    Reals(double value) : values_{value} {}                            // NOLINT: a bare number is the common case
    Reals(int value) : Reals(static_cast<double>(value)) {}            // NOLINT
    Reals(std::vector<double> values) : values_(std::move(values)) {}  // NOLINT
    Reals(std::initializer_list<double> values) : values_(values) {}
    Reals(std::span<const double> values) : values_(values.begin(), values.end()) {}  // NOLINT

    [[nodiscard]] std::size_t size() const { return values_.size(); }
    [[nodiscard]] std::span<const double> values() const { return values_; }

    // True when the values can stand for n entries (one value, or exactly n).
    [[nodiscard]] bool fits(std::size_t n) const { return values_.size() == 1 || values_.size() == n; }
    // Entry i of the broadcast; the caller has checked fits().
    [[nodiscard]] double at(std::size_t i) const { return values_.size() == 1 ? values_[0] : values_[i]; }

    // The n values; a count that cannot be broadcast is a ValueError naming `what`.
    [[nodiscard]] std::vector<double> broadcast(std::size_t n, std::string_view what) const;

private:
    std::vector<double> values_;
};

}  // namespace tarvolt::der::economics
