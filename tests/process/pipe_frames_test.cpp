/*
 * Tests the frames exchanged over a stream socket: a nine-byte header, made of a kind letter and
 * an eight-byte length, followed by the payload. What sendFrame writes on one end of a Pair,
 * readFrame takes from the other; it returns an empty optional when the stream ends or the bytes
 * form no valid frame. Pair::put bypasses sendFrame to write broken frames.
 */
#include "process/pipe_frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvolt::process {
namespace {

// Both ends of a stream socket pair, closed at the end of the test.
struct Pair {
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot be
    // used in a constructor.
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    // A copy would close the same two descriptors a second time.
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    ~Pair() {
        close_end(0);
        close_end(1);
    }
    // The reset to -1 lets a test close an end early: the destructor then skips it instead of
    // closing a number the system may have handed out again.
    void close_end(int k) {
        if (fd[k] >= 0) ::close(fd[k]);
        fd[k] = -1;
    }
    void put(const std::string& bytes) const {
        ASSERT_EQ(::write(fd[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    int fd[2] = {-1, -1};
};

TEST(PipeFrames, HeaderLayout) {
    // Kind, then the length in little-endian order.
    const auto h = encode_header(FrameKind::Answer, 0x0102030405060708ULL);
    EXPECT_EQ(std::string(h.data(), h.size()), std::string("A\x08\x07\x06\x05\x04\x03\x02\x01", 9));
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The fifth length byte weighs 256^4, so the largest accepted length is 2^32 = 4294967296.
    for (const Case& c : {Case{std::string("R\0\0\0\0\0\0\0\0", 9), true},
                          Case{std::string("S\0\0\0\0\0\0\0\0", 9), true},
                          Case{std::string("E\x05\0\0\0\0\0\0\0", 9), true},
                          Case{std::string("A\0\0\0\0\x01\0\0\0", 9), true},       // exactly the largest length
                          Case{std::string("A\x01\0\0\0\x01\0\0\0", 9), false},    // one byte past it
                          Case{std::string("X\0\0\0\0\0\0\0\0", 9), false},        // unknown kind
                          Case{std::string("A\0\0\0\0\0\0\0", 8), false}}) {       // short header
        SCOPED_TRACE(c.bytes.substr(0, 1));
        EXPECT_EQ(decode_header(c.bytes).has_value(), c.valid);
    }
    EXPECT_EQ(decode_header(std::string("E\x05\0\0\0\0\0\0\0", 9))->length, 5u);
}

TEST(PipeFrames, WholeFramesBothWays) {
    Pair p;
    const std::string payload("ab\0cd", 5);  // a NUL inside travels
    ASSERT_TRUE(sendFrame(p.fd[0], FrameKind::Request, payload));
    // A Stop frame is a bare header. It is queued behind the request's 9 + 5 bytes before anything
    // is read, so the second read succeeds only if the first consumed exactly its own frame.
    ASSERT_TRUE(sendFrame(p.fd[0], FrameKind::Stop, {}));
    std::optional<Frame> f = readFrame(p.fd[1]);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->kind, FrameKind::Request);
    EXPECT_EQ(f->payload, payload);
    f = readFrame(p.fd[1]);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->kind, FrameKind::Stop);
    EXPECT_TRUE(f->payload.empty());
    // A payload larger than the socket buffer arrives whole.
    const std::string big(3 << 20, 'x');
    // Sent from a second thread because the write blocks once the buffer is full, until the other
    // end reads.
    std::thread writer([&] { EXPECT_TRUE(sendFrame(p.fd[1], FrameKind::Answer, big)); });
    f = readFrame(p.fd[0]);
    // Joined before the assertion: returning from the test with a joinable thread would terminate
    // the program.
    writer.join();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->payload.size(), big.size());
}

TEST(PipeFrames, EndTearsAndForeignBytesGiveNothing) {
    struct Case {
        std::string name;
        std::string bytes;
    };
    for (const Case& c : {Case{"end of stream", ""}, Case{"torn header", std::string("A\x05\0", 3)},
                          Case{"torn payload", std::string("A\x05\0\0\0\0\0\0\0abc", 12)},
                          Case{"foreign header", "HTTP/1.1 200 OK"}}) {
        SCOPED_TRACE(c.name);
        Pair p;
        if (!c.bytes.empty()) p.put(c.bytes);
        // With the writing end still open, reading a torn frame would wait for the remaining bytes
        // instead of meeting the end of the stream.
        p.close_end(0);
        EXPECT_FALSE(readFrame(p.fd[1]).has_value());
    }
}

TEST(PipeFrames, PeerGoneIsFalseNotASignal) {
    Pair p;
    // Writing to a closed peer raises SIGPIPE by default, which would end the whole test program
    // here.
    p.close_end(1);
    EXPECT_FALSE(sendFrame(p.fd[0], FrameKind::Request, "task"));
}

}  // namespace
}  // namespace tarvolt::process
