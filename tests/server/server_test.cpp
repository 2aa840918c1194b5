// The real server executable on a free loopback port, driven by plain client sockets.

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/deadline.hpp"
#include "protocol/demo_request.hpp"
#include "protocol/solve.hpp"
#include "server/access_keys.hpp"
#include "server/framing.hpp"
#include "server/server_harness.hpp"

namespace tarvolt::server {
namespace {

using namespace std::chrono_literals;
using testing::connect_to;
using testing::exchange;
using testing::read_to_close;
using testing::run_program;
using testing::send_bytes;
using testing::ServerProcess;
using testing::short_answer_text;
using testing::TempDir;
using testing::wait_workers;

const std::string OTHER_REQUEST = "<solve>linearSystem</solve><dipoles><dipole><type>Resistor</type><Id>7</Id>"
                                  "<R>5.0</R></dipole></dipoles>";
const std::string FREE_PING = short_answer_text("ok", "serveur Corvane 2.0.0 joignable (accès libre)");

std::string expected(std::string_view text) { return protocol::solve(decode_utf8_replacing(text)).answer; }

// Three hours of economic dispatch: a 1 MW load on B fed from the slack on A through a line, and a PV on B.
const std::string DISPATCH_REQUEST = R"(<grid-voltage>10000.0</grid-voltage>
<solve>dispatch</solve><load-profile>[1, 1, 1]</load-profile><price-import>100</price-import>
<neutral-port-Id>1</neutral-port-Id>
<dipoles>
<dipole><type>SlackBus</type><Id>1</Id><name>S</name><V>10.0</V><phase>0.0</phase><IdPorts>[1, 2]</IdPorts>
<port><Id>1</Id><ownerId>1</ownerId><sign>0</sign><IdConnectedPorts>[3, 7]</IdConnectedPorts></port>
<port><Id>2</Id><ownerId>1</ownerId><sign>0</sign><IdConnectedPorts>[5]</IdConnectedPorts></port></dipole>
<dipole><type>PQbus</type><Id>2</Id><name>L</name><Pload>1.0</Pload><Qload>0.0</Qload><IdPorts>[3, 4]</IdPorts>
<port><Id>3</Id><ownerId>2</ownerId><sign>0</sign><IdConnectedPorts>[1, 7]</IdConnectedPorts></port>
<port><Id>4</Id><ownerId>2</ownerId><sign>0</sign><IdConnectedPorts>[6, 8]</IdConnectedPorts></port></dipole>
<dipole><type>Impedance</type><Id>3</Id><name>Z</name><R_X>[0.3, 0.6]</R_X><IdPorts>[5, 6]</IdPorts>
<port><Id>5</Id><ownerId>3</ownerId><sign>0</sign><IdConnectedPorts>[2]</IdConnectedPorts></port>
<port><Id>6</Id><ownerId>3</ownerId><sign>0</sign><IdConnectedPorts>[4, 8]</IdConnectedPorts></port></dipole>
<dipole><type>PVbus</type><Id>4</Id><name>PV</name><Pgen>0.6</Pgen><Qgen>0.0</Qgen><V>10.0</V><derType>pv</derType>
<profile>[0, 1, 0.5]</profile><IdPorts>[7, 8]</IdPorts>
<port><Id>7</Id><ownerId>4</ownerId><sign>0</sign><IdConnectedPorts>[1, 3]</IdConnectedPorts></port>
<port><Id>8</Id><ownerId>4</ownerId><sign>0</sign><IdConnectedPorts>[4, 6]</IdConnectedPorts></port></dipole>
</dipoles>
)";

TEST(Server, PingsAndConnectionTests) {
    ServerProcess server({"--workers", "1"});
    EXPECT_TRUE(server.process().wait_out("(sans chiffrement, accès libre, 1 processus de calcul, 40 s max par calcul) ...\n"));
    EXPECT_EQ(exchange(server.port(), "<ping/>"), FREE_PING);
    EXPECT_EQ(exchange(server.port(), "<dipoles><dipole></dipole></dipoles> <ping/>"), FREE_PING);
    EXPECT_EQ(exchange(server.port(), "", true), "");
    EXPECT_EQ(exchange(server.port(), " \r\n\t\n", true), "");
    EXPECT_TRUE(server.process().wait_out_count("test de connexion de 127.0.0.1:", 4));
    const std::string out = server.process().out();
    EXPECT_EQ(testing::logged(out, "test de connexion de 127.0.0.1:").connections, 4);
    EXPECT_EQ(out.find("requête de"), std::string::npos) << "no ping or blank request reaches the calculation";
}

TEST(Server, FramingOfOneRequest) {
    ServerProcess server({"--workers", "2"});
    // The end marker split over two receives ends the reading without a close from the client.
    {
        const int fd = connect_to(server.port());
        send_bytes(fd, "<solve>linearSystem</solve><dipoles></dipo");
        std::this_thread::sleep_for(100ms);
        send_bytes(fd, "les>");
        EXPECT_EQ(read_to_close(fd), expected("<solve>linearSystem</solve><dipoles></dipoles>"));
        ::close(fd);
    }
    struct Case {
        std::string name;
        std::string request;
        bool half_close;
    };
    for (const Case& c : {
             Case{"bytes after the marker in the same chunk", OTHER_REQUEST + "<!-- trailer -->", false},
             Case{"no marker, peer half-closes", "<solve>loadFlow</solve>", true},
             Case{"invalid UTF-8 is replaced", "<solve>loadFlow\xFF</solve><dipoles></dipoles>", false},
             Case{"key element is cut out", "<api-key>corv_x</api-key>" + OTHER_REQUEST, false},
         }) {
        SCOPED_TRACE(c.name);
        const std::string without_key = c.request.starts_with("<api-key>") ? OTHER_REQUEST : c.request;
        EXPECT_EQ(exchange(server.port(), c.request, c.half_close), expected(without_key));
    }
    // The byte count of the log line includes the key element that the calculation never saw.
    EXPECT_TRUE(server.process().wait_out(fmt::format("({} octets)", 25 + OTHER_REQUEST.size())));
}

TEST(Server, SizeLimitIsExactly20MiB) {
    ServerProcess server({"--workers", "1"});
    const std::string tail = "</dipoles>";
    std::string request = "<dipoles>" + std::string(MAX_REQUEST_BYTES - 9 - tail.size(), ' ') + tail;
    ASSERT_EQ(request.size(), 20'971'520U);
    EXPECT_EQ(exchange(server.port(), request), expected(request));
    request.insert(0, " ");
    EXPECT_EQ(exchange(server.port(), request), short_answer_text("error", "requête trop volumineuse"));
    EXPECT_TRUE(server.process().wait_out("requête refusée (trop volumineuse) de 127.0.0.1:"));
    // A client still sending past the limit reads its refusal instead of a reset connection.
    request.insert(0, std::string(15'000'000, ' '));
    EXPECT_EQ(exchange(server.port(), request), short_answer_text("error", "requête trop volumineuse"));
}

// Refused requests past the limit, received at once on many connections, leave no memory held: the
// server's resident size falls back once they are answered. The first round alone is not enough: it is
// the freeing of its buffers that would teach the allocator to keep the next round's. (The sanitizers'
// allocators keep freed memory on purpose, so there the figure says nothing.)
TEST(Server, OversizedRequestsLeaveNoMemoryHeld) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator holds freed memory in quarantine";
#endif
    ServerProcess server({"--workers", "1"});
    const std::string request = std::string(MAX_REQUEST_BYTES + 1'000'000, ' ') + "</dipoles>";
    constexpr int clients = 12;
    for (int round = 1; round <= 2; ++round) {
        std::vector<std::future<std::string>> answers;
        for (int k = 0; k < clients; ++k) {
            answers.push_back(std::async(std::launch::async, [&] { return exchange(server.port(), request); }));
        }
        for (std::future<std::string>& answer : answers) {
            EXPECT_EQ(answer.get(), short_answer_text("error", "requête trop volumineuse"));
        }
        EXPECT_TRUE(server.process().wait_out_count("requête refusée (trop volumineuse)", round * clients));
    }
    const std::string status = testing::read_file("/proc/" + std::to_string(server.pid()) + "/status");
    const std::size_t at = status.find("VmRSS:");
    ASSERT_NE(at, std::string::npos);
    // Twelve requests held at once need some 400 MB; once answered, the server is back near its start-up
    // size of under 20 MB. The bound leaves room for thread stacks and the allocator's small caches.
    EXPECT_LT(std::atol(status.c_str() + at + 6), 64 * 1024) << "kB resident after the refusals";
}

