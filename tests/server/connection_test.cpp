// One connection's own socket handling, on a loopback pair made here.

#include "server/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/tls.hpp"

namespace tarvolt::server {
namespace {

using namespace std::chrono_literals;

// A connected loopback pair: the accepted (server) side and the client side.
std::pair<Fd, Fd> loopback_pair() {
    const Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("listen");
    }
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect");
    }
    Fd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return {std::move(server), std::move(client)};
}

TEST(Connection, SendingTheAnswerIsBoundAsAWhole) {
    auto [server, client] = loopback_pair();
    const int small = 4096;
    ::setsockopt(server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // A client that keeps reading, a little at a time: no single send ever waits long, yet the answer
    // would take minutes to go out.
    std::atomic<bool> stop = false;
    std::thread reader([&stop, fd = client.get()] {
        char buffer[1024];
        while (!stop) {
            if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) {
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    Connection connection(std::move(server), "127.0.0.1:1", nullptr, 1s);
    const std::string answer(20'000'000, 'x');
    auto sending = std::async(std::launch::async, [&] {
        try {
            connection.send_all(answer);
            return std::string("sent");
        } catch (const IoError& failure) {
            return std::string(failure.timed_out() ? "timed out" : failure.what());
        }
    });
    // Well past the one-second limit, far short of the time the whole answer would take.
    const bool ended = sending.wait_for(20s) == std::future_status::ready;
    stop = true;
    reader.join();
    client.reset();  // unread bytes make this a reset, which ends a send still under way
    ASSERT_TRUE(ended) << "the send limit did not bound the whole answer";
    EXPECT_EQ(sending.get(), "timed out");
}

}  // namespace
}  // namespace tarvolt::server
