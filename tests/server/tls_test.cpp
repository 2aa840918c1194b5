// TLS on the real server: a certificate made here with OpenSSL, a real OpenSSL client.

#include "server/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "protocol/solve.hpp"
#include "server/admission.hpp"
#include "server/connection.hpp"
#include "server/fd.hpp"
#include "server/server_harness.hpp"

namespace tarvolt::server {
namespace {

using testing::short_answer_text;
using testing::TempDir;

struct Files {
    std::string cert;
    std::string key;
    std::string combined;   // chain and key in one file
    std::string encrypted;  // the key under a pass phrase
};

// A self-signed P-256 certificate for "localhost" and its key, written as PEM.
Files make_certificate(const TempDir& dir) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());

    const Files files{dir.file("cert.pem"), dir.file("key.pem"), dir.file("both.pem"), dir.file("locked.pem")};
    auto write = [&](const std::string& path, bool with_cert, bool with_key, bool locked) {
        FILE* out = std::fopen(path.c_str(), "w");
        if (with_cert) {
            PEM_write_X509(out, cert);
        }
        if (with_key) {
            char phrase[] = "secret";
            PEM_write_PrivateKey(out, key, locked ? EVP_aes_256_cbc() : nullptr,
                                 locked ? reinterpret_cast<unsigned char*>(phrase) : nullptr, locked ? 6 : 0, nullptr,
                                 nullptr);
        }
        std::fclose(out);
    };
    write(files.cert, true, false, false);
    write(files.key, false, true, false);
    write(files.combined, true, true, false);
    write(files.encrypted, false, true, true);
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
}

struct ClientContext {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{SSL_CTX_new(TLS_client_method()), &SSL_CTX_free};
};

