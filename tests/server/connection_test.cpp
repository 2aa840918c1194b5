// One connection's own socket handling, on a loopback pair made here.

#include "server/connection.hpp"

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <limits>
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

using testing::SHORT_PACE;

// The moment by which a transfer must have moved its bytes: the grace, or the time the floor gives them once
// that is longer; no floor, no bound past the grace. A NaN in the rule is not dropped for the other term: the
// transfer is due at once rather than never.
TEST(Connection, PaceDeadlineKeepsTheLaterOfGraceAndFloor) {
    struct Case {
        std::string name;
        PaceRule pace;
        std::size_t bytes;
        double seconds;  // after the start
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double unbounded = 10.0 * 365.0 * 86400.0;
    for (const Case& c : {Case{"within the grace", SHORT_PACE, 1024, 1.0},
                          Case{"past the grace", SHORT_PACE, 3 * 256 * 1024, 3.0},
                          Case{"no floor", PaceRule{.grace_seconds = 1.0, .floor_bytes_per_second = 0.0}, 1, unbounded},
                          Case{"NaN floor", PaceRule{.grace_seconds = 1.0, .floor_bytes_per_second = nan}, 1, 0.0},
                          Case{"NaN grace", PaceRule{.grace_seconds = nan}, 1 << 30, 0.0}}) {
        SCOPED_TRACE(c.name);
        const Clock::time_point start{};
        EXPECT_EQ(c.pace.deadline(start, c.bytes), time_after(start, c.seconds));
    }
}

// The answer's sending keeps to the rate floor, not to a bound on its whole time: a steady reader above the
// floor gets the whole answer, though it takes twice the grace; one below it is let go once the grace is over,
// though it reads something every few milliseconds and no single send waits long. What counts is what the reader
// takes: a reader a little above the floor behind a send buffer of megabytes gets its answer too, though the
// socket, once full, stays unwritable for longer than the silence bound while the reader empties a third of it.
TEST(Connection, AnswerGoesAsFastAsItsReaderWithinTheRateFloor) {
    for (const testing::AnswerReader& c : testing::ANSWER_READERS) {
        SCOPED_TRACE(c.name);
        const std::string answer(c.answer_bytes, 'x');
        const auto [server_end, client_end] = testing::loopback_pair();
        Fd server(server_end);
        Fd client(client_end);
        c.size_buffers(server.get(), client.get());
        std::atomic<bool> stop = false;
        auto reading = std::async(std::launch::async, [&stop, &c, fd = client.get()] {
            return testing::read_at_rate(c.rate, stop,
                                         [fd](char* buffer, std::size_t size) { return ::recv(fd, buffer, size, 0); });
        });
        Connection connection(std::move(server), "127.0.0.1:1", nullptr, c.pace);
        auto sending = testing::send_in_background(connection, answer);
        // Far past what either outcome takes (6 s at most), far short of what the slow readers would need.
        const bool ended = sending.wait_for(20s) == std::future_status::ready;
        // The slow readers are stopped; the end of our sending side lets one that got everything see its end.
        if (!ended || !c.delivered) {
            stop = true;
            ::shutdown(client.get(), SHUT_RDWR);
        }
        sending.wait();
        auto closing = std::async(std::launch::async, [&connection] { connection.finish(); });
        const std::string read = reading.get();
        ::shutdown(client.get(), SHUT_RDWR);
        closing.get();
        ASSERT_TRUE(ended) << "the rate floor did not bound the answer";
        if (c.delivered) {
            EXPECT_EQ(sending.get(), "sent");
            EXPECT_EQ(read.size(), answer.size());
        } else {
            EXPECT_TRUE(std::regex_match(sending.get(), std::regex("débit trop faible : [0-9]+ octets envoyés en "
                                                                   "[0-9]+\\.[0-9] s \\(au moins 262144 octets/s "
                                                                   "au-delà de 1 s\\)")))
                << sending.get();
            EXPECT_LT(read.size(), answer.size());
        }
    }
}

std::shared_ptr<const ServerContext> no_pool() { return std::make_shared<const ServerContext>(); }

// A client whose every byte comes well within the silence bound, but whose request never ends, is cut off
// once its average rate falls below the floor past the grace; the log line says why, and so does the answer
// it still gets, since its socket takes the answer.
TEST(Connection, TricklingClientIsCutOffAtTheRateFloor) {
    const auto [server_end, client_end] = testing::loopback_pair();
    const Fd client(client_end);
    ::testing::internal::CaptureStdout();
    std::thread serving([fd = server_end] {
        serve_connection(Connection(Fd(fd), "127.0.0.1:1", nullptr, SHORT_PACE), no_pool());
    });
    // A byte every 50 ms for up to 20 s, far past the 1 s grace.
    const std::optional<std::string> seen = testing::trickle_until_closed(client.get(), "<solve>", 50ms, 400);
    ::shutdown(client.get(), SHUT_RDWR);
    serving.join();
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(seen.has_value()) << "the trickling client was never cut off";
    // The byte count and the elapsed time depend on the pace of the machine.
    const std::string why = "débit trop faible : [0-9]+ octets reçus en [0-9]+\\.[0-9] s \\(au moins 262144 octets/s "
                            "au-delà de 1 s\\)";
    EXPECT_TRUE(std::regex_match(*seen, std::regex("<status>error</status>\n<message>requête interrompue : " + why +
                                                   "</message>\nend\n")))
        << *seen;
    EXPECT_TRUE(std::regex_match(log, std::regex("réception interrompue \\(127\\.0\\.0\\.1:1\\) : " + why + "\n")))
        << log;
}

// A request of the largest size, sent at a sound pace that needs longer than the grace, is received and
// answered: past the grace only its average rate counts.
TEST(Connection, LargeRequestAtASoundRateIsAnswered) {
    const auto [server_end, client_end] = testing::loopback_pair();
    const Fd client(client_end);
    const std::string head = "<solve>linearSystem</solve><dipoles>";
    const std::string tail = "</dipoles>";
    const std::string request = head + std::string(MAX_REQUEST_BYTES - head.size() - tail.size(), ' ') + tail;
    ::testing::internal::CaptureStdout();
    std::thread serving([fd = server_end] {
        serve_connection(Connection(Fd(fd), "127.0.0.1:1", nullptr, SHORT_PACE), no_pool());
    });
    // Twenty pieces of 1 MiB, 75 ms apart: at least 1.5 s in all, past the 1 s grace, at some 13 MiB/s, fifty
    // times the floor.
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
