/*
 * Serialises values into one byte string and reads them back from the front. Nothing in the bytes
 * says which type comes next, so the reads must mirror the writes call for call. Reals, text
 * lengths and flags all travel as the same 8-byte integer. The reader's position moves only after
 * a bounds check, so it never passes the end and the unsigned subtractions on it cannot wrap.
 */
#include "process/payload.hpp"

#include <bit>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace tarvolt::process {

void PayloadWriter::u64(std::uint64_t x) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>((x >> (8 * i)) & 0xFF));
}

void PayloadWriter::real(double x) { u64(std::bit_cast<std::uint64_t>(x)); }

void PayloadWriter::text(std::string_view s) {
    u64(s.size());
    bytes_.append(s);
}

std::uint64_t PayloadReader::u64() {
    if (bytes_.size() - pos_ < 8) {
        throw core::ServerError(fmt::format("trame illisible : fin inattendue à l'octet {}", pos_));
    }
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        // The unsigned cast keeps a byte of 0x80 or more from sign-extending over the higher ones.
        x |= std::uint64_t{static_cast<unsigned char>(bytes_[pos_ + i])} << (8 * i);
    }
    pos_ += 8;
    return x;
}

double PayloadReader::real() { return std::bit_cast<double>(u64()); }

std::string PayloadReader::text() {
    // count(1) has already checked the length against what is left, so substr returns exactly n
    // bytes.
    const std::size_t n = count(1);
    std::string s(bytes_.substr(pos_, n));
    pos_ += n;
    return s;
}

bool PayloadReader::flag() {
    const std::uint64_t x = u64();
    if (x > 1) throw core::ServerError(fmt::format("trame illisible : valeur logique {} à l'octet {}", x, pos_ - 8));
    return x == 1;
}

std::size_t PayloadReader::count(std::size_t item_bytes) {
    const std::uint64_t n = u64();
    const std::size_t left = bytes_.size() - pos_;
    // Dividing instead of multiplying cannot overflow: with 20 bytes left and 8-byte items, 2 pass
    // and 3 are refused.
    if (item_bytes == 0 || n > left / item_bytes) {
        throw core::ServerError(fmt::format("trame illisible : {} éléments annoncés à l'octet {}", n, pos_ - 8));
    }
    return static_cast<std::size_t>(n);
}

void PayloadReader::expect_end() const {
    if (!at_end()) {
        throw core::ServerError(fmt::format("trame illisible : {} octets de trop", bytes_.size() - pos_));
    }
}

}  // namespace tarvolt::process
