#pragma once
// Whole messages on the byte stream between the pool and one worker: a 9-byte header (kind, then the
// payload length as 8 little-endian bytes) and the payload. A stream socket carries a 20 MB request in
// one message where a datagram socket could not, and the header lets either side tell a torn or foreign
// message from a real one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvolt::server {

enum class FrameKind : char {
    Request = 'R',  // pool to worker: one request text
    Stop = 'S',     // pool to worker: leave the loop, the process ends
    Answer = 'A',   // worker to pool: the answer text
    Failure = 'E',  // worker to pool: the calculation failed; the payload is the client's message
};

inline constexpr std::size_t FRAME_HEADER_BYTES = 9;
// Larger than any answer a request of at most 20 MB produces; a length beyond it is a corrupt header.
inline constexpr std::uint64_t MAX_FRAME_BYTES = std::uint64_t{1} << 32;

struct FrameHeader {
    FrameKind kind = FrameKind::Stop;
    std::uint64_t length = 0;
};

[[nodiscard]] std::array<char, FRAME_HEADER_BYTES> encode_header(FrameKind kind, std::uint64_t length);

// Nothing for an unknown kind or a length past MAX_FRAME_BYTES.
[[nodiscard]] std::optional<FrameHeader> decode_header(std::string_view bytes);

}  // namespace tarvolt::server
