/*
 * Keeps one optional deadline per thread, set by a scoped guard and read back as seconds left to
 * bound a solver's run. Guards must end in reverse order of creation, on their own thread, since
 * each restores the value it found.
 */
#include "core/deadline.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"

namespace tarvolt::core {

namespace {

using Clock = std::chrono::steady_clock;

thread_local std::optional<Clock::time_point> deadline;

}  // namespace

CalculationDeadline::CalculationDeadline(double seconds) : previous_(deadline) {
    // Beyond ten years a limit means "no limit"; the cap also keeps the duration inside the clock's range.
    constexpr double cap = 10.0 * 365.0 * 86400.0;
    // Returning early leaves an enclosing deadline in force.
    if (seconds > cap) {
        return;
    }
    const Clock::time_point now = Clock::now();
    // Zero, negative and NaN seconds expire at once.
    const Clock::time_point mine =
        seconds > 0.0 ? now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))
                      : now;
    // A nested guard can only shorten: asking 60 s with 10 s left keeps 10.
    deadline = previous_ ? std::min(*previous_, mine) : mine;
}

CalculationDeadline::~CalculationDeadline() { deadline = previous_; }

// Negative once the deadline has passed.
std::optional<double> remaining_seconds() {
    if (!deadline) {
        return std::nullopt;
    }
    return std::chrono::duration<double>(*deadline - Clock::now()).count();
}

std::optional<double> solver_time_limit(double own_limit, std::optional<double> remaining) {
    if (!remaining) {
        return own_limit;
    }
    // With 20 s left the margin is 2 and 18 remain; with 100 s it is 5, leaving 95. At 2 s or less
    // nothing remains.
    const double margin = std::max(2.0, 0.05 * *remaining);
    const double left = *remaining - margin;
    if (!(left > 0.0)) {
        return std::nullopt;
    }
    return std::min(own_limit, left);
}

double solver_time_limit(double own_limit) {
    const std::optional<double> remaining = remaining_seconds();
    const std::optional<double> limit = solver_time_limit(own_limit, remaining);
    if (!limit) {
        throw CalcError("durée maximale de calcul presque atteinte : plus de temps pour l'optimisation ; réduisez la "
                        "taille de l'étude (durée simulée, nombre de pas, profils)");
    }
    return *limit;
}

}  // namespace tarvolt::core
