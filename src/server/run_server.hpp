#pragma once
// server/: sockets, TLS, access keys, request framing and the worker pool. Uses core, protocol and process;
// third party OpenSSL, which only this folder includes.
//
// Start-up and shut-down of the server: bind and listen, TLS context, access keys, worker processes,
// banner, serving until SIGINT or SIGTERM, then the pool and the listening socket are closed.

#include <cstdint>
#include <optional>
#include <string>

#include "server/tcp_server.hpp"

namespace tarvolt::server {

struct ServerOptions {
    std::string host;                   // empty: all interfaces
    int port = 8500;
    std::optional<std::string> tls_cert;
    std::optional<std::string> tls_key;  // the certificate file holds the key too when none is given
    std::optional<std::string> keys_file;
    std::optional<int> n_workers;        // none: one per processor core; 0 or less: no pool
    double max_calc = 40.0;              // s
    double max_wait = 15.0;              // s
    // Open at once in the whole process; none: DEFAULT_MAX_CONNECTIONS. Either is brought down to the room
    // the descriptor limit leaves.
    std::optional<int> max_connections;
    int max_connections_per_address = DEFAULT_MAX_CONNECTIONS_PER_ADDRESS;
    PaceRule pace;                       // for every request and answer
    // The bytes the connections may hold, per address and in all, before a calculation waits; none: the defaults,
    // the one in all brought down to what the machine's memory allows.
    std::optional<std::uint64_t> max_held_per_address;
    std::optional<std::uint64_t> max_held;
    std::string executable = "/proc/self/exe";  // what the pool spawns as a worker
};

// Throws ServerError (or ValueError) when a start-up step fails; the listening socket is then closed.
void run_server(const ServerOptions& options);

}  // namespace tarvolt::server
