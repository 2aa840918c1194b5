#pragma once
// The server side of TLS: one context built at start-up (TLS 1.2 at least, PEM chain and key, no client
// certificate asked) and one session per accepted socket, whose handshake runs at its first read, in the
// connection's own thread, under that read's limit.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarvolt::server {

class TlsSession;

class TlsContext {
public:
    // Throws ServerError with the TLS library's reason for a file that cannot be read, is not PEM, holds
    // an encrypted key (no pass phrase is ever asked for on the terminal) or a key that does not match.
    TlsContext(const std::string& cert, const std::string& key);
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    ~TlsContext();

    // Wraps a connected socket as the server side; nothing is exchanged yet. The socket stays owned by
    // the caller, must outlive the session and must be non-blocking, so that every wait of the session
    // is bounded by its caller's limit.
    [[nodiscard]] std::unique_ptr<TlsSession> wrap(int socket) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class TlsSession {
public:
    struct Impl;
    explicit TlsSession(std::unique_ptr<Impl> impl);
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;
    ~TlsSession();

    // Up to `size` bytes before the deadline; 0 when the peer closed the session. Throws IoError
    // (handshake or record failure, deadline passed, reset).
    [[nodiscard]] std::size_t read(char* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline);
    // One record's worth of the data at most (the handshake first, when it is not done yet), waiting for the
    // socket at most until `until`; gives how many bytes went, at least one of a non-empty text. Throws
    // IoError (timed out when `until` passed). A call that failed for the time is repeated, by the next
    // call, with the same bytes, as the library requires.
    [[nodiscard]] std::size_t write_some(std::string_view data, std::chrono::steady_clock::time_point until);
    // Sends the close notification once; failures are of no interest at that point.
    void close_notify() noexcept;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvolt::server
