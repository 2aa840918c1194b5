#include "server/tcp_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "server/tls.hpp"

namespace tarvolt::server {

namespace {

in_addr resolve(const std::string& host) {
    in_addr address{};
    if (host.empty()) {
        address.s_addr = htonl(INADDR_ANY);
        return address;
    }
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1) {
        return address;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (error != 0 || found == nullptr) {
        throw core::ServerError(fmt::format("adresse d'écoute inconnue « {} » : {}", host, ::gai_strerror(error)));
    }
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return address;
}

// A refusal's own pace: it is short, and a client that does not take it at once is not worth waiting for.
constexpr PaceRule REFUSAL_PACE{.silence_seconds = 2.0, .grace_seconds = 2.0, .floor_bytes_per_second = 32.0 * 1024};

constexpr ConnectionCaps REFUSAL_CAPS{.total = REFUSALS_HELD, .per_address = REFUSALS_HELD_PER_ADDRESS};

// What the refusal needs beside the connection.
struct Refused {
    ConnectionTable::Refusal refusal;
    std::uint32_t address = 0;
    int fd = -1;
};

// The accepting loop's answer to a connection it will not serve at once: the short refusal, written in a thread
// of its own where the connection holds one of the few places for that (under TLS the handshake comes first, and
// the drain after it lets the client read the refusal before the close), otherwise without waiting, then the
// close. A refusal that may come too soon waits in that thread for a place first, and the connection is served
// when one comes.
void refuse(const std::shared_ptr<Connection>& connection, Refused refused,
            std::optional<ConnectionCounts::Place> held, const std::shared_ptr<ConnectionTable>& table,
            const std::shared_ptr<const ServerContext>& context, const PaceRule& pace) {
    const auto tell = [connection, context](const ConnectionTable::Refusal& refusal, bool wait) {
        context->note(LogKind::Refused, fmt::format("connexion refusée de {} : {}", connection->who(), refusal.reason));
        const std::string answer = saturated_answer(refusal.reason);
        if (wait) {
            try {
                connection->send_all(answer);
            } catch (const IoError&) {
                // The client did not take its refusal within the refusal's pace; nothing more is owed.
            }
            connection->finish();
        } else {
            static_cast<void>(connection->try_send(answer));
            connection->finish(Clock::duration::zero());
        }
    };
    if (held) {
        try {
            std::thread([connection, refused, held = std::move(held), table, context, pace, tell]() mutable noexcept {
                if (refused.refusal.soon) {
                    std::variant<ConnectionTable::Place, ConnectionTable::Refusal> verdict =
                        table->admit_by(refused.address, refused.fd, Clock::now() + PLACE_WAIT);
                    if (auto* admitted = std::get_if<ConnectionTable::Place>(&verdict)) {
                        connection->take_place(std::move(*admitted), pace);
                        held.reset();  // no longer a refusal
                        serve_connection(std::move(*connection), context);
                        return;
                    }
                    refused.refusal = std::get<ConnectionTable::Refusal>(std::move(verdict));
                }
                tell(refused.refusal, true);
            }).detach();
            return;
        } catch (const std::system_error&) {
            // No thread for it either (the place went back with the thread's state): it is written here.
        }
    }
    tell(refused.refusal, false);
}

}  // namespace

CorvaneServer::CorvaneServer(const std::string& host, int port) {
    if (port < 0 || port > 65535) {
        throw core::ServerError(fmt::format("port d'écoute invalide : {}", port));
    }
    const in_addr address = resolve(host);
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_.valid()) {
        throw core::ServerError(fmt::format("socket d'écoute impossible : {}", errno_text(errno)));
    }
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    local.sin_addr = address;
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        throw core::ServerError(
            fmt::format("écoute impossible sur {}:{} : {}", host.empty() ? "*" : host, port, errno_text(errno)));
    }
    if (::listen(listener_.get(), SOMAXCONN) != 0) {
        throw core::ServerError(fmt::format("écoute impossible sur le port {} : {}", port, errno_text(errno)));
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
}