// What the session reads until the server ends it.
std::string read_to_end(SSL* session) {
    std::string text;
    char buffer[16384];
    for (;;) {
        const int n = SSL_read(session, buffer, sizeof buffer);
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// One exchange over TLS, from the client address `source`; none when the handshake fails.
std::optional<std::string> tls_exchange(int port, std::string_view request, int max_version = 0,
                                        const char* source = "127.0.0.1") {
    ClientContext client;
    if (max_version != 0) {
        // An old client: the library's defaults would not even offer such a version.
        SSL_CTX_set_security_level(client.context.get(), 0);
        SSL_CTX_set_cipher_list(client.context.get(), "DEFAULT:@SECLEVEL=0");
        SSL_CTX_set_min_proto_version(client.context.get(), max_version);
        SSL_CTX_set_max_proto_version(client.context.get(), max_version);
    }
    const int fd = testing::connect_to(port, source);
    std::unique_ptr<SSL, decltype(&SSL_free)> session(SSL_new(client.context.get()), &SSL_free);
    SSL_set_fd(session.get(), fd);
    std::optional<std::string> answer;
    if (SSL_connect(session.get()) == 1) {
        SSL_write(session.get(), request.data(), static_cast<int>(request.size()));
        answer = read_to_end(session.get());
    }
    ERR_clear_error();
    session.reset();
    ::close(fd);
    return answer;
}

TEST(Tls, RealClientGetsItsAnswerAndOldOrPlainClientsAreRefused) {
    const TempDir dir;
    const Files files = make_certificate(dir);
    testing::ServerProcess server({"--workers", "1", "--tls-cert", files.cert, "--tls-key", files.key});
    EXPECT_TRUE(server.process().wait_out("(TLS, accès libre, 1 processus de calcul"));
    EXPECT_EQ(tls_exchange(server.port(), "<ping/>"),
              short_answer_text("ok", "serveur Corvane 2.0.0 joignable (accès libre)"));
    const std::string request = "<solve>linearSystem</solve><dipoles></dipoles>";
    EXPECT_EQ(tls_exchange(server.port(), request), protocol::solve(request).answer);

    EXPECT_EQ(tls_exchange(server.port(), "<ping/>", TLS1_1_VERSION), std::nullopt);
    EXPECT_TRUE(server.process().wait_out("unsupported protocol")) << "the server, not the client, must refuse";
    // Plain text to a TLS server: the handshake fails at the first receive, no answer.
    EXPECT_EQ(testing::exchange(server.port(), "<ping/>"), "");
    EXPECT_TRUE(server.process().wait_out("réception interrompue (127.0.0.1:"));
    EXPECT_EQ(tls_exchange(server.port(), "<ping/>"),
              short_answer_text("ok", "serveur Corvane 2.0.0 joignable (accès libre)"));
}

// A client that ends its sending side at the TCP level, without a close notification, after a request that
// has no end marker: what it sent is the whole request, and it still reads the answer.
TEST(Tls, ClientThatHalfClosesWithoutNotificationGetsItsAnswer) {
    const TempDir dir;
    const Files files = make_certificate(dir);
    testing::ServerProcess server({"--workers", "0", "--tls-cert", files.combined});
    const std::string request = "<solve>linearSystem</solve>";
    ClientContext client;
    const int fd = testing::connect_to(server.port());
    std::unique_ptr<SSL, decltype(&SSL_free)> session(SSL_new(client.context.get()), &SSL_free);
    SSL_set_fd(session.get(), fd);
    ASSERT_EQ(SSL_connect(session.get()), 1);
    ASSERT_EQ(SSL_write(session.get(), request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    ::shutdown(fd, SHUT_WR);
    const std::string text = read_to_end(session.get());
    ERR_clear_error();
    session.reset();
    ::close(fd);
    EXPECT_EQ(text, protocol::solve(request).answer);
    EXPECT_TRUE(server.process().wait_out("requête de 127.0.0.1:")) << server.process().out();

    // A client that connects and closes before any handshake is a connection test, as on plain TCP.
    EXPECT_EQ(testing::exchange(server.port(), "", true), "");
    EXPECT_TRUE(server.process().wait_out("test de connexion de 127.0.0.1:")) << server.process().out();
}

// The answer's pace under TLS: a steady reader above the floor gets the whole answer, though it takes twice
// the grace; one that reads a little now and then, below the floor, is let go once the grace is over.
TEST(Tls, AnswerGoesAsFastAsItsReaderWithinTheRateFloor) {
    const TempDir dir;
    const Files files = make_certificate(dir);
    const TlsContext context(files.cert, files.key);
    std::signal(SIGPIPE, SIG_IGN);  // as the server does: a send to a peer gone must fail, not end the run
    for (const testing::AnswerReader& c : testing::ANSWER_READERS) {
        SCOPED_TRACE(c.name);
        const std::string answer(c.answer_bytes, 'x');
        const auto [server_end, client_end] = testing::loopback_pair();
        c.size_buffers(server_end, client_end);
        Connection connection(Fd(server_end), "127.0.0.1:1", context.wrap(server_end), c.pace);
        std::atomic<bool> stop = false;
        auto reading = std::async(std::launch::async, [&stop, rate = c.rate, fd = client_end] {
            ClientContext client;
            std::unique_ptr<SSL, decltype(&SSL_free)> session(SSL_new(client.context.get()), &SSL_free);
            SSL_set_fd(session.get(), fd);
            if (SSL_connect(session.get()) != 1 || SSL_write(session.get(), "x", 1) != 1) {
                return std::string();
            }
            std::string read = testing::read_at_rate(rate, stop, [&session](char* buffer, std::size_t size) {
                return SSL_read(session.get(), buffer, static_cast<int>(size));
            });
            ERR_clear_error();
            return read;
        });
        char first = 0;
        ASSERT_EQ(connection.receive(&first, 1), 1U);  // the handshake, then the client's byte
        auto sending = testing::send_in_background(connection, answer);
        // Far past what either outcome takes (6 s at most), far short of what the slow readers would need.
        const bool ended = sending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // The slow readers are stopped; the end of our sending side lets one that got everything see its end.
        if (!ended || !c.delivered) {
            stop = true;
            ::shutdown(client_end, SHUT_RDWR);
        }
        sending.wait();
        auto closing = std::async(std::launch::async, [&connection] { connection.finish(); });
        const std::string read = reading.get();
        ::shutdown(client_end, SHUT_RDWR);
        closing.get();
        ::close(client_end);
        ASSERT_TRUE(ended) << "the rate floor did not bound the answer";
        if (c.delivered) {
            EXPECT_EQ(sending.get(), "sent");
            EXPECT_EQ(read.size(), answer.size());
        } else {
            EXPECT_TRUE(sending.get().starts_with("débit trop faible : ")) << sending.get();
            EXPECT_LT(read.size(), answer.size());
        }
    }
}

// A client that trickles its handshake, a byte now and then, is cut off at the rate floor: the handshake is
// part of receiving the request, and one read of the library must not outlast the floor's deadline. No
// session exists to carry a word, so it gets none.
TEST(Tls, TricklingHandshakeIsCutOffAtTheRateFloor) {
    using namespace std::chrono_literals;
    const TempDir dir;
    const Files files = make_certificate(dir);
    const TlsContext context(files.cert, files.key);
    const auto [server_end, client_end] = testing::loopback_pair();
    ::testing::internal::CaptureStdout();
    const PaceRule pace{.silence_seconds = 30.0, .grace_seconds = 1.0, .floor_bytes_per_second = 32.0 * 1024};
    std::thread serving([&context, &pace, fd = server_end] {
        serve_connection(Connection(Fd(fd), "127.0.0.1:1", context.wrap(fd), pace),
                         std::make_shared<const ServerContext>());
    });
    // The header of a handshake record of 16 KiB, whose body then comes a byte every 50 ms: up to 20 s.
    const std::optional<std::string> seen =
        testing::trickle_until_closed(client_end, std::string_view("\x16\x03\x01\x40\x00", 5), 50ms, 400);
    ::shutdown(client_end, SHUT_RDWR);
    serving.join();
    ::close(client_end);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(seen.has_value()) << "the trickling handshake was never cut off";
    EXPECT_EQ(*seen, "");
    EXPECT_TRUE(std::regex_match(log, std::regex("réception interrompue \\(127\\.0\\.0\\.1:1\\) : débit trop faible : "
                                                 "0 octets reçus en [0-9]+\\.[0-9] s \\(au moins 32768 octets/s "
                                                 "au-delà de 1 s\\)\n")))
        << log;
}

// Under TLS as on plain TCP: steady senders above the rate floor are answered though they take longer than the
// grace, and a client that trickles its request inside its session is cut once the grace is over and told why.
TEST(Tls, SteadySlowSendersAreAnsweredAndTricklersCut) {
    const TempDir dir;
    const Files files = make_certificate(dir);
    std::vector<std::string> options = testing::SLOW_SENDER_OPTIONS;
    options.insert(options.end(), {"--tls-cert", files.combined});
    testing::ServerProcess server(options);
    for (const testing::SlowSender& sender : testing::SLOW_SENDERS) {
        SCOPED_TRACE(sender.name);
        const std::string request = testing::padded_request(sender.bytes);
        ClientContext client;
        const int fd = testing::connect_to(server.port());
        std::unique_ptr<SSL, decltype(&SSL_free)> session(SSL_new(client.context.get()), &SSL_free);
        SSL_set_fd(session.get(), fd);
        ASSERT_EQ(SSL_connect(session.get()), 1);
        ASSERT_TRUE(testing::send_at_rate(request, sender.rate, [&session](const char* bytes, std::size_t size) {
            return SSL_write(session.get(), bytes, static_cast<int>(size));
        }));
        EXPECT_EQ(read_to_end(session.get()), protocol::solve(request).answer);
        ERR_clear_error();
        session.reset();
        ::close(fd);
    }
    ClientContext client;
    const int fd = testing::connect_to(server.port());
    std::unique_ptr<SSL, decltype(&SSL_free)> session(SSL_new(client.context.get()), &SSL_free);
    SSL_set_fd(session.get(), fd);
    ASSERT_EQ(SSL_connect(session.get()), 1);
    // A byte every 100 ms, for up to 20 s; the answer is read once the server has cut the request.
    std::string seen;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20) &&
           SSL_write(session.get(), "x", 1) == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&entry, 1, 0) > 0) {
            seen = read_to_end(session.get());
            break;
        }
    }
    ERR_clear_error();
    session.reset();
    ::close(fd);
    EXPECT_TRUE(std::regex_match(seen, std::regex(testing::TRICKLER_CUT))) << seen;
}

