#pragma once
// The threaded TCP server: the accepting loop only accepts, wraps in TLS and starts one detached thread
// per connection; it never reads from a client, so no client can hold up another. Beyond a cap on the
// connections open at once it closes a new connection at once, so that a crowd of clients cannot take
// every thread and descriptor of the process.

#include <memory>
#include <string>

#include "server/connection.hpp"
#include "server/fd.hpp"

namespace tarvolt::server {

class TlsContext;

// Far more connections than the workers can serve at once (a request waits at most --max-wait-seconds for one);
// each may hold a request of up to 20 MB, its text and its answer, so the cap also bounds the memory that a
// crowd of large requests can take.
inline constexpr int DEFAULT_MAX_CONNECTIONS = 256;

class CorvaneServer {
public:
    // Binds the IPv4 address (the empty host: all interfaces) with address reuse and listens at once.
    // Port 0 takes a free port. Throws ServerError.
    CorvaneServer(const std::string& host, int port);

    [[nodiscard]] int port() const { return port_; }

    std::shared_ptr<const TlsContext> tls;
    std::shared_ptr<const AccessKeys> access_keys;
    std::shared_ptr<WorkerPool> pool;
    double max_calc = 40.0;  // s, for calculations in the connection threads
    PaceRule pace;           // for every request and answer
    int max_connections = DEFAULT_MAX_CONNECTIONS;  // open at once, each with its thread

    // Accepts connections until `stop_fd` becomes readable.
    void serve(int stop_fd);
    void close() noexcept { listener_.reset(); }

private:
    Fd listener_;
    int port_ = 0;
};

}  // namespace tarvolt::server
