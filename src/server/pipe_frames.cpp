/*
 * Converts a frame's kind and payload length to and from a fixed header: the kind in byte 0, the
 * length in bytes 1 to 8, lowest byte first whatever the machine's own byte order.
 */
#include "server/pipe_frames.hpp"

namespace tarvolt::server {

std::array<char, FRAME_HEADER_BYTES> encode_header(FrameKind kind, std::uint64_t length) {
    std::array<char, FRAME_HEADER_BYTES> header{};
    header[0] = static_cast<char>(kind);
    for (std::size_t i = 0; i < 8; ++i) {
        // A length of 300 (0x012C) puts 0x2C in header[1] and 0x01 in header[2].
        header[1 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    return header;
}

std::optional<FrameHeader> decode_header(std::string_view bytes) {
    if (bytes.size() != FRAME_HEADER_BYTES) {
        return std::nullopt;
    }
    const auto kind = static_cast<FrameKind>(bytes[0]);
    switch (kind) {
        case FrameKind::Request:
        case FrameKind::Stop:
        case FrameKind::Answer:
        case FrameKind::Failure: break;
        default: return std::nullopt;
    }
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        length |= std::uint64_t{static_cast<unsigned char>(bytes[1 + i])} << (8 * i);
    }
    // A length equal to the limit still passes.
    if (length > MAX_FRAME_BYTES) {
        return std::nullopt;
    }
    return FrameHeader{kind, length};
}

}  // namespace tarvolt::server
