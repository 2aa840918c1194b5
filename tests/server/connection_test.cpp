// One connection's own socket handling, on a loopback pair made here.

#include "server/connection.hpp"

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/server_harness.hpp"
#include "server/tls.hpp"

namespace tarvolt::server {
namespace {

using namespace std::chrono_literals;

TEST(Connection, SendingTheAnswerIsBoundAsAWhole) {
    const auto [server_end, client_end] = testing::loopback_pair();
    Fd server(server_end);
    Fd client(client_end);
    testing::shrink_buffers(server.get(), client.get());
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
    auto sending = testing::send_in_background(connection, answer);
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
