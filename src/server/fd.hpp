#pragma once
// A file descriptor owned by exactly one object, and the blocking syscalls the server waits on, each
// retried on EINTR and each bounded by a deadline where a peer could otherwise hold it forever.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "process/spawn.hpp"

namespace tarvolt::server {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd() noexcept { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int release() noexcept;
    void reset() noexcept;

private:
    int fd_ = -1;
};

// The text of errno for a log line, the same as for the helper processes.
using process::errno_text;

// Raised by the helpers below: carries the errno (0 for a deadline that passed) and a log text.
class IoError : public std::exception {
public:
    IoError(int error, std::string text) : error_(error), text_(std::move(text)) {}
    [[nodiscard]] int error() const noexcept { return error_; }
    [[nodiscard]] bool timed_out() const noexcept { return error_ == 0; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    int error_;
    std::string text_;
};

void set_nonblocking(int fd);

// Bounds the bytes a TCP socket holds that it has not sent yet, so that the socket is writable again as soon as
// its peer takes some of them, not once megabytes of a send buffer have drained. Nothing for another socket.
void limit_unsent(int fd, int bytes) noexcept;

// The bytes the peer of a TCP socket has acknowledged since the connection began: what it has taken. None where
// the kernel does not tell.
[[nodiscard]] std::optional<std::uint64_t> bytes_acked(int fd) noexcept;

// The milliseconds left until the deadline, rounded up, for poll: 0 once it passed.
[[nodiscard]] int remaining_ms(Clock::time_point deadline);

// Waits until fd is readable (or writable), at most until the deadline. False when the deadline passed.
[[nodiscard]] bool wait_readable(int fd, Clock::time_point deadline);
[[nodiscard]] bool wait_writable(int fd, Clock::time_point deadline);

// On a non-blocking descriptor: writes some of the bytes (at least one of a non-empty text), waiting for room
// at most until `until`, and gives how many; or throws IoError (timed out when `until` passed).
[[nodiscard]] std::size_t send_some(int fd, std::string_view data, Clock::time_point until);

// On a non-blocking descriptor: writes all bytes before the deadline, or throws IoError (timed out when the
// deadline passed, with the text the connection logs for it).
void write_all(int fd, std::string_view data, Clock::time_point deadline);

// On a non-blocking descriptor: reads exactly out.size() bytes before the deadline. False on end of file
// before the first byte; IoError for end of file in the middle, an error, or the deadline.
[[nodiscard]] bool read_exact(int fd, std::span<char> out, Clock::time_point deadline);

// The moment `seconds` after `from`, safe for NaN, negative and huge values (NaN and negative mean `from`;
// beyond ten years, ten years).
[[nodiscard]] Clock::time_point time_after(Clock::time_point from, double seconds);

// A deadline `seconds` from now, as time_after gives it.
[[nodiscard]] Clock::time_point deadline_after(double seconds);

}  // namespace tarvolt::server
