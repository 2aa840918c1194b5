#include "der/numpy_random.hpp"

// Seeding. SeedSequence hashes the seed words into a pool of four 32-bit words (each word hashed, then every
// pool word mixed with the hash of every other, then the seed words beyond the fourth mixed into all of them),
// and draws eight output words from the pool with a second hash; the eight words make four 64-bit words, low
// word first. PCG64 takes the first two as its initial state (w0 high) and the last two as its stream (w2 high).
//
// Normal draws. One 64-bit word gives the layer (low 8 bits), the sign (bit 8) and a 52-bit magnitude rabs; the
// candidate rabs·wi[layer] is accepted outright when rabs < ki[layer]. Layer 0 otherwise falls back on
// Marsaglia's tail beyond r, the other layers on the wedge test between fi[layer − 1] and fi[layer]. The widths
// wi are NumPy's own (recovered from its draws by scripts/numpy-random-data); ki and fi follow from them. A
// recursion from r alone misses a few dozen of NumPy's entries in the last bit.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace tarvolt::der {
namespace {

using u128 = NumpyUint128;

constexpr std::uint32_t INIT_A = 0x43b0d7e5;
constexpr std::uint32_t MULT_A = 0x931e8875;
constexpr std::uint32_t INIT_B = 0x8b51f9dd;
constexpr std::uint32_t MULT_B = 0x58f38ded;
constexpr std::uint32_t MIX_MULT_L = 0xca01f9dd;
constexpr std::uint32_t MIX_MULT_R = 0x4973f715;
constexpr int POOL_SIZE = 4;

constexpr u128 PCG_MULTIPLIER = (u128{0x2360ED051FC65DA4ULL} << 64) | u128{0x4385DF649FCCF645ULL};

constexpr double ZIGGURAT_R = 3.6541528853610088;
constexpr double ZIGGURAT_INV_R = 0.27366123732975828;
constexpr std::uint64_t MAGNITUDE_MASK = 0x000fffffffffffffULL;

constexpr std::array<double, 256> WI = {
#include "der/numpy_random_widths.inc"
};

constexpr double TWO_52 = 4503599627370496.0;

// Fast-path bounds: a magnitude below ki[layer] lies inside the layer's rectangle.
constexpr std::array<std::uint64_t, 256> KI = [] {
    std::array<std::uint64_t, 256> ki{};
    ki[0] = static_cast<std::uint64_t>(ZIGGURAT_R / WI[0]);
    ki[1] = 0;
    for (std::size_t i = 2; i < 256; ++i) ki[i] = static_cast<std::uint64_t>(TWO_52 * WI[i - 1] / WI[i]);
    return ki;
}();

// The density at each layer's edge, read only off the fast path.
const std::array<double, 256>& edge_density() {
    static const std::array<double, 256> fi = [] {
        std::array<double, 256> f{};
        f[0] = 1.0;
        for (std::size_t i = 1; i < 256; ++i) {
            const double x = TWO_52 * WI[i];
            f[i] = std::exp(-x * x / 2.0);
        }
        return f;
    }();
    return fi;
}

struct Hash {
    std::uint32_t h;
    std::uint32_t mult;
    std::uint32_t operator()(std::uint32_t value) {
        value ^= h;
        h *= mult;
        value *= h;
        value ^= value >> 16;
        return value;
    }
};

std::uint32_t mix(std::uint32_t x, std::uint32_t y) {
    std::uint32_t result = MIX_MULT_L * x - MIX_MULT_R * y;
    result ^= result >> 16;
    return result;
}

std::array<std::uint64_t, 4> seed_sequence_state(std::span<const std::uint32_t> entropy) {
    std::array<std::uint32_t, POOL_SIZE> pool{};
    Hash hash_a{INIT_A, MULT_A};
    for (std::size_t i = 0; i < pool.size(); ++i) pool[i] = hash_a(i < entropy.size() ? entropy[i] : 0U);
    for (std::size_t src = 0; src < pool.size(); ++src)
        for (std::size_t dst = 0; dst < pool.size(); ++dst)
            if (src != dst) pool[dst] = mix(pool[dst], hash_a(pool[src]));
    for (std::size_t src = pool.size(); src < entropy.size(); ++src)
        for (std::size_t dst = 0; dst < pool.size(); ++dst) pool[dst] = mix(pool[dst], hash_a(entropy[src]));

    Hash hash_b{INIT_B, MULT_B};
    std::array<std::uint32_t, 8> words{};
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = hash_b(pool[i % pool.size()]);
    std::array<std::uint64_t, 4> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint64_t{words[2 * i]} | (std::uint64_t{words[2 * i + 1]} << 32);
    return out;
}

std::vector<std::uint32_t> seed_words_of(std::uint64_t seed) {
    std::vector<std::uint32_t> words{static_cast<std::uint32_t>(seed)};
    if (seed >> 32) words.push_back(static_cast<std::uint32_t>(seed >> 32));
    return words;
}

std::uint64_t gen_mask(std::uint64_t max) {
    std::uint64_t mask = max;
    for (int shift = 1; shift <= 32; shift *= 2) mask |= mask >> shift;
    return mask;
}

// NumPy's inner pairwise step: a plain loop below 8 values, eight accumulators up to 128, halves (cut at a
// multiple of 8) above.
double pairwise(const double* a, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        std::array<double, 8> r{};
        for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

}  // namespace

NumpyRandom::NumpyRandom(std::span<const std::uint32_t> seed_words) {
    const std::array<std::uint64_t, 4> w = seed_sequence_state(seed_words);
    const u128 initial = (u128{w[0]} << 64) | w[1];
    const u128 sequence = (u128{w[2]} << 64) | w[3];
    inc_ = (sequence << 1) | 1U;
    state_ = 0;
    state_ = state_ * PCG_MULTIPLIER + inc_;
    state_ += initial;
    state_ = state_ * PCG_MULTIPLIER + inc_;
}

NumpyRandom::NumpyRandom(std::uint64_t seed) : NumpyRandom(std::span<const std::uint32_t>(seed_words_of(seed))) {}

std::uint64_t NumpyRandom::next_uint64() {
    state_ = state_ * PCG_MULTIPLIER + inc_;
    const auto high = static_cast<std::uint64_t>(state_ >> 64);
    const auto low = static_cast<std::uint64_t>(state_);
    const auto rot = static_cast<unsigned>(state_ >> 122);
    const std::uint64_t x = high ^ low;
    return (x >> rot) | (x << ((64U - rot) & 63U));
}

std::uint32_t NumpyRandom::next_uint32() {
    if (has_kept_) {
        has_kept_ = false;
        return kept_;
    }
    const std::uint64_t word = next_uint64();
    has_kept_ = true;
    kept_ = static_cast<std::uint32_t>(word >> 32);
    return static_cast<std::uint32_t>(word);
}

double NumpyRandom::random() { return static_cast<double>(next_uint64() >> 11) * (1.0 / 9007199254740992.0); }

double NumpyRandom::uniform(double low, double high) { return low + (high - low) * random(); }

double NumpyRandom::standard_normal() {
    for (;;) {
        std::uint64_t r = next_uint64();
        const std::size_t layer = r & 0xffU;
        r >>= 8;
        const std::uint64_t sign = (r & 1U) << 63;
        const std::uint64_t rabs = (r >> 1) & MAGNITUDE_MASK;
        // rabs < 2⁵², so the signed conversion is exact and cheaper; the sign is set without a branch that
        // would be mispredicted every other draw.
        const double x = std::bit_cast<double>(
            std::bit_cast<std::uint64_t>(static_cast<double>(static_cast<std::int64_t>(rabs)) * WI[layer]) ^ sign);
        if (rabs < KI[layer]) return x;
        if (layer == 0) {
            for (;;) {
                const double xx = -ZIGGURAT_INV_R * std::log1p(-random());
                const double yy = -std::log1p(-random());
                if (yy + yy > xx * xx) return ((rabs >> 8) & 1U) != 0 ? -(ZIGGURAT_R + xx) : ZIGGURAT_R + xx;
            }
        }
        const std::array<double, 256>& fi = edge_density();
        if ((fi[layer - 1] - fi[layer]) * random() + fi[layer] < std::exp(-0.5 * x * x)) return x;
    }
}

double NumpyRandom::normal(double loc, double scale) { return loc + scale * standard_normal(); }

double NumpyRandom::lognormal(double mean, double sigma) { return std::exp(normal(mean, sigma)); }

std::uint64_t NumpyRandom::bounded(std::uint64_t span) {
    constexpr std::uint64_t U32 = 0xffffffffULL;
    if (span == 0) return 0;
    if (span == U32) return next_uint32();
    if (span < U32) {
        const std::uint64_t excl = span + 1;
        std::uint64_t m = std::uint64_t{next_uint32()} * excl;
        auto leftover = static_cast<std::uint32_t>(m);
        if (leftover < excl) {
            const auto threshold = static_cast<std::uint32_t>((U32 - span) % excl);
            while (leftover < threshold) {
                m = std::uint64_t{next_uint32()} * excl;
                leftover = static_cast<std::uint32_t>(m);
            }
        }
        return m >> 32;
    }
    if (span == std::numeric_limits<std::uint64_t>::max()) return next_uint64();
    const std::uint64_t excl = span + 1;
    u128 m = u128{next_uint64()} * excl;
    auto leftover = static_cast<std::uint64_t>(m);
    if (leftover < excl) {
        const std::uint64_t threshold = (std::numeric_limits<std::uint64_t>::max() - span) % excl;
        while (leftover < threshold) {
            m = u128{next_uint64()} * excl;
            leftover = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

std::int64_t NumpyRandom::integers(std::int64_t low, std::int64_t high) {
    if (high <= low) throw core::ValueError(fmt::format("tirage d'entiers vide : [{}, {})", low, high));
    const std::uint64_t span = static_cast<std::uint64_t>(high) - 1U - static_cast<std::uint64_t>(low);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + bounded(span));
}

std::vector<std::int64_t> NumpyRandom::choice(std::int64_t n, std::int64_t k) {
    if (k < 0 || n < 0 || k > n)
        throw core::ValueError(fmt::format("tirage sans remise impossible : {} valeurs parmi {}", k, n));
    std::vector<std::int64_t> out;
    if (k == 0) return out;
    const auto shuffle_down = [this](std::int64_t* data, std::int64_t count, std::int64_t first) {
        for (std::int64_t i = count - 1; i >= first; --i) {
            const auto j = static_cast<std::int64_t>(bounded(static_cast<std::uint64_t>(i)));
            std::swap(data[i], data[j]);
        }
    };
    if (n > 10000 && k > n / 50) {
        std::vector<std::int64_t> all(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) all[static_cast<std::size_t>(i)] = i;
        shuffle_down(all.data(), n, std::max<std::int64_t>(n - k, 1));
        out.assign(all.end() - k, all.end());
        return out;
    }
    out.resize(static_cast<std::size_t>(k));
    const std::uint64_t mask = gen_mask(static_cast<std::uint64_t>(1.2 * static_cast<double>(k)));
    constexpr std::uint64_t EMPTY = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> set(mask + 1, EMPTY);
    for (std::int64_t j = n - k; j < n; ++j) {
        const std::uint64_t val = bounded(static_cast<std::uint64_t>(j));
        std::uint64_t loc = val & mask;
        while (set[loc] != EMPTY && set[loc] != val) loc = (loc + 1) & mask;
        std::uint64_t taken = val;
        if (set[loc] != EMPTY) {
            taken = static_cast<std::uint64_t>(j);
            loc = taken & mask;
            while (set[loc] != EMPTY) loc = (loc + 1) & mask;
        }
        set[loc] = taken;
        out[static_cast<std::size_t>(j - n + k)] = static_cast<std::int64_t>(taken);
    }
    shuffle_down(out.data(), k, 1);
    return out;
}

double pairwise_sum(std::span<const double> values) { return pairwise(values.data(), values.size()); }

double numpy_mean(std::span<const double> values) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    return pairwise_sum(values) / static_cast<double>(values.size());
}

double numpy_median(std::span<const double> values) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    if (std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); }))
        return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> sorted(values.begin(), values.end());
    const std::size_t half = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(half), sorted.end());
    const double upper = sorted[half];
    if (sorted.size() % 2 == 1) return upper;
    const double lower = *std::max_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(half));
    return (lower + upper) / 2.0;
}

}  // namespace tarvolt::der
