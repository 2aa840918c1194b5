/*
 * Moves whole frames over a blocking descriptor by looping on partial reads and writes. Sending
 * encodes the 9-byte header and writes it before the payload; reading takes exactly 9 bytes,
 * validates them, and only then uses their length to read the payload. After a failure part of a
 * frame may already have been moved, so the stream is no longer at a frame boundary.
 */
#include "process/pipe_frames.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace tarvolt::process {

namespace {

// Resumes after a short write from the first unsent byte, and retries a call that a signal
// interrupted.
bool write_fully(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write_some(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

ssize_t write_some(int fd, const char* data, std::size_t size) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    // send works on sockets only. ENOTSOCK means nothing was sent, so the same bytes can go
    // through write, which has no counterpart to MSG_NOSIGNAL.
    if (sent < 0 && errno == ENOTSOCK) {
        return ::write(fd, data, size);
    }
    return sent;
}

bool read_fully(int fd, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::array<char, FRAME_HEADER_BYTES> encode_header(FrameKind kind, std::uint64_t length) {
    std::array<char, FRAME_HEADER_BYTES> header{};
    header[0] = static_cast<char>(kind);
    for (std::size_t i = 0; i < 8; ++i) {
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
    // Least significant byte first, as encode_header lays it out: a length of 300 arrives as 0x2C,
    // 0x01 and six zeros, giving 44 + 256.
    for (std::size_t i = 0; i < 8; ++i) {
        length |= std::uint64_t{static_cast<unsigned char>(bytes[1 + i])} << (8 * i);
    }
    if (length > MAX_FRAME_BYTES) {
        return std::nullopt;
    }
    return FrameHeader{kind, length};
}

bool sendFrame(int fd, FrameKind kind, std::string_view payload) {
    const auto header = encode_header(kind, payload.size());
    // Header and payload go out in separate writes, so two threads sending on one descriptor could
    // interleave their frames. An empty payload writes nothing after the header.
    return write_fully(fd, std::string_view(header.data(), header.size())) && write_fully(fd, payload);
}

std::optional<Frame> readFrame(int fd) {
    char header_bytes[FRAME_HEADER_BYTES];
    if (!read_fully(fd, header_bytes, sizeof header_bytes)) {
        return std::nullopt;
    }
    const std::optional<FrameHeader> header = decode_header(std::string_view(header_bytes, sizeof header_bytes));
    if (!header) {
        return std::nullopt;
    }
    std::optional<std::string> payload =
        readPayload(header->length, [fd](char* out, std::size_t size) { return read_fully(fd, out, size); });
    if (!payload) {
        return std::nullopt;
    }
    return Frame{header->kind, std::move(*payload)};
}

}  // namespace tarvolt::process