// Under TLS a refusal at a cap is still an answer, in a session of its own, not a bare close.
TEST(Tls, ConnectionBeyondItsAddressCapIsToldSo) {
    const TempDir dir;
    const Files files = make_certificate(dir);
    testing::ServerProcess server(
        {"--workers", "0", "--tls-cert", files.combined, "--max-connections-per-address", "1"});
    const int held = testing::connect_to(server.port());  // silent: it holds the one place of its address
    EXPECT_EQ(tls_exchange(server.port(), "<ping/>"),
              short_answer_text("error", "serveur saturé : déjà 1 connexion de cette adresse ; réessayez dans un "
                                         "instant"));
    ::close(held);
}

// Refusals that wait for a handshake are held to the refusal's short pace, and few of them per address: a
// crowd of silent connections from one address, refused at the process's cap, neither keeps the refusal threads
// for long nor takes them from another address, whose ping is still told why it is refused.
TEST(Tls, SilentRefusalsOfOneAddressLeaveTheOthersTold) {
    std::signal(SIGPIPE, SIG_IGN);  // a handshake on a connection closed without a word must fail, not end the run
    const TempDir dir;
    const Files files = make_certificate(dir);
    // The one place is held by a session that has sent the start of a request, enough for minutes at the floor
    // of a byte a second, so that it is not taken for a silent connection that gives way.
    testing::ServerProcess server({"--workers", "0", "--tls-cert", files.combined, "--max-connections", "1",
                                   "--max-connections-per-address", "1", "--rate-floor", "1"});
    const int held = testing::connect_to(server.port(), "127.0.0.2");
    ClientContext held_client;
    std::unique_ptr<SSL, decltype(&SSL_free)> held_session(SSL_new(held_client.context.get()), &SSL_free);
    SSL_set_fd(held_session.get(), held);
    ASSERT_EQ(SSL_connect(held_session.get()), 1);
    const std::string start = "<!-- " + std::string(300, 'x') + " -->";
    ASSERT_EQ(SSL_write(held_session.get(), start.data(), static_cast<int>(start.size())),
              static_cast<int>(start.size()));
    // More silent connections than refusals may be held in all; accepted in order, all before the ping.
    struct Silent {
        int fd;
        std::chrono::steady_clock::time_point opened;
    };
    std::vector<Silent> silent;
    for (int i = 0; i < REFUSALS_HELD + 6; ++i) {
        silent.push_back({testing::connect_to(server.port(), "127.0.0.2"), std::chrono::steady_clock::now()});
    }
    EXPECT_EQ(tls_exchange(server.port(), "<ping/>", 0, "127.0.0.3"),
              short_answer_text("error", "serveur saturé : déjà 1 connexion ouverte ; réessayez dans un instant"));
    // The refusal's pace lets a silent one go after a few seconds; the pace of a request would hold it 30 s.
    for (const Silent& s : silent) {
        EXPECT_EQ(testing::read_to_close(s.fd), "");
        EXPECT_LT(std::chrono::steady_clock::now() - s.opened, std::chrono::seconds(15));
        ::close(s.fd);
    }
    held_session.reset();
    ::close(held);
}