TEST(Server, WithoutWorkersTheConnectionThreadComputes) {
    for (const std::string count : {"0", "-2"}) {
        SCOPED_TRACE(count);
        ServerProcess server({"--workers", count});
        EXPECT_TRUE(server.process().wait_out("(sans chiffrement, accès libre, calcul dans les threads) ...\n"));
        EXPECT_TRUE(testing::workers_of(server.pid()).empty());
        EXPECT_EQ(exchange(server.port(), protocol::DEMO_XML), expected(protocol::DEMO_XML));
    }
}

// Runs the key commands of the command line on the file.
std::string make_key(const std::string& file, const std::string& holder) {
    const testing::RunResult made = run_program({"--keys", file, "--new-key", holder});
    EXPECT_EQ(made.status, 0) << made.err;
    const std::size_t at = made.out.find("    corv_");
    return at == std::string::npos ? "" : made.out.substr(at + 4, 48);
}

TEST(Server, AccessKeysEndToEnd) {
    const TempDir dir;
    const std::string file = dir.file("keys.txt");
    const std::string key = make_key(file, "alice");
    ASSERT_EQ(key.size(), 48U);
    ServerProcess server({"--workers", "1", "--keys", file});
    EXPECT_TRUE(server.process().wait_out("(sans chiffrement, clés d'accès : " + file + ", 1 processus de calcul"));
    EXPECT_TRUE(server.process().wait_out(
        "Attention : sans TLS, les clés d'accès circulent en clair sur le réseau (utilisez --tls-cert)\n"));
    const std::string with_key = "<api-key> " + key + "\n</api-key>";

    EXPECT_EQ(exchange(server.port(), "<ping/>"),
              short_answer_text("error", "clé d'accès absente : renseignez-la dans Simulation › Paramètres du "
                                         "calcul et du serveur"));
    EXPECT_TRUE(server.process().wait_out("accès refusé à 127.0.0.1:"));
    EXPECT_EQ(exchange(server.port(), "<api-key>corv_nope</api-key><ping/>"),
              short_answer_text("error", "clé d'accès invalide"));
    EXPECT_EQ(exchange(server.port(), with_key + "<ping/>"),
              short_answer_text("ok", "serveur Corvane 2.0.0 joignable ; clé valide : alice"));
    EXPECT_TRUE(server.process().wait_out(" (alice)\n"));
    EXPECT_EQ(exchange(server.port(), with_key + OTHER_REQUEST), expected(OTHER_REQUEST));
    EXPECT_TRUE(server.process().wait_out(" — alice ("));

    // The key commands run in processes of their own; the server sees their writes at the next request.
    EXPECT_EQ(run_program({"--keys", file, "--revoke", "alice"}).out, "1 clé(s) révoquée(s)\n");
    EXPECT_EQ(exchange(server.port(), with_key + "<ping/>"), short_answer_text("error", "clé d'accès révoquée (alice)"));
    EXPECT_EQ(run_program({"--keys", file, "--reactivate", "alice"}).out, "1 clé(s) réactivée(s)\n");
    EXPECT_EQ(exchange(server.port(), with_key + OTHER_REQUEST), expected(OTHER_REQUEST));

    // An administrator's hand edit while the server runs.
    testing::write_file(file, "# edited\n" + fingerprint(key) + ";alice;2000-01-01;1\n");
    EXPECT_EQ(exchange(server.port(), with_key + "<ping/>"),
              short_answer_text("error", "clé d'accès expirée le 2000-01-01 (alice)"));
    const std::string dated = make_key(file, "bob & co");
    EXPECT_EQ(exchange(server.port(), "<api-key>" + dated + "</api-key><ping/>"),
              short_answer_text("ok", "serveur Corvane 2.0.0 joignable ; clé valide : bob &amp; co"));

    const std::string out = server.process().out() + server.process().err();
    EXPECT_EQ(out.find(key), std::string::npos) << "a key must never appear in a log line";
    EXPECT_EQ(out.find(fingerprint(key)), std::string::npos);
}

