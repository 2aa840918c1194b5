#pragma once
// One client connection: one request in, one answer out, then the server closes. The handler reads under
// a pace rule and a size cap, checks the access key, answers pings, and only then hands the complete
// request text to the pool (or computes it in this thread when there is no pool).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/admission.hpp"
#include "server/calculation_gate.hpp"
#include "server/connection_log.hpp"
#include "server/fd.hpp"

namespace tarvolt::server {

class AccessKeys;
class TlsSession;
class WorkerPool;

// The pace a peer must keep while it sends its request or reads its answer. No wait on it lasts longer than
// `silence_seconds`; past the first `grace_seconds`, the bytes moved since the start must keep an average
// rate of at least `floor_bytes_per_second`. A steady client on a slow uplink is then served whatever the
// size of its request or answer, while one that trickles a byte now and then, each within the silence bound,
// is let go once the grace is over.
struct PaceRule {
    double silence_seconds = 30.0;
    double grace_seconds = 60.0;
    double floor_bytes_per_second = 32.0 * 1024.0;  // 0: no floor

    // The moment by which no more than `bytes` may have moved, for a transfer that began at `start`.
    [[nodiscard]] Clock::time_point deadline(Clock::time_point start, std::size_t bytes) const;
};

// A transfer cut for its pace: it fell below the rate floor. Its text says how far it got, in how long, and
// what the floor is; it is meant for the log line and for the client's answer alike.
class TooSlow : public IoError {
public:
    explicit TooSlow(std::string text) : IoError(0, std::move(text)) {}
};

// A connection closed while it received its request, at the process's cap: to make room for another, or, let in
// beyond the cap, because it did not show that it works. Its text says how far the request had got, for the log;
// its reason is the one of the refusal that tells the client.
class Evicted : public IoError {
public:
    Evicted(std::string progress, std::string reason, bool newcomer)
        : IoError(ECONNABORTED, std::move(progress)), reason_(std::move(reason)), newcomer_(newcomer) {}
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
    // True for a connection let in beyond the cap, then refused.
    [[nodiscard]] bool newcomer() const noexcept { return newcomer_; }

private:
    std::string reason_;
    bool newcomer_;
};

// What every connection thread shares; each object locks itself.
struct ServerContext {
    std::shared_ptr<const AccessKeys> access_keys;  // none: free access
    std::shared_ptr<WorkerPool> pool;               // none: calculation in the connection thread
    // Who computes next: the pool's gate, or one of its own for the connection threads; none: no bound.
    std::shared_ptr<CalculationGate> gate;
    double max_calc = 40.0;  // s, the deadline a calculation in the connection thread gives its solvers
    double max_wait = 15.0;  // s, the longest wait of a calculation in the connection thread for its turn
    std::shared_ptr<ConnectionLog> log;  // none: every line is written as it comes

    void note(LogKind kind, std::string line) const;
};

class Connection {
public:
    // The socket is made non-blocking: every wait on it goes through poll under a limit. `tls` is none for
    // plain TCP. The request's pace is counted from here, the TLS handshake included; each answer's pace
    // from the start of its sending. `place` is the connection's place in the server's table, none for a
    // connection that is only refused. Throws IoError.
    Connection(Fd socket, std::string who, std::unique_ptr<TlsSession> tls, PaceRule pace = {},
               std::optional<ConnectionTable::Place> place = std::nullopt);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) = delete;
    ~Connection();

    [[nodiscard]] const std::string& who() const { return who_; }
    [[nodiscard]] bool has_place() const { return place_.has_value(); }
    // The client's IPv4 address (network order) as the server's table knows it; 0 for a connection outside it.
    [[nodiscard]] std::uint32_t address() const;
    // A connection first refused that is admitted after all: its place, and the pace of a request from now.
    void take_place(ConnectionTable::Place place, PaceRule pace);
    // Up to `size` bytes; 0 when the peer closed its sending side. Throws IoError ("timed out" after the
    // silence bound), TooSlow (the request's bytes so far fell below the rate floor) or Evicted.
    [[nodiscard]] std::size_t receive(char* buffer, std::size_t size);
    // The request has arrived whole: from now on the connection is never evicted. Throws Evicted when it was
    // already.
    void start_work();
    // All of the data under the pace rule, or IoError ("timed out" after the silence bound) or TooSlow.
    void send_all(std::string_view data);
    // What the socket takes of the data at once, without waiting: true when all of it went. For a word to a
    // client whose connection is cut or refused, where waiting on it is what must not happen.
    [[nodiscard]] bool try_send(std::string_view data) noexcept;
    // Ends the connection: TLS close notification, end of our sending side, then a drain (at most `drain`
    // and 20 MiB) of what the peer still sends, so that closing with unread bytes does not reset the
    // connection and destroy the answer before the client has read it. With no time to drain, only what
    // has already arrived is read. The place is given back as soon as the client's close is seen.
    void finish(Clock::duration drain = std::chrono::seconds(2)) noexcept;

private:
    [[nodiscard]] Evicted evicted() const;
    // Some bytes, through the session or straight from the socket, waiting at most until `until`.
    [[nodiscard]] std::size_t read_some(char* buffer, std::size_t size, Clock::time_point until);
    // Some of the data, through the session or straight to the socket, waiting at most until `until`.
    [[nodiscard]] std::size_t write_some(std::string_view data, Clock::time_point until);

    Fd socket_;
    std::string who_;
    std::unique_ptr<TlsSession> tls_;
    PaceRule pace_;
    Clock::time_point start_;
    std::size_t received_ = 0;
    // After the socket: it is given back before the socket closes, while the table may still look at it.
    std::optional<ConnectionTable::Place> place_;
};

// Runs the whole exchange of one connection. Failures of the connection itself are logged and end it;
// anything else escapes to the caller (the connection thread's top), which reports it.
void handle(Connection& connection, const ServerContext& context);

// The connection thread's body: handle() with the final catch, then finish().
void serve_connection(Connection connection, const std::shared_ptr<const ServerContext>& context) noexcept;

}  // namespace tarvolt::server
