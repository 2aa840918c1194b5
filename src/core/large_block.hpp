#pragma once
// Memory for the few large blocks of one request (the request text, the tree, the element records). Each
// 4 KiB page of a fresh block costs a page fault when first written; a block of at least one huge page is
// placed on huge-page boundaries and offered to the kernel's transparent huge pages, which fault it in 2 MiB
// at a time. Where the kernel declines, the block is ordinary memory; it never fails where `new` would not.

#include <cstddef>
#include <memory>
#include <new>
#include <string_view>

namespace tarvolt::core {

// The transparent huge page size on x86-64.
inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
// The smallest block given whole huge pages: from half a huge page on, one fault replaces 256 or more, and
// the unused rest of the last huge page (under 1 MiB per block) is cheaper than those faults.
inline constexpr std::size_t LARGE_BLOCK_BYTES = HUGE_PAGE_BYTES / 2;

// A block of `bytes` (any size, 0 included), freed with freeLarge; throws std::bad_alloc when no memory is left.
[[nodiscard]] void* allocateLarge(std::size_t bytes);
void freeLarge(void* block) noexcept;
// For a std::unique_ptr<T[], LargeFree> holding a block from allocateLarge.
struct LargeFree {
    void operator()(void* block) const noexcept { freeLarge(block); }
};

// A text in a block from allocateLarge, as a request read from a file or a pipe: nothing clears the block
// before the text is read into it, and it can be handed over to whoever lets it go once it is read.
struct LargeText {
    std::unique_ptr<char[], LargeFree> data;  // null while empty
    std::size_t size = 0;
    [[nodiscard]] std::string_view view() const { return {data.get(), size}; }
};

// A standard allocator that sends blocks of LARGE_BLOCK_BYTES or more through allocateLarge and the rest to `new`.
template <class T>
struct LargeAllocator {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned records need an aligned `new`");
    using value_type = T;

    LargeAllocator() noexcept = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}

    [[nodiscard]] T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= LARGE_BLOCK_BYTES) return static_cast<T*>(allocateLarge(bytes));
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= LARGE_BLOCK_BYTES) {
            freeLarge(p);
        } else {
            // The unsized form: not every compiler enables sized deallocation by default (clang needs a flag).
            ::operator delete(p);
        }
    }

    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace tarvolt::core