// A key file that turns unreadable while the server runs: the connection is closed without an answer, and
// only the error output names the file and the cause. Once the file is sound again, keys are checked again.
TEST(Server, UnreadableKeyFileIsToldToTheErrorOutputOnly) {
    const TempDir dir;
    const std::string file = dir.file("keys.txt");
    const std::string key = make_key(file, "alice");
    ASSERT_EQ(key.size(), 48U);
    const std::string sound = testing::read_file(file);
    ServerProcess server({"--workers", "1", "--keys", file});
    const std::string ping = "<api-key>" + key + "</api-key><ping/>";
    const std::string accepted = short_answer_text("ok", "serveur Corvane 2.0.0 joignable ; clé valide : alice");
    ASSERT_EQ(exchange(server.port(), ping), accepted);

    struct Case {
        std::string name;
        std::function<void()> spoil;
        std::string cause;
    };
    const std::vector<Case> cases{
        {"an invalid UTF-8 line", [&] { testing::write_file(file, sound + fingerprint("x") + ";Andr\xE9\n"); },
         "texte UTF-8 invalide"},
        {"a directory in its place",
         [&] {
             std::filesystem::remove(file);
             std::filesystem::create_directory(file);
         },
         errno_text(EISDIR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        EXPECT_EQ(exchange(server.port(), ping), "");
        EXPECT_EQ(exchange(server.port(), "<api-key>corv_other</api-key>" + OTHER_REQUEST), "");
        const std::string line =
            fmt::format("vérification de la clé impossible : fichier des clés illisible ({}) : {}", file, c.cause);
        EXPECT_TRUE(server.process().wait_err_count(line, 2)) << server.process().err();
        std::filesystem::remove_all(file);
        testing::write_file(file, sound);
        EXPECT_EQ(exchange(server.port(), ping), accepted);
    }
    // The banner names the file for the administrator; nothing after it does.
    const std::string out = server.process().out();
    EXPECT_EQ(out.find(file, out.find("...\n")), std::string::npos) << out;
}

TEST(Server, PoolFailuresGetTheirAnswerAndTheServerGoesOn) {
    ServerProcess server({"--workers", "1", "--max-calc-seconds", "2", "--max-wait-seconds", "0.3"});
    const std::string time_out = short_answer_text(
        "error", "durée maximale de calcul dépassée (2 s) : réduisez la taille de l'étude (durée simulée, nombre de "
                 "pas, profils)");

    std::vector<pid_t> workers = wait_workers(server.pid(), 1);
    ASSERT_EQ(workers.size(), 1U);
    ASSERT_EQ(::kill(workers[0], SIGSTOP), 0);
    EXPECT_EQ(exchange(server.port(), protocol::DEMO_XML), time_out);
    EXPECT_TRUE(server.process().wait_out("calcul refusé ou interrompu (127.0.0.1:"));
    EXPECT_EQ(exchange(server.port(), OTHER_REQUEST), expected(OTHER_REQUEST));

    // Busy: the one worker is stalled by a first client; a second waits 0.3 s and is refused.
    workers = wait_workers(server.pid(), 1);
    ASSERT_EQ(workers.size(), 1U);
    ASSERT_EQ(::kill(workers[0], SIGSTOP), 0);
    auto first = std::async(std::launch::async, [&] { return exchange(server.port(), protocol::DEMO_XML); });
    ASSERT_TRUE(testing::wait_request_queued(workers[0]));
    EXPECT_EQ(exchange(server.port(), OTHER_REQUEST),
              short_answer_text("error", "serveur occupé (1 calculs en cours) : réessayez dans un instant"));
    EXPECT_EQ(first.get(), time_out);

    // A worker killed in the middle of a calculation.
    workers = wait_workers(server.pid(), 1);
    ASSERT_EQ(workers.size(), 1U);
    ASSERT_EQ(::kill(workers[0], SIGSTOP), 0);
    auto killed = std::async(std::launch::async, [&] { return exchange(server.port(), protocol::DEMO_XML); });
    ASSERT_TRUE(testing::wait_request_queued(workers[0]));
    ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
    EXPECT_EQ(killed.get(),
              short_answer_text("error", "le processus de calcul s'est arrêté (mémoire insuffisante ?) : réessayez"));
    EXPECT_EQ(exchange(server.port(), protocol::DEMO_XML), expected(protocol::DEMO_XML));
    EXPECT_EQ(wait_workers(server.pid(), 1).size(), 1U);
}

// The one worker computes for one address, which has a second request waiting: a request of another address is
// not refused as busy past its waiting limit, since the first address holds more than its share of the workers;
// it has the worker as soon as the calculation under way ends. The first address's second request is refused as
// before: its address holds its share already.
TEST(Server, AnotherAddressIsNotRefusedBusyWhileOneHoldsMoreThanItsShare) {
    ServerProcess server({"--workers", "1", "--max-wait-seconds", "1", "--max-calc-seconds", "30"});
    const std::vector<pid_t> workers = wait_workers(server.pid(), 1);
    ASSERT_EQ(workers.size(), 1U);
    const testing::Resources start = testing::settled_resources(server.pid());
    ASSERT_EQ(::kill(workers[0], SIGSTOP), 0);  // a long calculation
    auto first = std::async(std::launch::async,
                            [&] { return exchange(server.port(), protocol::DEMO_XML, false, "127.0.0.2"); });
    ASSERT_TRUE(testing::wait_request_queued(workers[0]));
    auto second = std::async(std::launch::async,
                             [&] { return exchange(server.port(), OTHER_REQUEST, false, "127.0.0.2"); });
    auto other = std::async(std::launch::async,
                            [&] { return exchange(server.port(), OTHER_REQUEST, false, "127.0.0.3"); });
    EXPECT_EQ(second.get(),
              short_answer_text("error", "serveur occupé (1 calculs en cours) : réessayez dans un instant"));
    // By then the other address's own limit has passed as well; half a second more makes sure of it.
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::kill(workers[0], SIGCONT), 0);
    EXPECT_EQ(first.get(), expected(protocol::DEMO_XML));
    EXPECT_EQ(other.get(), expected(OTHER_REQUEST));
    EXPECT_EQ(testing::wait_resources(server.pid(), start), start);
}

// One address over its share of held bytes (here 1 MiB) starts no new calculation until they drain: a client that
// does not read an answer of some 1.5 MB keeps the next request of its address waiting, while another address is
// served at once. That answer, larger than the share, was computed since its address held nothing else, and it
// goes out whole and as computed once read; then the waiting request is computed.
TEST(Server, AnAddressOverItsShareOfHeldBytesWaitsForThemToDrain) {
    ServerProcess server({"--workers", "2", "--max-held-mib-per-address", "1"});
    EXPECT_TRUE(server.process().wait_out("requêtes et réponses tenues : 1 Mio au plus par adresse, "));
    ASSERT_EQ(wait_workers(server.pid(), 2).size(), 2U);
    const testing::Resources start = testing::settled_resources(server.pid());
    const std::string large = testing::feeder_request(3000);
    const std::string answer = expected(large);
    ASSERT_GT(answer.size(), std::size_t{1} << 20);
    // A reader that takes nothing for now, behind small buffers: the server holds most of its answer.
    const int held = connect_to(server.port(), "127.0.0.2");
    const int small = 65536;
    ::setsockopt(held, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_bytes(held, large);
    ASSERT_TRUE(server.process().wait_out_count("requête de 127.0.0.2:", 1));
    const int waiting = connect_to(server.port(), "127.0.0.2");
    send_bytes(waiting, OTHER_REQUEST);
    ASSERT_TRUE(server.process().wait_out_count("requête de 127.0.0.2:", 2));
    EXPECT_EQ(exchange(server.port(), OTHER_REQUEST, false, "127.0.0.3"), expected(OTHER_REQUEST));
    // A request let in would be answered in milliseconds; this one waits for the bytes of its address.
    pollfd entry{.fd = waiting, .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&entry, 1, 1000), 0);
    EXPECT_EQ(read_to_close(held), answer);
    ::close(held);
    EXPECT_EQ(read_to_close(waiting), expected(OTHER_REQUEST));
    ::close(waiting);
    EXPECT_EQ(testing::wait_resources(server.pid(), start), start);
}

// The calculation limit reaches the solvers, in a worker and in the connection thread alike. With 1 s nothing
// is left beyond the margin the solver keeps for the answer, so the answer says so at once instead of the
// pool's overrun error; with 40 s the dispatch answers as it does without any limit.
TEST(Server, CalculationLimitReachesTheSolvers) {
    const std::string no_time = [] {
        const core::CalculationDeadline passed(0.0);
        return expected(DISPATCH_REQUEST);
    }();
    ASSERT_NE(no_time.find("durée maximale de calcul presque atteinte : plus de temps pour l'optimisation"),
              std::string::npos)
        << no_time;
    const std::string answered = expected(DISPATCH_REQUEST);
    ASSERT_NE(answered.find("<solver-status>optimal</solver-status>"), std::string::npos) << answered;
    for (const std::string workers : {"1", "0"}) {
        SCOPED_TRACE(workers);
        ServerProcess limited({"--workers", workers, "--max-calc-seconds", "1"});
        EXPECT_EQ(exchange(limited.port(), DISPATCH_REQUEST), no_time);
        ServerProcess roomy({"--workers", workers, "--max-calc-seconds", "40"});
        EXPECT_EQ(exchange(roomy.port(), DISPATCH_REQUEST), answered);
    }
}

TEST(Server, WorkersHoldOnlyTheirOwnDescriptors) {
    ServerProcess server({"--workers", "1"});
    const int client = connect_to(server.port());  // open while a replacement worker is spawned
    send_bytes(client, "<solve>");
    std::vector<pid_t> workers = wait_workers(server.pid(), 1);
    ASSERT_EQ(workers.size(), 1U);
    ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
    for (int i = 0; i < 1000 && testing::process_state(workers[0]) != 'Z'; ++i) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(exchange(server.port(), OTHER_REQUEST),
              short_answer_text("error", "processus de calcul indisponible : réessayez"));
    workers = wait_workers(server.pid(), 1);
    ASSERT_EQ(workers.size(), 1U);
    const auto open_descriptors = [&] {
        std::vector<std::string> descriptors;
        DIR* fds = ::opendir(("/proc/" + std::to_string(workers[0]) + "/fd").c_str());
        while (const dirent* entry = fds != nullptr ? ::readdir(fds) : nullptr) {
            if (entry->d_name[0] != '.') {
                descriptors.emplace_back(entry->d_name);
            }
        }
        if (fds != nullptr) ::closedir(fds);
        std::sort(descriptors.begin(), descriptors.end());
        return descriptors;
    };
    // Standard input, output and error, and its own end of the socket pair: no client socket, no listener.
    // A worker just started may briefly hold files of its own (a sanitizer's runtime reads its memory map
    // at start-up); an inherited descriptor stays for the worker's whole life, so waiting never hides one.
    const std::vector<std::string> expected_descriptors{"0", "1", "2", "3"};
    std::vector<std::string> descriptors = open_descriptors();
    for (int i = 0; i < 500 && descriptors != expected_descriptors; ++i) {
        std::this_thread::sleep_for(10ms);
        descriptors = open_descriptors();
    }
    EXPECT_EQ(descriptors, expected_descriptors);
    ::close(client);
}

// Steady senders above the rate floor are answered though they take longer than the grace; a client that
// trickles a byte now and then, each well within the silence bound, is cut once the grace is over and told why.
TEST(Server, SteadySlowSendersAreAnsweredAndTricklersCut) {
    ServerProcess server(testing::SLOW_SENDER_OPTIONS);
    for (const testing::SlowSender& sender : testing::SLOW_SENDERS) {
        SCOPED_TRACE(sender.name);
        const std::string request = testing::padded_request(sender.bytes);
        const int fd = connect_to(server.port());
        ASSERT_TRUE(testing::send_at_rate(fd, request, sender.rate));
        EXPECT_EQ(read_to_close(fd), expected(request));
        ::close(fd);
    }
    // A byte every 100 ms, for up to 20 s.
    const int fd = connect_to(server.port());
    const std::optional<std::string> seen = testing::trickle_until_closed(fd, "<solve>", 100ms, 200);
    ::close(fd);
    ASSERT_TRUE(seen.has_value()) << "the trickling client was never cut off";
    EXPECT_TRUE(std::regex_match(*seen, std::regex(testing::TRICKLER_CUT))) << *seen;
    EXPECT_TRUE(server.process().wait_out("réception interrompue (127.0.0.1:"));
}

TEST(Server, IdleClientDoesNotHoldOthers) {
    ServerProcess server({"--workers", "1"});
    const int idle = connect_to(server.port());
    send_bytes(idle, "<solve>loadFlow</solve>");  // and then nothing, for longer than the others take
    EXPECT_EQ(exchange(server.port(), "<ping/>"), FREE_PING);
    EXPECT_EQ(exchange(server.port(), OTHER_REQUEST), expected(OTHER_REQUEST));
    ::close(idle);
}

std::string saturated(const std::string& reason) {
    return short_answer_text("error", "serveur saturé : " + reason + " ; réessayez dans un instant");
}

// Tries the exchange until it gives `wanted`: a place comes back as its connection thread ends, just after
// its client has read the answer.
bool answered_in_time(int port, const std::string& request, const std::string& wanted, const char* source) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (exchange(port, request, false, source) == wanted) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// One address that holds its cap does not keep another from being served; a connection beyond the cap of
// its address, or beyond the process's, gets a refusal that says which and that it may retry, whatever it
// sent (a ping included); a place comes back when its connection ends. The connections that hold the places
// have sent the start of a request, enough for minutes at the floor this server keeps (a byte a second), so
// that none of them is taken for a silent one that gives way.
TEST(Server, OneAddressAtItsCapLeavesTheOthersServed) {
    ServerProcess server({"--workers", "1", "--max-connections-per-address", "2", "--max-connections", "4",
                          "--rate-floor", "1"});
    EXPECT_TRUE(
        server.process().wait_out("connexions simultanées : 4 au plus, 2 par adresse (limite de descripteurs : "));
    const std::string start = "<!-- " + std::string(300, 'x') + " -->";
    const auto working = [&](const char* source) {
        const int fd = connect_to(server.port(), source);
        send_bytes(fd, start);
        return fd;
    };
    // Accepted in order: by the time a later connection is, these hold their places.
    const int held[2] = {working("127.0.0.2"), working("127.0.0.2")};
    const std::string address_full = saturated("déjà 2 connexions de cette adresse");
    EXPECT_EQ(exchange(server.port(), "", false, "127.0.0.2"), address_full);
    EXPECT_EQ(exchange(server.port(), "<ping/>", false, "127.0.0.2"), address_full);
    EXPECT_EQ(exchange(server.port(), OTHER_REQUEST, false, "127.0.0.2"), address_full);
    EXPECT_EQ(exchange(server.port(), OTHER_REQUEST, false, "127.0.0.3"), expected(OTHER_REQUEST));
    EXPECT_TRUE(server.process().wait_out("connexion refusée de 127.0.0.2:"));

    // The last two places of the process, for two connections of 127.0.0.5, are free once the exchange of
    // 127.0.0.3 is over and the server has seen its client's close. A third connection of 127.0.0.5 refused at
    // the cap of its address proves that both hold theirs.
    std::vector<int> rest;
    for (int attempt = 0; attempt < 200 && rest.empty(); ++attempt) {
        rest = {working("127.0.0.5"), working("127.0.0.5")};
        if (exchange(server.port(), "<ping/>", false, "127.0.0.5") != address_full) {
            for (const int fd : rest) {
                ::close(fd);
            }
            rest.clear();
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_EQ(rest.size(), 2U) << "the place of 127.0.0.3 never came back";
    // The process is full: a connection is refused whatever its address.
    EXPECT_EQ(exchange(server.port(), "<ping/>", false, "127.0.0.4"), saturated("déjà 4 connexions ouvertes"));

    send_bytes(held[0], OTHER_REQUEST);
    EXPECT_EQ(read_to_close(held[0]), expected(start + OTHER_REQUEST));
    ::close(held[0]);
    EXPECT_TRUE(answered_in_time(server.port(), "<ping/>", FREE_PING, "127.0.0.4"));
    for (const int fd : {held[1], rest[0], rest[1]}) {
        ::close(fd);
    }
    EXPECT_TRUE(answered_in_time(server.port(), "<ping/>", FREE_PING, "127.0.0.2"));
}

std::string address(int k) { return fmt::format("127.0.0.{}", k); }

// At the process's cap, connections that have sent nothing, or a few bytes and then nothing, give way to clients
// that send their request promptly, whatever the addresses of either: the crowd reopens a connection after each
// client served, as a crowd that keeps the server full would, and each connection closed is told why. A reopened
// one is let in beyond the cap only to show, within a second, that it works.
TEST(Server, SilentConnectionsGiveWayAtTheProcessCap) {
    ServerProcess server({"--workers", "1", "--max-connections", "8", "--max-connections-per-address", "2"});
    ASSERT_EQ(exchange(server.port(), "<ping/>"), FREE_PING);
    const testing::Resources start = testing::settled_resources(server.pid());
    std::vector<int> crowd;
    for (int k = 2; k <= 9; ++k) {
        crowd.push_back(connect_to(server.port(), address(k).c_str()));
        if (k % 2 == 0) {
            send_bytes(crowd.back(), "<solve>");  // a start, then nothing
        }
    }
    // Past the lag behind the floor that a connection must have before it is taken for a silent one.
    std::this_thread::sleep_for(1500ms);
    constexpr int served = 6;
    for (int k = 10; k < 10 + served; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(exchange(server.port(), OTHER_REQUEST, false, address(k).c_str()), expected(OTHER_REQUEST));
        crowd.push_back(connect_to(server.port(), address(k + served).c_str()));
    }
    // The first client needed a silent one's place. The connections the crowd reopens while the process is full wait
    // in the kernel until their first bytes, or a second, have come, and may find a free place by then.
    EXPECT_TRUE(server.process().wait_out_count("fermée pour faire place à une autre", 1));
    int told = 0;
    for (const int fd : crowd) {
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&entry, 1, 0) > 0) {
            EXPECT_EQ(read_to_close(fd), saturated("déjà 8 connexions ouvertes"));
            ++told;
        }
        ::close(fd);
    }
    // Those that gave way, and any the crowd reopened that showed nothing in their second on probation.
    EXPECT_GE(told, 1);
    EXPECT_EQ(testing::wait_resources(server.pid(), start), start);
}

// A crowd that reconnects as fast as it can, each time from another address, and never sends a byte: it fills the
// process's places and the places of those let in beyond the cap, and it never takes a place from a client that
// sends its request promptly, nor keeps one from it, whether the request leaves with the connection or a moment
// after it.
TEST(Server, SilentCrowdReconnectingAtOnceNeverTakesAPromptClientsPlace) {
    ServerProcess server({"--workers", "1", "--max-connections", "8"});
    ASSERT_EQ(exchange(server.port(), "<ping/>"), FREE_PING);
    const testing::Resources start = testing::settled_resources(server.pid());
    std::atomic<bool> stop = false;
    std::thread crowd([&] {
        // Up to 300 sockets held at once; each one the server closes is reopened at once from another address.
        std::vector<pollfd> open;
        for (unsigned k = 0; !stop; ++k) {
            if (open.size() < 300) {
                const std::string source = fmt::format("127.0.{}.{}", 1 + k / 250 % 200, 1 + k % 250);
                try {
                    open.push_back({.fd = connect_to(server.port(), source.c_str()), .events = POLLIN, .revents = 0});
                } catch (const std::runtime_error&) {
                }
            }
            if (::poll(open.data(), open.size(), 0) > 0) {
                std::erase_if(open, [](const pollfd& p) {
                    if (p.revents == 0) return false;
                    ::close(p.fd);
                    return true;
                });
            }
        }
        for (const pollfd& p : open) ::close(p.fd);
    });
    // Past the lag behind the floor that a connection must have before it is taken for a silent one.
    std::this_thread::sleep_for(1500ms);
    for (int k = 10; k < 20; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(exchange(server.port(), OTHER_REQUEST, false, address(k).c_str()), expected(OTHER_REQUEST));
        const int fd = connect_to(server.port(), address(k + 10).c_str());
        std::this_thread::sleep_for(20ms);
        send_bytes(fd, OTHER_REQUEST);
        EXPECT_EQ(read_to_close(fd), expected(OTHER_REQUEST));
        ::close(fd);
    }
    stop = true;
    crowd.join();
    EXPECT_EQ(testing::wait_resources(server.pid(), start), start);
}

// A client that runs as many loops from its address as the address may hold connections is never refused: each
// place comes back as soon as the answer is written and the client has closed its side, before the thread of the
// connection has seen that close.
TEST(Server, ClientLoopsAtTheAddressCapAreNeverRefused) {
    ServerProcess server({"--workers", "2", "--max-connections-per-address", "2"});
    ASSERT_EQ(exchange(server.port(), "<ping/>"), FREE_PING);
    const testing::Resources start = testing::settled_resources(server.pid());
    std::atomic<int> refused = 0;
    std::vector<std::thread> loops;
    for (int loop = 0; loop < 2; ++loop) {
        loops.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                if (exchange(server.port(), "<ping/>", false, "127.0.0.2") != FREE_PING) ++refused;
            }
        });
    }
    for (std::thread& loop : loops) loop.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(testing::wait_resources(server.pid(), start), start);
}

