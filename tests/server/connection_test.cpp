// One connection's own socket handling, on a loopback pair made here.

#include "server/connection.hpp"

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/solve.hpp"
#include "server/framing.hpp"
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

// The whole-request limit of these tests: 1 s, plus 1 s per MiB received.
std::shared_ptr<const ServerContext> short_request_limit() {
    ServerContext context;
    context.request_limit = {.base_seconds = 1.0, .seconds_per_mib = 1.0};
    return std::make_shared<const ServerContext>(std::move(context));
}

// A client whose every byte comes well within the receive timeout, but whose request never ends, is cut off
// at the request's deadline without an answer, and the interruption says why.
TEST(Connection, TricklingClientIsCutOffAtTheRequestDeadline) {
    const auto [server_end, client_end] = testing::loopback_pair();
    const Fd client(client_end);
    ::testing::internal::CaptureStdout();
    std::thread serving([context = short_request_limit(), fd = server_end] {
        serve_connection(Connection(Fd(fd), "127.0.0.1:1", nullptr), context);
    });
    // A byte every 50 ms for up to 20 s, far past the 1 s limit.
    const std::optional<std::string> seen = testing::trickle_until_closed(client.get(), "<solve>", 50ms, 400);
    ::shutdown(client.get(), SHUT_RDWR);
    serving.join();
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(seen.has_value()) << "the trickling client was never cut off";
    EXPECT_EQ(*seen, "");
    // The byte count depends on the pace of the machine; they add microseconds to the 1 s allowance.
    EXPECT_TRUE(std::regex_match(log, std::regex("réception interrompue \\(127\\.0\\.0\\.1:1\\) : délai de réception "
                                                 "dépassé : [0-9]+ octets reçus en 1(\\.0000[0-9])? s\n")))
        << log;
}

// A request of the largest size, sent at a sound pace that needs longer than the base allowance, is received
// and answered: the allowance grows with the bytes received.
TEST(Connection, LargeRequestAtASoundRateIsAnswered) {
    const auto [server_end, client_end] = testing::loopback_pair();
    const Fd client(client_end);
    const std::string head = "<solve>linearSystem</solve><dipoles>";
    const std::string tail = "</dipoles>";
    const std::string request = head + std::string(MAX_REQUEST_BYTES - head.size() - tail.size(), ' ') + tail;
    ::testing::internal::CaptureStdout();
    std::thread serving([context = short_request_limit(), fd = server_end] {
        serve_connection(Connection(Fd(fd), "127.0.0.1:1", nullptr), context);
    });
    // Twenty pieces of 1 MiB, 75 ms apart: at least 1.5 s in all, past the 1 s base, yet each piece arrives
    // far ahead of the second it adds to the allowance.
    constexpr std::size_t piece = 1024 * 1024;
    for (std::size_t at = 0; at < request.size(); at += piece) {
        std::this_thread::sleep_for(75ms);
        testing::send_bytes(client.get(), std::string_view(request).substr(at, piece));
    }
    const std::string answer = testing::read_to_close(client.get());
    serving.join();
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, protocol::solve(request).answer);
    EXPECT_EQ(log, "requête de 127.0.0.1:1 (20971520 octets)\n");
}

}  // namespace
}  // namespace tarvolt::server
