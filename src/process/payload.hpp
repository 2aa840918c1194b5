#pragma once
// The bytes of a frame's payload: unsigned integers as 8 little-endian bytes, reals as the 8 bytes of their
// IEEE bits (so that NaN, infinities, -0.0 and every last digit cross intact, which decimal text or JSON
// would not promise), texts as a length and their bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvolt::process {

class PayloadWriter {
public:
    void u64(std::uint64_t x);
    void real(double x);
    void text(std::string_view s);
    void flag(bool b) { u64(b ? 1 : 0); }
    [[nodiscard]] const std::string& bytes() const { return bytes_; }
    [[nodiscard]] std::string take() { return std::move(bytes_); }

private:
    std::string bytes_;
};

// Every read throws core::ServerError "trame illisible …" past the end of the bytes or for a value out of
// its range, so that a torn or foreign payload is never taken for a result.
class PayloadReader {
public:
    explicit PayloadReader(std::string_view bytes) : bytes_(bytes) {}
    [[nodiscard]] std::uint64_t u64();
    [[nodiscard]] double real();
    [[nodiscard]] std::string text();
    [[nodiscard]] bool flag();
    // A count of items that each take at least `item_bytes` of what is left: a corrupt count fails here
    // instead of reserving memory for items that are not there.
    [[nodiscard]] std::size_t count(std::size_t item_bytes);
    [[nodiscard]] bool at_end() const { return pos_ == bytes_.size(); }
    // Throws unless every byte was read.
    void expect_end() const;

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

}  // namespace tarvolt::process