// The log's lines that hold `piece`, once they stand for `connections` connections or ten seconds have passed.
testing::Logged wait_logged(testing::Process& process, std::string_view piece, int connections) {
    static_cast<void>(process.wait_out_count(std::string(piece), static_cast<std::size_t>(connections)));
    return testing::logged(process.out(), piece);
}

// A crowd refused at a cap writes one log line a second at most, and the lines' counts add up to the crowd.
TEST(Server, RefusalsAreLoggedOnceASecondWithTheirCount) {
    ServerProcess server({"--workers", "0", "--max-connections-per-address", "1"});
    const int held = connect_to(server.port(), "127.0.0.2");
    const std::string refused = saturated("déjà 1 connexion de cette adresse");
    constexpr int crowd = 60;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < crowd; ++i) {
        ASSERT_EQ(exchange(server.port(), "<ping/>", false, "127.0.0.2"), refused) << i;
        std::this_thread::sleep_for(20ms);  // a crowd that lasts over a second
    }
    const testing::Logged lines = wait_logged(server.process(), "connexion refusée de 127.0.0.2:", crowd);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(lines.connections, crowd) << server.process().out();
    // The first line at once, then one a second at most, the last one second after the last refusal at most.
    EXPECT_LE(static_cast<double>(lines.lines.size()), seconds + 2.0) << server.process().out();
    EXPECT_GE(lines.lines.size(), 2U);
    EXPECT_TRUE(std::regex_match(lines.lines.front(), std::regex("connexion refusée de 127\\.0\\.0\\.2:[0-9]+ : "
                                                                 "déjà 1 connexion de cette adresse")))
        << lines.lines.front();
    ::close(held);
}

