#include "server/run_server.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "server/admission.hpp"
#include "server/access_keys.hpp"
#include "server/connection.hpp"
#include "server/framing.hpp"
#include "server/tcp_server.hpp"
#include "server/tls.hpp"
#include "server/worker_pool.hpp"

namespace tarvolt::server {

namespace {

// One descriptor per open connection: the default soft limit (often 1024) would refuse connections long
// before memory runs short, so the server takes the hard limit it is allowed. Gives the limit in force.
std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;  // the usual default; the caps then stay on the safe side of it
    }
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            limit.rlim_cur = before;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 40 : static_cast<std::uint64_t>(limit.rlim_cur);
}

// A request buffer grows to the 20 MB limit. By default the C library serves the first such buffers
// from the system and returns them when freed, but every such return raises the size below which it keeps
// freed memory, up to 32 MB, in the arena of the thread that freed it. With a thread per connection that
// is one retained buffer per arena, gigabytes in all, after a few large requests. A fixed threshold keeps
// every buffer of a megabyte or more out of the arenas.
void return_large_buffers() { ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024); }

// The machine's memory in bytes; 0 when the system does not tell.
std::uint64_t physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
}

std::string mebibytes(std::uint64_t bytes) { return fmt::format("{} Mio", bytes >> 20); }

}  // namespace

void run_server(const ServerOptions& options) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::uint64_t descriptors = raise_descriptor_limit();
    return_large_buffers();
    // The interrupt is taken as a readable descriptor in the accepting loop: blocked in every thread
    // (threads inherit the mask), no handler runs and no blocking call anywhere sees EINTR because of it.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    const Fd stop(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
    if (!stop.valid()) {
        throw core::ServerError(fmt::format("signaux d'arrêt non disponibles : {}", errno_text(errno)));
    }

    const int n_workers = options.n_workers.value_or(
        std::thread::hardware_concurrency() > 0 ? static_cast<int>(std::thread::hardware_concurrency()) : 1);

    CorvaneServer server(options.host, options.port);
    const bool with_tls = options.tls_cert && !options.tls_cert->empty();
    if (with_tls) {
        const std::string& key = options.tls_key && !options.tls_key->empty() ? *options.tls_key : *options.tls_cert;
        server.tls = std::make_shared<const TlsContext>(*options.tls_cert, key);
    }
    const bool with_keys = options.keys_file && !options.keys_file->empty();
    if (with_keys) {
        server.access_keys = std::make_shared<const AccessKeys>(*options.keys_file);
    }
    server.max_calc = options.max_calc;
    server.max_wait = options.max_wait;
    server.pace = options.pace;
    const std::uint64_t memory = physical_memory();
    const HeldBudget budget{.per_address = options.max_held_per_address.value_or(DEFAULT_HELD_PER_ADDRESS),
                            .total = options.max_held.value_or(held_within(memory))};
    if (n_workers > 0) {
        server.pool =
            std::make_shared<WorkerPool>(options.executable, n_workers, options.max_calc, options.max_wait, budget);
        server.gate = server.pool->gate();
    } else {
        server.gate = std::make_shared<CalculationGate>(0, budget);
    }
    const int room = connections_within(descriptors, server.pool ? server.pool->size() : 0);
    server.caps = ConnectionCaps{.total = std::min(options.max_connections.value_or(DEFAULT_MAX_CONNECTIONS), room),
                                 .per_address = options.max_connections_per_address};

    const std::string calculation = server.pool ? fmt::format("{} processus de calcul, {:g} s max par calcul",
                                                              server.pool->size(), options.max_calc)
                                                : std::string("calcul dans les threads");
    log_line(fmt::format("Serveur Corvane {} en attente sur le port {} ({}, {}, {}) ...", VERSION, server.port(),
                         with_tls ? "TLS" : "sans chiffrement",
                         with_keys ? fmt::format("clés d'accès : {}", *options.keys_file) : "accès libre",
                         calculation));
    if (with_keys && !with_tls) {
        log_line("Attention : sans TLS, les clés d'accès circulent en clair sur le réseau (utilisez --tls-cert)");
    }
    log_line(fmt::format("connexions simultanées : {} au plus, {} par adresse (limite de descripteurs : {}){}",
                         server.caps.total, server.caps.per_address, descriptors,
                         options.max_connections && *options.max_connections > room
                             ? fmt::format(" ; --max-connections {} ramené à {}", *options.max_connections, room)
                             : ""));
    log_line(fmt::format("requêtes et réponses tenues : {} au plus par adresse, {} en tout{}",
                         mebibytes(budget.per_address), mebibytes(budget.total),
                         options.max_held || memory == 0 ? "" : fmt::format(" (mémoire de la machine : {})",
                                                                           mebibytes(memory))));

    struct Shutdown {
        CorvaneServer& server;
        ~Shutdown() {
            if (server.pool) {
                server.pool->close();
            }
            server.close();
        }
    } shutdown{server};
    server.serve(stop.get());
}

}  // namespace tarvolt::server
