#pragma once
// The random stream of NumPy's default generator (SeedSequence → PCG64) and the laws the metering study draws
// from, reproduced bit for bit, so that a study can be checked figure by figure against a NumPy computation of
// the same seed. The reductions below add in NumPy's order for the same reason.

#include <cstdint>
#include <span>
#include <vector>

namespace tarvolt::der {

// PCG64 works on 128-bit integers, a GCC extension.
__extension__ typedef unsigned __int128 NumpyUint128;

class NumpyRandom {
public:
    // A non-negative seed written as 32-bit words, least significant first (an empty list is seed 0).
    explicit NumpyRandom(std::span<const std::uint32_t> seed_words);
    explicit NumpyRandom(std::uint64_t seed);

    [[nodiscard]] std::uint64_t next_uint64();
    // Half of a 64-bit word: the low half first, the high half kept for the next 32-bit call.
    [[nodiscard]] std::uint32_t next_uint32();

    [[nodiscard]] double random();                                  // U[0, 1), 53 bits
    [[nodiscard]] double uniform(double low, double high);          // low + (high − low)·random
    [[nodiscard]] double standard_normal();                         // 256-layer ziggurat
    [[nodiscard]] double normal(double loc, double scale);
    [[nodiscard]] double lognormal(double mean, double sigma);
    // Uniform integer in [low, high); ValueError when high ≤ low.
    [[nodiscard]] std::int64_t integers(std::int64_t low, std::int64_t high);
    // Uniform integer in [0, span], span included (NumPy's bounded draw, Lemire's method).
    [[nodiscard]] std::uint64_t bounded(std::uint64_t span);
    // k distinct values of 0 … n − 1 in NumPy's order (choice without replacement); ValueError when k > n.
    [[nodiscard]] std::vector<std::int64_t> choice(std::int64_t n, std::int64_t k);

private:
    NumpyUint128 state_ = 0;
    NumpyUint128 inc_ = 0;
    std::uint32_t kept_ = 0;
    bool has_kept_ = false;
};

// Sum of values as NumPy's pairwise summation adds them (the order changes the last bits).
[[nodiscard]] double pairwise_sum(std::span<const double> values);
// Mean as NumPy: pairwise sum / count; NaN for no value.
[[nodiscard]] double numpy_mean(std::span<const double> values);
// Median as NumPy: the middle value, or the mean of the two middle ones; NaN when a value is NaN or none is given.
[[nodiscard]] double numpy_median(std::span<const double> values);

}  // namespace tarvolt::der