// A storm of connections that reset at once, from an address below its cap, writes one line a second at most
// too, and the lines' counts add up to the storm; a client served meanwhile still has the line of its request.
TEST(Server, ResetStormIsLoggedOnceASecondWithItsCount) {
    ServerProcess server({"--workers", "0"});
    const testing::Resources held_at_start = testing::settled_resources(server.pid());
    constexpr int storm = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < storm; ++i) {
        const int fd = connect_to(server.port(), "127.0.0.2");
        const linger reset{.l_onoff = 1, .l_linger = 0};  // the close sends a reset, not an end of stream
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        std::this_thread::sleep_for(5ms);  // a storm that lasts over a second
    }
    EXPECT_EQ(exchange(server.port(), OTHER_REQUEST, false, "127.0.0.3"), expected(OTHER_REQUEST));
    const testing::Logged lines = wait_logged(server.process(), "réception interrompue (127.0.0.2:", storm);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(lines.connections, storm) << server.process().out();
    EXPECT_LE(static_cast<double>(lines.lines.size()), seconds + 2.0) << server.process().out();
    EXPECT_TRUE(std::regex_match(lines.lines.front(),
                                 std::regex("réception interrompue \\(127\\.0\\.0\\.2:[0-9]+\\) : " +
                                            errno_text(ECONNRESET))))
        << lines.lines.front();
    EXPECT_TRUE(server.process().wait_out("requête de 127.0.0.3:"));
    EXPECT_EQ(testing::wait_resources(server.pid(), held_at_start), held_at_start);
}