// Handshakes that never start, from a crowd of addresses, fill the process's cap: a TLS client that makes its
// handshake and sends its request promptly is still served, in the place of a connection that has sent nothing,
// though the crowd reopens one after each client served. A stalled handshake has no session to carry a word: it
// is closed without one.
TEST(Tls, StalledHandshakesGiveWayAtTheProcessCap) {
    const TempDir dir;
    const Files files = make_certificate(dir);
    testing::ServerProcess server({"--workers", "0", "--tls-cert", files.combined, "--max-connections", "4",
                                   "--max-connections-per-address", "1"});
    const testing::Resources start = testing::settled_resources(server.pid());
    const auto address = [](int k) { return "127.0.0." + std::to_string(k); };
    std::vector<int> crowd;
    for (int k = 2; k <= 5; ++k) {
        crowd.push_back(testing::connect_to(server.port(), address(k).c_str()));
    }
    // Past the lag behind the floor that a connection must have before it is taken for a silent one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string request = "<solve>linearSystem</solve><dipoles></dipoles>";
    for (int k = 6; k <= 8; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(tls_exchange(server.port(), request, 0, address(k).c_str()), protocol::solve(request).answer);
        crowd.push_back(testing::connect_to(server.port(), address(k + 3).c_str()));
    }
    EXPECT_TRUE(server.process().wait_out_count("fermée pour faire place à une autre", 1));
    for (const int fd : crowd) {
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&entry, 1, 0) > 0) {
            EXPECT_EQ(testing::read_to_close(fd), "");
        }
        ::close(fd);
    }
    EXPECT_EQ(testing::wait_resources(server.pid(), start), start);
}

TEST(Tls, CertificateFileAloneHoldsTheKey) {
    const TempDir dir;
    const Files files = make_certificate(dir);
    testing::ServerProcess server({"--workers", "0", "--tls-cert", files.combined});
    EXPECT_TRUE(tls_exchange(server.port(), "<ping/>").has_value());

    // A key file without a certificate leaves the server without TLS.
    testing::ServerProcess plain({"--workers", "0", "--tls-key", files.key});
    EXPECT_TRUE(plain.process().wait_out("(sans chiffrement,"));
}

TEST(Tls, UnusableFilesFailAtStartUp) {
    const TempDir dir;
    const Files files = make_certificate(dir);
    struct Case {
        std::string name;
        std::string cert;
        std::string key;
        std::string message;
    };
    for (const Case& c : {
             Case{"encrypted key", files.cert, files.encrypted, "clé privée TLS illisible (" + files.encrypted + ")"},
             Case{"missing certificate", dir.file("none.pem"), files.key, "certificat TLS illisible"},
             Case{"certificate as key", files.cert, files.cert, "clé privée TLS illisible"},
         }) {
        SCOPED_TRACE(c.name);
        try {
            const TlsContext context(c.cert, c.key);
            ADD_FAILURE() << "accepted";
        } catch (const core::ServerError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    // The program ends before its banner, and never waits for a pass phrase.
    const testing::RunResult run = testing::run_program(
        {"--host", "127.0.0.1", "--port", "0", "--tls-cert", files.cert, "--tls-key", files.encrypted});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("clé privée TLS illisible"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("en attente"), std::string::npos);
}

}  // namespace
}  // namespace tarvolt::server
