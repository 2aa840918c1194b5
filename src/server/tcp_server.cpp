#include "server/tcp_server.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>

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

// One open connection counted for the life of its thread. Only the accepting thread takes slots, so its
// test against the cap cannot race with another taking one; threads give theirs back as they end. The
// count is shared, not owned by the server: detached threads may outlive it.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<std::atomic<int>> open) : open_(std::move(open)) { ++*open_; }
    ConnectionSlot(ConnectionSlot&&) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (open_) {
            --*open_;
        }
    }

private:
    std::shared_ptr<std::atomic<int>> open_;
};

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
    const auto context = std::make_shared<const ServerContext>(ServerContext{
        .access_keys = access_keys, .pool = pool, .max_calc = max_calc});
    const auto open = std::make_shared<std::atomic<int>>(0);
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
            return;
        }
        if ((watched[0].revents & POLLIN) == 0) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        Fd socket(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (!socket.valid()) {
            const int error = errno;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // Out of descriptors or memory: the waiting connection stays queued; let others finish.
                std::fprintf(stderr, "connexion non acceptée : %s\n", errno_text(error).c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;  // EINTR, ECONNABORTED and the network errors Linux passes on: the next one, then
        }
        char text[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        std::string who = fmt::format("{}:{}", text, ntohs(peer.sin_port));
        if (open->load() >= max_connections) {
            socket.reset();
            log_line(fmt::format("connexion refusée (déjà {} connexions simultanées) de {}", max_connections, who));
            continue;
        }
        try {
            std::unique_ptr<TlsSession> session = tls ? tls->wrap(socket.get()) : nullptr;
            Connection connection(std::move(socket), std::move(who), std::move(session), pace);
            std::thread([connection = std::move(connection), context, slot = ConnectionSlot(open)]() mutable noexcept {
                serve_connection(std::move(connection), context);
            }).detach();
        } catch (const std::system_error& failure) {
            // No thread for it: this connection is closed (by the destructors above), the server goes on.
            std::fprintf(stderr, "connexion refusée faute de thread : %s\n", failure.what());
        } catch (const IoError& failure) {
            std::fprintf(stderr, "%s : %s\n", tls ? "connexion TLS impossible" : "connexion impossible",
                         failure.what());
        }
    }
}

}  // namespace tarvolt::server