// Out of descriptors, the accepting loop waits for some to come back: it neither spins nor ends, writes a
// line a second at most, and the waiting connection is served once descriptors are there again.
TEST(Server, AcceptingOutOfDescriptorsWaitsWithoutSpinning) {
    ServerProcess server({"--workers", "0"});
    rlimit before{};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    // The standard streams take 0 to 2: no new descriptor can be had.
    const rlimit none{.rlim_cur = 3, .rlim_max = before.rlim_max};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &none, nullptr), 0);
    const int waiting = connect_to(server.port());
    send_bytes(waiting, "<ping/>");
    const auto cpu = [&server] {
        const std::string stat = testing::read_file("/proc/" + std::to_string(server.pid()) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; i < 14; ++i) fields >> field;
        long user = 0;
        long system = 0;
        fields >> user >> system;
        return user + system;  // clock ticks
    };
    const long cpu_before = cpu();
    const auto start = std::chrono::steady_clock::now();
    const std::string line = "connexion non acceptée : " + errno_text(EMFILE);
    EXPECT_TRUE(server.process().wait_err_count(line, 1));
    std::this_thread::sleep_for(1500ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu_seconds = static_cast<double>(cpu() - cpu_before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
    EXPECT_EQ(read_to_close(waiting), FREE_PING);
    ::close(waiting);
    // A spinning loop would take about all of the time; waiting takes next to none.
    EXPECT_LT(cpu_seconds, 0.5 * seconds);
    const std::string err = server.process().err();
    EXPECT_LE(static_cast<double>(testing::logged(err, line).lines.size()), seconds + 2.0) << err;
}

TEST(Server, StopsOnSignalAndLeavesNoWorkerBehind) {
    auto server = std::make_unique<testing::Process>(
        std::vector<std::string>{"--host", "127.0.0.1", "--port", "0", "--workers", "3"});
    ASSERT_TRUE(server->wait_out("...\n"));
    const std::vector<pid_t> workers = wait_workers(server->pid(), 3);
    ASSERT_EQ(workers.size(), 3U);
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    EXPECT_EQ(server->wait_exit(10s), 0);
    for (const pid_t pid : workers) {
        EXPECT_EQ(testing::process_state(pid), 0) << pid;
    }

    // A server that dies without closing its pool takes its workers with it.
    server = std::make_unique<testing::Process>(
        std::vector<std::string>{"--host", "127.0.0.1", "--port", "0", "--workers", "2"});
    ASSERT_TRUE(server->wait_out("...\n"));
    const std::vector<pid_t> orphans = wait_workers(server->pid(), 2);
    ASSERT_EQ(orphans.size(), 2U);
    ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
    ASSERT_TRUE(server->wait_exit(10s).has_value());
    for (const pid_t pid : orphans) {
        for (int i = 0; i < 2000 && testing::process_state(pid) != 0 && testing::process_state(pid) != 'Z'; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        const char state = testing::process_state(pid);
        EXPECT_TRUE(state == 0 || state == 'Z') << "worker " << pid << " outlived its server";
    }
}

TEST(Server, StartUpFailuresEndTheProgram) {
    ServerProcess first({"--workers", "0"});
    const testing::RunResult taken =
        run_program({"--host", "127.0.0.1", "--port", std::to_string(first.port()), "--workers", "0"});
    EXPECT_NE(taken.status, 0);
    EXPECT_NE(taken.err.find("écoute impossible sur 127.0.0.1:" + std::to_string(first.port())), std::string::npos)
        << taken.err;
    EXPECT_EQ(taken.out.find("en attente"), std::string::npos);

    const TempDir dir;
    ::mkdir(dir.file("keys").c_str(), 0700);  // exists but cannot be read as a file
    const testing::RunResult keys = run_program({"--host", "127.0.0.1", "--port", "0", "--keys", dir.file("keys")});
    EXPECT_NE(keys.status, 0);
    EXPECT_NE(keys.err.find("fichier des clés illisible"), std::string::npos) << keys.err;
}

}  // namespace
}  // namespace tarvolt::server
