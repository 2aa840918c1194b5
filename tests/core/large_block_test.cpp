#include "core/large_block.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace tarvolt::core {
namespace {

// Sizes on both sides of the switch to huge-page blocks; every byte of each block must be usable.
TEST(LargeBlock, EveryByteIsUsableOnBothSidesOfTheSwitch) {
    const std::size_t sizes[] = {0, 1, 4096, LARGE_BLOCK_BYTES - 1, LARGE_BLOCK_BYTES, LARGE_BLOCK_BYTES + 1,
                                 HUGE_PAGE_BYTES - 1, HUGE_PAGE_BYTES, HUGE_PAGE_BYTES + 1, 3 * HUGE_PAGE_BYTES - 7};
    for (const std::size_t bytes : sizes) {
        SCOPED_TRACE(bytes);
        auto* block = static_cast<unsigned char*>(allocateLarge(bytes));
        ASSERT_NE(block, nullptr);
        if (bytes >= LARGE_BLOCK_BYTES) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % HUGE_PAGE_BYTES, 0U);
        }
        for (std::size_t k = 0; k < bytes; ++k) block[k] = static_cast<unsigned char>(k * 7);
        std::size_t wrong = 0;
        for (std::size_t k = 0; k < bytes; ++k) wrong += block[k] != static_cast<unsigned char>(k * 7);
        EXPECT_EQ(wrong, 0U);
        freeLarge(block);
    }
}

// A container growing through the switch moves its contents from ordinary blocks into huge-page blocks and
// releases each old block the way it was taken (the address sanitizer reports any mismatch).
TEST(LargeAllocator, ContainersKeepTheirContentsAcrossTheSwitch) {
    std::vector<std::uint64_t, LargeAllocator<std::uint64_t>> numbers;
    const std::size_t count = 3 * HUGE_PAGE_BYTES / sizeof(std::uint64_t);
    for (std::size_t k = 0; k < count; ++k) numbers.push_back(k);
    EXPECT_GE(numbers.capacity() * sizeof(std::uint64_t), 3 * HUGE_PAGE_BYTES);
    EXPECT_EQ(std::accumulate(numbers.begin(), numbers.end(), std::uint64_t{0}), count * (count - 1) / 2);
    numbers.resize(10);
    numbers.shrink_to_fit();
    EXPECT_EQ(numbers.back(), 9U);

    using Text = std::basic_string<char, std::char_traits<char>, LargeAllocator<char>>;
    Text text(LARGE_BLOCK_BYTES - 2, 'a');
    text += "bc";
    EXPECT_EQ(text.size(), LARGE_BLOCK_BYTES);
    EXPECT_EQ(text.substr(LARGE_BLOCK_BYTES - 3), Text("abc"));
}

}  // namespace
}  // namespace tarvolt::core
