#pragma once
// One client connection: one request in, one answer out, then the server closes. The handler reads with
// a deadline and a size cap, checks the access key, answers pings, and only then hands the complete
// request text to the pool (or computes it in this thread when there is no pool).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "server/fd.hpp"

namespace tarvolt::server {

class AccessKeys;
class TlsSession;
class WorkerPool;

inline constexpr int CONNECTION_TIMEOUT_SECONDS = 30;

// The time a whole request may take to arrive, counted from the start of its connection (the TLS handshake
// included) and growing with the bytes received, so that a large request sent at any sound rate gets in
// while a client that trickles a byte now and then, each within the receive timeout, cannot hold its thread
// for ever. At the size limit the allowance is 80 s.
struct RequestLimit {
    double base_seconds = 60.0;
    double seconds_per_mib = 1.0;
};

// What every connection thread shares; each object locks itself.
struct ServerContext {
    std::shared_ptr<const AccessKeys> access_keys;  // none: free access
    std::shared_ptr<WorkerPool> pool;               // none: calculation in the connection thread
    double max_calc = 40.0;  // s, the deadline a calculation in the connection thread gives its solvers
    RequestLimit request_limit;
};

class Connection {
public:
    // The socket is made non-blocking: every wait on it goes through poll under a limit. `tls` is none for
    // plain TCP. `send_limit` bounds the sending of the whole answer, not each send call: a client that
    // reads a few bytes now and then must not keep its connection thread for ever. Throws IoError.
    Connection(Fd socket, std::string who, std::unique_ptr<TlsSession> tls,
               Clock::duration send_limit = std::chrono::seconds(CONNECTION_TIMEOUT_SECONDS));
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    [[nodiscard]] const std::string& who() const { return who_; }
    // Up to `size` bytes; 0 when the peer closed its sending side. Waits at most the receive timeout and
    // never past `deadline`. Throws IoError (timed out when either limit passed).
    [[nodiscard]] std::size_t receive(char* buffer, std::size_t size,
                                      Clock::time_point deadline = Clock::time_point::max());
    // All of the data within the send limit, or IoError (timed out when the limit passed).
    void send_all(std::string_view data);
    // Ends the connection: TLS close notification, end of our sending side, then a drain (at most 2 s
    // and 20 MiB) of what the peer still sends, so that closing with unread bytes does not reset the
    // connection and destroy the answer before the client has read it.
    void finish() noexcept;

private:
    Fd socket_;
    std::string who_;
    std::unique_ptr<TlsSession> tls_;
    Clock::duration send_limit_;
};

// One line on standard output, written whole.
void log_line(std::string_view line);

// Runs the whole exchange of one connection. Failures of the connection itself are logged and end it;
// anything else escapes to the caller (the connection thread's top), which reports it.
void handle(Connection& connection, const ServerContext& context);

// The connection thread's body: handle() with the final catch, then finish().
void serve_connection(Connection connection, const std::shared_ptr<const ServerContext>& context) noexcept;

}  // namespace tarvolt::server
