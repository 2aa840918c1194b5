#pragma once
// The deadline of the calculation running in this thread. The server sets it around each request from its
// calculation time limit; a solver run takes the smaller of its own limit and what is left, so that a large
// optimisation answers with its best solution and the time-limit status before the server gives up on it.
// Without a deadline (a file or the demonstration computed from the command line) the solvers keep their own
// limits.

#include <chrono>
#include <optional>

namespace tarvolt::core {

// Sets this thread's deadline `seconds` from now for the scope's life, then restores the one before. A
// deadline inside another never extends it: the nearer of the two holds. `seconds` ≤ 0 or NaN is a deadline
// already passed; beyond ten years it means no limit.
class CalculationDeadline {
public:
    explicit CalculationDeadline(double seconds);
    CalculationDeadline(const CalculationDeadline&) = delete;
    CalculationDeadline& operator=(const CalculationDeadline&) = delete;
    ~CalculationDeadline();

private:
    std::optional<std::chrono::steady_clock::time_point> previous_;
};

// Seconds left before this thread's deadline (negative once passed); none without a deadline.
[[nodiscard]] std::optional<double> remaining_seconds();

// What a solver run may spend: `own_limit`, or less when `remaining` seconds minus a margin (2 s, or 5 % of
// the remaining time when that is more) for reading the solution and writing the answer is shorter. None when
// the remaining time is within the margin.
[[nodiscard]] std::optional<double> solver_time_limit(double own_limit, std::optional<double> remaining);

// The same for this thread's deadline; core::CalcError when no time is left for the solver.
[[nodiscard]] double solver_time_limit(double own_limit);

}  // namespace tarvolt::core
