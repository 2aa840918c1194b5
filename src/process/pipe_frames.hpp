#pragma once
// Whole messages on the byte stream between a parent and one helper process it spawned: a 9-byte header
// (kind, then the payload length as 8 little-endian bytes) and the payload. A stream socket carries a 20 MB
// request in one message where a datagram socket could not, and the header lets either side tell a torn or
// foreign message from a real one.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tarvolt::process {

enum class FrameKind : char {
    Request = 'R',  // parent to helper: one piece of work
    Stop = 'S',     // parent to helper: leave the loop, the process ends
    Answer = 'A',   // helper to parent: the result of the work
    Failure = 'E',  // helper to parent: the work failed; the payload says why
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

struct Frame {
    FrameKind kind = FrameKind::Stop;
    std::string payload;
};

// The payload of a frame whose header announced `length` bytes, read through `read_exact(char* out,
// std::size_t size) -> bool`, which fills all of `out` or returns false. The payload grows a mebibyte at a
// time as its bytes arrive, so that a corrupt length costs no memory the peer does not deliver. Nothing when
// a read fails.
template <class ReadExact>
[[nodiscard]] std::optional<std::string> readPayload(std::uint64_t length, ReadExact&& read_exact) {
    std::string payload;
    const auto size = static_cast<std::size_t>(length);
    while (payload.size() < size) {
        const std::size_t done = payload.size();
        payload.resize(done + std::min<std::size_t>(size - done, std::size_t{1} << 20));
        if (!read_exact(payload.data() + done, payload.size() - done)) {
            return std::nullopt;
        }
    }
    return payload;
}

// Blocking exchange on a descriptor that does nothing else meanwhile. sendFrame is false when the peer is
// gone (never a SIGPIPE on a socket). readFrame gives nothing at the end of the stream, for a torn frame, a
// read error or a header that does not decode; its payload is read as readPayload reads it.
[[nodiscard]] bool sendFrame(int fd, FrameKind kind, std::string_view payload);
[[nodiscard]] std::optional<Frame> readFrame(int fd);

// One write of at most `size` bytes, as ::write returns it (errno set on failure): on a socket a send that
// fails with EPIPE where a peer has gone, instead of ending the process with SIGPIPE; on anything else a
// plain write.
[[nodiscard]] ssize_t write_some(int fd, const char* data, std::size_t size);

// The blocking read under readFrame, for a reader that puts a payload somewhere else than in a Frame:
// exactly `size` bytes, or false at the end of the stream or on a read error.
[[nodiscard]] bool read_fully(int fd, char* out, std::size_t size);

}  // namespace tarvolt::process
