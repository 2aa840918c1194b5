/*
 * Owns descriptors and moves bytes over non-blocking ones, with poll doing the waiting. Reads and
 * writes try the syscall first, wait only when it would block, then try again, so the deadline
 * counts only while nothing can move. It is a moment on the steady clock handed unchanged through
 * the loops, so many small steps share one limit. IoError code 0 is kept for a deadline that
 * passed.
 */
#include "server/fd.hpp"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "process/pipe_frames.hpp"

namespace tarvolt::server {

// The descriptor held so far is closed before the new one is taken. Without the self test, moving
// an object onto itself would close its own descriptor.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset() noexcept {
    if (fd_ >= 0) {
        // close() is never retried on EINTR on Linux: the descriptor is gone either way.
        ::close(fd_);
        // The kernel reuses freed numbers, so a second reset() that still saw the old one could
        // close another object's descriptor.
        fd_ = -1;
    }
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        throw IoError(errno, errno_text(errno));
    }
}

void limit_unsent(int fd, int bytes) noexcept {
    static_cast<void>(::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes));
}

std::optional<std::uint64_t> bytes_acked(int fd) noexcept {
    tcp_info info{};
    socklen_t length = sizeof info;
    // The kernel writes back in `length` how much of the structure it filled. If it stops before
    // this field, the 0 left by the initialiser would look like a real count.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        return std::nullopt;
    }
    return info.tcpi_bytes_acked;
}

int remaining_ms(Clock::time_point deadline) {
    // With 0.4 ms left, rounding down would give poll a timeout of 0 and wait_for would spin until
    // the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    // Ten years, the longest span time_after adds, is about 315 billion ms, more than an int
    // holds. When a capped wait of some 11.6 days runs out, wait_for sees the deadline still ahead
    // and polls again.
    return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

namespace {

bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{.fd = fd, .events = events, .revents = 0};
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0) {
            return true;  // readable, writable, or an error/hang-up that the next call reports
        }
        if (ready == 0) {
            if (Clock::now() >= deadline) {
                return false;
            }
            continue;
        }
        if (errno != EINTR) {
            throw IoError(errno, errno_text(errno));
        }
    }
}

}  // namespace

bool wait_readable(int fd, Clock::time_point deadline) { return wait_for(fd, POLLIN, deadline); }
bool wait_writable(int fd, Clock::time_point deadline) { return wait_for(fd, POLLOUT, deadline); }

std::size_t send_some(int fd, std::string_view data, Clock::time_point until) {
    if (data.empty()) {
        return 0;
    }
    for (;;) {
        const ssize_t n = process::write_some(fd, data.data(), data.size());
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_writable(fd, until)) {
                throw IoError(0, "timed out");
            }
            continue;
        }
        // A send that takes no byte of a non-empty buffer sets no errno: the peer is gone.
        const int error = n < 0 ? errno : EPIPE;
        throw IoError(error, errno_text(error));
    }
}

void write_all(int fd, std::string_view data, Clock::time_point deadline) {
    for (std::size_t done = 0; done < data.size();) {
        done += send_some(fd, data.substr(done), deadline);
    }
}

// If 9 wanted bytes arrive as 4 then 5, the second read starts at offset 4. An empty `out` gives
// true without reading.
bool read_exact(int fd, std::span<char> out, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            if (done == 0) {
                return false;
            }
            throw IoError(EPIPE, "fin de flux au milieu d'un message");
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_readable(fd, deadline)) {
                throw IoError(0, "délai de lecture dépassé");
            }
            continue;
        }
        throw IoError(errno, errno_text(errno));
    }
    return true;
}

Clock::time_point time_after(Clock::time_point from, double seconds) {
    // Comparisons with NaN are false, so the negated test catches it; `seconds <= 0.0` would let
    // it reach the cast.
    if (!(seconds > 0.0)) {
        return from;
    }
    // Beyond ten years a limit means "no limit"; the cap keeps the duration inside the clock's range.
    constexpr double cap = 10.0 * 365.0 * 86400.0;
    const double bounded = seconds > cap ? cap : seconds;
    return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
}

Clock::time_point deadline_after(double seconds) { return time_after(Clock::now(), seconds); }

}  // namespace tarvolt::server
