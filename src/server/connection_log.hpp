#pragma once
// The lines the server writes about single connections. Every kind of them can come in floods that cost the
// peer nothing (a storm of connections that reset at once, a crowd refused at a cap, clients that never read
// their answer): each kind is written once a second at most and none is lost from the count. The first line of
// a quiet second goes out at once; those that follow within the second are counted, and once it is over the last
// of them goes out with the count, "(N fois en T s)", written by a thread of the log's own, so that a kind that
// falls quiet still has its count told.
//
// The line of an accepted request ("requête de …") is not among them: it comes with a calculation, so it is
// bounded by what the pool computes, and each one is the record of a client served.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/fd.hpp"

namespace tarvolt::server {

enum class LogKind : std::size_t {
    ConnectionTest,  // a blank request or a ping
    Reset,           // the peer went away while it was sending: reset, broken pipe
    Cut,             // the server cut the transfer: silence, rate floor
    ReceiveFailure,  // any other failure of the receipt, a TLS handshake's among them
    TooLarge,        // a request past the size limit
    KeyRefused,      // an access key refused
    CalcRefused,     // a pool failure answered as an error: busy, overrun, worker gone
    Refused,         // a connection refused at a cap
    Evicted,         // a connection closed to make room for another
    Unsent,          // an answer the client did not take (error output)
    KeyFile,         // the key file could not be read during a check (error output)
    Unexpected,      // any other failure of a connection (error output)
    AcceptFailure,   // no connection could be accepted: out of descriptors or memory (error output)
    TlsWrap,         // no TLS session could be made for an accepted socket (error output)
};
inline constexpr std::size_t LOG_KINDS = static_cast<std::size_t>(LogKind::TlsWrap) + 1;

class ConnectionLog {
public:
    ConnectionLog();
    ConnectionLog(const ConnectionLog&) = delete;
    ConnectionLog& operator=(const ConnectionLog&) = delete;
    // Writes what is still counted, then ends the log's thread.
    ~ConnectionLog();

    // Safe from any thread. The line is written by this call (a first line) or later by the log's thread.
    void note(LogKind kind, std::string line);
    // Writes at once whatever is counted and not written yet: the server is stopping.
    void flush();

private:
    struct Held {
        std::optional<Clock::time_point> last_written;
        std::string line;  // the last line counted
        long count = 0;
    };
    struct Due {
        LogKind kind;
        std::string line;
    };

    void flusher_loop();
    // The lines due by `now` (all of them with `everything`), taken out of the counts; run under lock_.
    [[nodiscard]] std::vector<Due> take_due(Clock::time_point now, bool everything);

    std::mutex lock_;  // guards kinds_ and stop_
    std::condition_variable wake_;
    std::array<Held, LOG_KINDS> kinds_;
    bool stop_ = false;
    std::thread flusher_;
};

// The line written at once, whole, on the stream of its kind (standard output or the error output).
void write_now(LogKind kind, std::string_view line);
// One line on standard output, written whole.
void log_line(std::string_view line);
// One line on the error output, written whole.
void error_line(std::string_view line);

}  // namespace tarvolt::server
