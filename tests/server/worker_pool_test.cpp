#include "server/worker_pool.hpp"

#include <sys/stat.h>

#include <csignal>
#include <future>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "protocol/demo_request.hpp"
#include "protocol/solve.hpp"
#include "server/server_harness.hpp"

namespace tarvolt::server {
namespace {

using namespace std::chrono_literals;
using testing::process_state;
using testing::wait_workers;

const std::string TIME_OUT_1S =
    "durée maximale de calcul dépassée (1 s) : réduisez la taille de l'étude (durée simulée, nombre de pas, profils)";
const std::string DIED = "le processus de calcul s'est arrêté (mémoire insuffisante ?) : réessayez";

// A request whose answer differs from the demonstration's, to tell one client's answer from another's.
const std::string OTHER_REQUEST = "<solve>linearSystem</solve><dipoles><dipole><type>Resistor</type><Id>7</Id>"
                                  "<R>5.0</R></dipole></dipoles>";

std::string calc_error_of(WorkerPool& pool, std::string_view text) {
    try {
        static_cast<void>(pool.run(text));
    } catch (const core::CalcError& error) {
        return error.what();
    }
    return "(answered)";
}

TEST(WorkerPool, AnswersAreThoseOfTheRequestEntry) {
    WorkerPool pool(TARVOLT_SERVER_EXE, 2);
    // A large request checks that whole messages cross the socket pair in both directions.
    std::string large(5'000'000, ' ');
    large = "<solve>loadFlow</solve>" + large + "<dipoles></dipoles>";
    for (const std::string& text : {std::string(protocol::DEMO_XML), OTHER_REQUEST, std::string("<not xml"), large}) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_EQ(pool.run(text), protocol::solve(text).answer);
    }
    EXPECT_EQ(pool.stats().calculs, 4);
    EXPECT_EQ(pool.busy(), 0);
    EXPECT_TRUE(pool.last_duration().has_value());
}

TEST(WorkerPool, SizeIsAtLeastOne) {
    for (const int size : {0, -3}) {
        SCOPED_TRACE(size);
        WorkerPool pool(TARVOLT_SERVER_EXE, size);
        EXPECT_EQ(pool.size(), 1);
        EXPECT_EQ(wait_workers(::getpid(), 1).size(), 1U);
    }
}

TEST(WorkerPool, ProgramThatCannotStartFailsThePool) {
    try {
        WorkerPool pool("/nonexistent/tarvoltnetwork", 2);
        ADD_FAILURE() << "a pool without workers was created";
    } catch (const core::ServerError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "processus de calcul non démarré (/nonexistent/tarvoltnetwork) : No such file or directory");
    }
}

TEST(WorkerPool, OverrunWorkerIsKilledAndNeverAnswersTheNextClient) {
    WorkerPool pool(TARVOLT_SERVER_EXE, 1, 1.5, 5.0);
    const std::vector<pid_t> before = wait_workers(::getpid(), 1);
    ASSERT_EQ(before.size(), 1U);
    ASSERT_EQ(::kill(before[0], SIGSTOP), 0);  // a stalled calculation

    EXPECT_EQ(calc_error_of(pool, protocol::DEMO_XML), TIME_OUT_1S);  // 1.5 s is written as 1 s
    EXPECT_EQ(process_state(before[0]), 0) << "the overrun worker must be killed and reaped";
    // Had the stalled worker been kept, resuming it would put the demonstration's answer in the pipe.
    ::kill(before[0], SIGCONT);
    EXPECT_EQ(pool.run(OTHER_REQUEST), protocol::solve(OTHER_REQUEST).answer);

    const std::vector<pid_t> after = wait_workers(::getpid(), 1);
    ASSERT_EQ(after.size(), 1U);
    EXPECT_NE(after[0], before[0]);
    const PoolStats stats = pool.stats();
    EXPECT_EQ(stats.duree_depassee, 1);
    EXPECT_EQ(stats.remplaces, 1);
    EXPECT_EQ(stats.calculs, 1);
    EXPECT_EQ(pool.busy(), 0);
}

TEST(WorkerPool, WorkerKilledDuringCalculationIsNoticedAtOnce) {
    WorkerPool pool(TARVOLT_SERVER_EXE, 1, 60.0, 5.0);
    const std::vector<pid_t> before = wait_workers(::getpid(), 1);
    ASSERT_EQ(before.size(), 1U);
    ASSERT_EQ(::kill(before[0], SIGSTOP), 0);
    auto pending = std::async(std::launch::async, [&] { return calc_error_of(pool, protocol::DEMO_XML); });
    ASSERT_TRUE(testing::wait_request_queued(before[0]));
    ASSERT_EQ(::kill(before[0], SIGKILL), 0);
    // Far less than the 60 s limit: the end of the worker shows as the end of its stream.
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pending.get(), DIED);
    EXPECT_EQ(pool.run(protocol::DEMO_XML), protocol::solve(protocol::DEMO_XML).answer);
    EXPECT_EQ(pool.stats().remplaces, 1);
    EXPECT_EQ(pool.stats().duree_depassee, 0);
}

TEST(WorkerPool, WorkerFoundEndedIsReplacedAndTheRequestRefused) {
    WorkerPool pool(TARVOLT_SERVER_EXE, 1);
    const std::vector<pid_t> before = wait_workers(::getpid(), 1);
    ASSERT_EQ(before.size(), 1U);
    ASSERT_EQ(::kill(before[0], SIGKILL), 0);
    for (int i = 0; i < 1000 && process_state(before[0]) != 'Z'; ++i) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(calc_error_of(pool, protocol::DEMO_XML), "processus de calcul indisponible : réessayez");
    EXPECT_EQ(pool.stats().remplaces, 1);
    EXPECT_EQ(pool.stats().calculs, 0);
    EXPECT_EQ(pool.run(protocol::DEMO_XML), protocol::solve(protocol::DEMO_XML).answer);
}

