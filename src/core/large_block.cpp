#include "core/large_block.hpp"

#include <sys/mman.h>

#include <cstdlib>

namespace tarvolt::core {

void* allocateLarge(std::size_t bytes) {
    if (bytes >= LARGE_BLOCK_BYTES && bytes <= static_cast<std::size_t>(-1) - HUGE_PAGE_BYTES) {
        // Whole huge pages, so that the last one is not left to small pages (aligned_alloc also wants a
        // multiple of the alignment).
        const std::size_t rounded = (bytes + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
        if (void* block = std::aligned_alloc(HUGE_PAGE_BYTES, rounded)) {
            // A huge page is resident whole once touched: the last one is asked for only where the block fills
            // at least half of it, and a shorter tail is faulted in small pages, as far as it is used. The
            // memory a block holds beyond its bytes then stays under half a huge page.
            const std::size_t advised = (bytes + HUGE_PAGE_BYTES / 2) & ~(HUGE_PAGE_BYTES - 1);
            // At least one page: a block here fills half a huge page. Advice only: a kernel without
            // transparent huge pages refuses it and the pages stay small.
            (void)madvise(block, advised, MADV_HUGEPAGE);
            return block;
        }
    }
    // Both paths are released by free(), so the release need not know which one was taken.
    if (void* block = std::malloc(bytes != 0 ? bytes : 1)) return block;
    throw std::bad_alloc();
}

void freeLarge(void* block) noexcept { std::free(block); }

}  // namespace tarvolt::core