void CorvaneServer::serve(int stop_fd) {
    const auto log = std::make_shared<ConnectionLog>();
    const auto context = std::make_shared<const ServerContext>(
        ServerContext{.access_keys = access_keys,
                      .pool = pool,
                      .gate = gate,
                      .max_calc = max_calc,
                      .max_wait = max_wait,
                      .log = log});
    const auto table = std::make_shared<ConnectionTable>(caps, pace.floor_bytes_per_second);
    const auto refusals_held = std::make_shared<ConnectionCounts>();
    // While the process is full, the kernel hands over a new connection only once its first bytes are there (or a
    // second has passed): a newcomer then shows at once whether it has something to send, and a crowd of silent
    // connections waits in the kernel instead of in the places of those let in beyond the cap.
    bool deferring = false;
    const auto defer_silent = [&](bool full) {
        if (full != deferring) {
            const int seconds = full ? 1 : 0;
            static_cast<void>(::setsockopt(listener_.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds));
            deferring = full;
        }
    };
    for (;;) {
        pollfd watched[2] = {{.fd = listener_.get(), .events = POLLIN, .revents = 0},
                             {.fd = stop_fd, .events = POLLIN, .revents = 0}};
        const int ready = ::poll(watched, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw core::ServerError(fmt::format("attente des connexions impossible : {}", errno_text(errno)));
        }
        if (watched[1].revents != 0) {
            log->flush();
            return;
        }
        if ((watched[0].revents & POLLIN) == 0) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        Fd socket(
            ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!socket.valid()) {
            const int error = errno;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // Out of descriptors or memory: the waiting connection stays queued while others finish. The
                // pause keeps this from spinning; it watches the stop signal, so a stop is not held up.
                log->note(LogKind::AcceptFailure, fmt::format("connexion non acceptée : {}", errno_text(error)));
                pollfd stop{.fd = stop_fd, .events = POLLIN, .revents = 0};
                static_cast<void>(::poll(&stop, 1, 50));
            }
            continue;  // EINTR, ECONNABORTED and the network errors Linux passes on: the next one, then
        }
        char text[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        std::string who = fmt::format("{}:{}", text, ntohs(peer.sin_port));
        const std::uint32_t address = peer.sin_addr.s_addr;
        try {
            std::unique_ptr<TlsSession> session = tls ? tls->wrap(socket.get()) : nullptr;
            // The verdict comes first: a refused connection is held to the refusal's pace, not to the pace a
            // request is given.
            const int fd = socket.get();
            std::variant<ConnectionTable::Place, ConnectionTable::Refusal> admitted = table->admit(address, fd);
            ConnectionTable::Refusal refusal;
            std::shared_ptr<Connection> connection;
            if (auto* place = std::get_if<ConnectionTable::Place>(&admitted)) {
                connection = std::make_shared<Connection>(std::move(socket), who, std::move(session), pace,
                                                          std::move(*place));
                try {
                    std::thread([connection, context]() noexcept {
                        serve_connection(std::move(*connection), context);
                    }).detach();
                    defer_silent(table->full());
                    continue;
                } catch (const std::system_error&) {
                    // No thread is had for its refusal either, and the connection has the pace of a request:
                    // the refusal is written without waiting.
                    refusal.reason = "plus de thread disponible";
                }
            } else {
                refusal = std::get<ConnectionTable::Refusal>(std::move(admitted));
                connection = std::make_shared<Connection>(std::move(socket), who, std::move(session), REFUSAL_PACE);
            }
            refuse(connection, Refused{.refusal = std::move(refusal), .address = address, .fd = fd},
                   connection->has_place() ? std::nullopt : refusals_held->take(address, REFUSAL_CAPS), table, context,
                   pace);
            defer_silent(table->full());
        } catch (const IoError& failure) {
            log->note(LogKind::TlsWrap, fmt::format("{} : {}",
                                                    tls ? "connexion TLS impossible" : "connexion impossible",
                                                    failure.what()));
        }
    }
}

}  // namespace tarvolt::server