TEST(WorkerPool, BusyPoolRefusesAfterTheWaitingLimit) {
    WorkerPool pool(TARVOLT_SERVER_EXE, 1, 2.0, 0.3);
    const std::vector<pid_t> before = wait_workers(::getpid(), 1);
    ASSERT_EQ(before.size(), 1U);
    ASSERT_EQ(::kill(before[0], SIGSTOP), 0);
    auto stalled = std::async(std::launch::async, [&] { return calc_error_of(pool, protocol::DEMO_XML); });
    for (int i = 0; i < 1000 && pool.busy() == 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(pool.busy(), 1);
    // The number is the pool's size, not how many wait.
    EXPECT_EQ(calc_error_of(pool, OTHER_REQUEST), "serveur occupé (1 calculs en cours) : réessayez dans un instant");
    EXPECT_EQ(stalled.get(), "durée maximale de calcul dépassée (2 s) : réduisez la taille de l'étude (durée "
                             "simulée, nombre de pas, profils)");
    EXPECT_EQ(pool.stats().occupe, 1);
    EXPECT_EQ(pool.run(OTHER_REQUEST), protocol::solve(OTHER_REQUEST).answer);
}

// A stand-in for the worker program: a script that waits for a request, answers it with fixed bytes on
// the worker's descriptor, as a broken or hostile calculation process might, then lingers half a second.
std::string fake_worker(const testing::TempDir& dir, const std::string& name, const std::string& reply) {
    const std::string path = dir.file(name);
    testing::write_file(path, "#!/bin/sh\nhead -c 9 <&3 >/dev/null\nprintf '" + reply + "' >&3\nexec sleep 0.5\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(WorkerPool, MisbehavingWorkerNeverHandsItsBytesToAnotherClient) {
    const testing::TempDir dir;
    struct Case {
        std::string name;
        std::string reply;  // printf format: octal escapes for the frame header
        std::string first;  // what the first request gets
    };
    for (const Case& c : {
             Case{"garbage", "garbage!!and more", "réponse illisible du processus de calcul : réessayez"},
             Case{"error reply", "E\\005\\000\\000\\000\\000\\000\\000\\000oops!", "oops!"},
             Case{"torn reply", "A\\077\\000\\000\\000\\000\\000\\000\\000short", DIED},
             Case{"extra reply", "A\\003\\000\\000\\000\\000\\000\\000\\000oneA\\003\\000\\000\\000\\000\\000\\000\\000two",
                  "(answered)"},
         }) {
        SCOPED_TRACE(c.name);
        WorkerPool pool(fake_worker(dir, "worker.sh", c.reply), 1, 5.0, 5.0);
        EXPECT_EQ(calc_error_of(pool, "<ping/>"), c.first);
        // Whatever the first exchange left behind, the second request never receives it.
        const std::string second = calc_error_of(pool, "<ping/>");
        EXPECT_NE(second, "two");
        if (c.name == "extra reply") {
            EXPECT_EQ(second, "processus de calcul indisponible : réessayez");
        }
        EXPECT_GE(pool.stats().remplaces, 1);
    }
}

TEST(WorkerPool, CloseStopsIdleWorkers) {
    WorkerPool pool(TARVOLT_SERVER_EXE, 3);
    ASSERT_EQ(wait_workers(::getpid(), 3).size(), 3U);
    pool.close();
    EXPECT_TRUE(testing::workers_of(::getpid()).empty());
    pool.close();  // a second close finds the queue empty and returns
}

// The private memory a process has touched (its heap among it), in kB, counted page by page: the figures of
// /proc/<pid>/status are kept per processor and may lag by megabytes.
long private_kb(pid_t pid) {
    std::istringstream rollup(testing::read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.starts_with("Anonymous:")) return std::stol(line.substr(10));
    }
    return -1;
}

// A worker serves one request after another for the server's whole life: what a large request made it touch
// must go back to the system, or every worker would keep the memory of the largest request it ever served.
// (The sanitizers' allocators keep freed memory on purpose, so there the figure says nothing.)
TEST(WorkerPool, WorkerGivesBackTheMemoryOfALargeRequest) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator holds freed memory in quarantine";
#endif
    WorkerPool pool(TARVOLT_SERVER_EXE, 1);
    const std::vector<pid_t> workers = wait_workers(::getpid(), 1);
    ASSERT_EQ(workers.size(), 1U);
    // The small load flow first, so that what any calculation touches once (tables, caches) is in the idle
    // figure; after the large one it comes again, and its answer tells that the large one is over.
    const std::string small = testing::feeder_request(2);
    ASSERT_NE(pool.run(small).find("<status>ok</status>"), std::string::npos);
    const long idle = private_kb(workers[0]);
    ASSERT_GT(idle, 0);
    const std::string large = testing::feeder_request(8000);
    ASSERT_NE(pool.run(large).find("<status>ok</status>"), std::string::npos);
    ASSERT_NE(pool.run(small).find("<status>ok</status>"), std::string::npos);
    // The large calculation holds some 25 MB at its peak; a worker that keeps its heap grown shows most of it.
    EXPECT_LT(private_kb(workers[0]) - idle, 2048) << "idle " << idle << " kB";
}

}  // namespace
}  // namespace tarvolt::server
