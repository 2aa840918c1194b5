#include "core/large_block.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>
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

// The resident bytes of the mappings that overlap [begin, end), as the kernel counts them page by page.
std::size_t residentBytes(const unsigned char* begin, const unsigned char* end) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool overlaps = false;
    std::size_t kilobytes = 0;
    while (std::getline(smaps, line)) {
        std::uintptr_t low = 0;
        std::uintptr_t high = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> low >> dash >> high && dash == '-') {
            overlaps = low < reinterpret_cast<std::uintptr_t>(end) && high > reinterpret_cast<std::uintptr_t>(begin);
        } else if (overlaps && line.starts_with("Rss:")) {
            kilobytes += std::stoul(line.substr(4));
        }
    }
    return kilobytes * 1024;
}

// A huge page is resident whole once touched, so a block whose last huge page it fills only in part would
// hold up to a whole huge page beyond its bytes; it holds less than half of one, whether or not the kernel
// gives huge pages at all.
TEST(LargeBlock, HoldsLessThanHalfAHugePageBeyondItsBytes) {
    for (const std::size_t bytes : {HUGE_PAGE_BYTES + 1, 2 * HUGE_PAGE_BYTES + HUGE_PAGE_BYTES / 4,
                                    2 * HUGE_PAGE_BYTES + 3 * HUGE_PAGE_BYTES / 4, 3 * HUGE_PAGE_BYTES - 7}) {
        SCOPED_TRACE(bytes);
        auto* block = static_cast<unsigned char*>(allocateLarge(bytes));
        std::memset(block, 1, bytes);
        EXPECT_LT(residentBytes(block, block + bytes), bytes + HUGE_PAGE_BYTES / 2);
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
