#pragma once
// Copies and comparisons of a few bytes: the pieces of requests and answers (tag names, numbers,
// identifiers) are short, and for them a library call costs more than the work itself.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvolt::core {

// n bytes from `from` to `to` by fixed-size moves that stay inside both ranges (overlapping words for 4 to
// 32 bytes); only a piece longer than 32 bytes takes the library copy.
inline void copyShort(char* to, const char* from, std::size_t n) {
    const auto move8 = [to, from](std::size_t at) { std::memcpy(to + at, from + at, 8); };
    if (n >= 8) {
        if (n > 32) {
            std::memcpy(to, from, n);
            return;
        }
        move8(0);
        if (n > 16) {
            move8(8);
            if (n > 24) move8(16);
        }
        move8(n - 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// Whether n bytes at a and at b agree, compared as two overlapping words inside both ranges (2 to 16 bytes);
// only a piece longer than 16 bytes takes the library comparison.
inline bool equalShort(const char* a, const char* b, std::size_t n) {
    const auto same = [a, b](std::size_t at, auto word) {
        decltype(word) x = 0;
        decltype(word) y = 0;
        std::memcpy(&x, a + at, sizeof x);
        std::memcpy(&y, b + at, sizeof y);
        return x == y;
    };
    if (n >= 8) {
        if (n > 16) return std::memcmp(a, b, n) == 0;
        return same(0, std::uint64_t{}) && same(n - 8, std::uint64_t{});
    }
    if (n >= 4) return same(0, std::uint32_t{}) && same(n - 4, std::uint32_t{});
    if (n >= 2) return same(0, std::uint16_t{}) && same(n - 2, std::uint16_t{});
    return n == 0 || *a == *b;
}

}  // namespace tarvolt::core
