#pragma once
// The threaded TCP server: the accepting loop only accepts, wraps in TLS and starts one detached thread
// per connection; it never reads from a client, so no client can hold up another. A connection beyond a
// cap (of its address first, then of the process) gets a short refusal that says why and that it may
// retry, written without the accepting loop waiting on it, and is closed.

#include <memory>
#include <string>

#include "server/admission.hpp"
#include "server/connection.hpp"
#include "server/fd.hpp"

namespace tarvolt::server {

class TlsContext;

class CorvaneServer {
public:
    // Binds the IPv4 address (the empty host: all interfaces) with address reuse and listens at once.
    // Port 0 takes a free port. Throws ServerError.
    CorvaneServer(const std::string& host, int port);

    [[nodiscard]] int port() const { return port_; }

    std::shared_ptr<const TlsContext> tls;
    std::shared_ptr<const AccessKeys> access_keys;
    std::shared_ptr<WorkerPool> pool;
    std::shared_ptr<CalculationGate> gate;  // the pool's, or one for the connection threads; none: no bound
    double max_calc = 40.0;  // s, for calculations in the connection threads
    double max_wait = 15.0;  // s, for their turn
    PaceRule pace;           // for every request and answer
    ConnectionCaps caps;     // connections open at once, each with its thread and its descriptor

    // Accepts connections until `stop_fd` becomes readable.
    void serve(int stop_fd);
    void close() noexcept { listener_.reset(); }

private:
    Fd listener_;
    int port_ = 0;
};

}  // namespace tarvolt::server
