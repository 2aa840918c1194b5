// Load on the real server over loopback: the demonstration request from 64 concurrent clients through 8
// workers, with 1,000 idle connections held open the whole time; then the same while a random worker is
// killed every 100 ms. Bounded in count and in time; every request must get an answer, none may hang.
// Beside it, the latency of one IEEE 14 load flow after another with nothing else running, and the 32 loops of one
// address at its cap of 32 connections. TARVOLT_SERVER_PROGRAM names another build of the server to measure.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "case_files.hpp"
#include "protocol/demo_request.hpp"
#include "server/server_harness.hpp"

namespace {

using namespace std::chrono_literals;
namespace harness = tarvolt::server::testing;

constexpr int CLIENTS = 64;
constexpr int IDLE_CONNECTIONS = 1000;
// Below the server's 30 s receive limit, so the idle connections are still open when the load ends.
constexpr auto TIME_LIMIT = 20s;

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The value below which a share `p` of the sorted values lies; 0 for none.
double percentile_of(const std::vector<double>& ordered, double p) {
    return ordered.empty() ? 0.0
                           : ordered[std::min(ordered.size() - 1,
                                              static_cast<std::size_t>(p * static_cast<double>(ordered.size())))];
}

void serverLoad(benchmark::State& state) {
    const bool kill_workers = state.range(0) != 0;
    // The run with kills is longer, so that it sees some fifty of them.
    const int requests = kill_workers ? 60000 : 20000;
    raise_descriptor_limit();
    // Every client comes from the one loopback address: it stands for many machines, and their idle
    // connections together exceed the default cap in all.
    harness::ServerProcess server({"--workers", "8", "--max-calc-seconds", "5", "--max-wait-seconds", "5",
                                   "--max-connections-per-address", "4096", "--max-connections", "2048"});
    const std::string request(tarvolt::protocol::DEMO_XML);
    const std::string reference = harness::exchange(server.port(), request);

    std::vector<int> idle;
    for (int i = 0; i < IDLE_CONNECTIONS; ++i) {
        idle.push_back(harness::connect_to(server.port()));
    }

    std::atomic<int> next{0};
    std::atomic<int> answered{0};  // the demonstration's own answer
    std::atomic<int> refused{0};   // an error answer of the pool (dead worker, busy)
    std::atomic<int> failed{0};    // no answer, or an answer that is neither
    std::atomic<int> kills{0};
    std::atomic<bool> done{false};
    std::vector<std::vector<double>> latencies(CLIENTS);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + TIME_LIMIT;

    for (auto _ : state) {
        std::thread killer;
        if (kill_workers) {
            killer = std::thread([&] {
                std::mt19937 random(7);
                while (!done) {
                    std::this_thread::sleep_for(100ms);
                    const std::vector<pid_t> workers = harness::workers_of(server.pid());
                    if (!workers.empty()) {
                        ::kill(workers[random() % workers.size()], SIGKILL);
                        ++kills;
                    }
                }
            });
        }
        std::vector<std::thread> clients;
        for (int c = 0; c < CLIENTS; ++c) {
            clients.emplace_back([&, c] {
                while (next++ < requests && std::chrono::steady_clock::now() < deadline) {
                    const auto t0 = std::chrono::steady_clock::now();
                    std::string answer;
                    try {
                        answer = harness::exchange(server.port(), request);
                    } catch (const std::exception&) {
                        answer.clear();
                    }
                    latencies[c].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                    if (answer == reference) {
                        ++answered;
                    } else if (answer.starts_with("<status>error</status>\n<message>") && answer.ends_with("end\n")) {
                        ++refused;
                    } else {
                        ++failed;
                    }
                }
            });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        done = true;
        if (killer.joinable()) {
            killer.join();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Service continued for the idle connections too: each still gets its answer.
    int idle_answered = 0;
    for (const int fd : idle) {
        try {
            harness::send_bytes(fd, "<ping/>");
            idle_answered += harness::read_to_close(fd).starts_with("<status>ok</status>");
        } catch (const std::exception&) {
        }
        ::close(fd);
    }

    std::vector<double> all;
    for (const auto& list : latencies) {
        all.insert(all.end(), list.begin(), list.end());
    }
    std::sort(all.begin(), all.end());
    const int total = answered + refused + failed;
    state.counters["answers_per_s"] = static_cast<double>(answered + refused) / seconds;
    state.counters["p50_ms"] = percentile_of(all, 0.50);
    state.counters["p99_ms"] = percentile_of(all, 0.99);
    state.counters["max_ms"] = all.empty() ? 0.0 : all.back();
    state.counters["requests"] = total;
    state.counters["answered"] = answered.load();
    state.counters["refused"] = refused.load();
    state.counters["failed"] = failed.load();
    state.counters["kills"] = kills.load();
    state.counters["idle_answered"] = idle_answered;
    const bool server_alive = harness::exchange(server.port(), "<ping/>").starts_with("<status>ok</status>");
    state.counters["server_up"] = server_alive ? 1 : 0;
    if (failed > 0 || !server_alive) {
        state.SkipWithError("a request went without an answer, or the server went down");
    }
}
BENCHMARK(serverLoad)->Arg(0)->Arg(1)->ArgNames({"kills"})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// One IEEE 14 load flow after another on loopback, 4 workers, no other client: the time of a whole exchange, from
// the connect to the close, once the workers have each computed one.
void serverLatency(benchmark::State& state) {
    harness::ServerProcess server({"--workers", "4"});
    const std::string request = tarvolt::bench::readCase(TARVOLT_TEST_DATA "/ieee14-loadflow.xml");
    const std::string reference = harness::exchange(server.port(), request);
    for (int k = 0; k < 8; ++k) static_cast<void>(harness::exchange(server.port(), request));
    std::vector<double> latencies;
    int different = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string answer = harness::exchange(server.port(), request);
        latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        different += answer != reference;
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_ms"] = percentile_of(latencies, 0.50);
    state.counters["p99_ms"] = percentile_of(latencies, 0.99);
    state.counters["different"] = different;
    if (different > 0) state.SkipWithError("an answer differed from the first one");
}
BENCHMARK(serverLatency)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

// A client of one address that runs exactly as many loops as its address may hold connections (32 by default; 2
// with the cap set to 2), each exchange right after the one before: the exchanges refused for a place not yet
// given back.
void serverAddressLoops(benchmark::State& state) {
    const auto loops_count = static_cast<int>(state.range(0));
    harness::ServerProcess server({"--workers", "4", "--max-connections-per-address", std::to_string(loops_count)});
    const std::string ping = harness::exchange(server.port(), "<ping/>");
    const int exchanges = 64000 / loops_count;
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    for (auto _ : state) {
        std::vector<std::thread> loops;
        for (int l = 0; l < loops_count; ++l) {
            loops.emplace_back([&] {
                for (int i = 0; i < exchanges; ++i) {
                    std::string answer;
                    try {
                        answer = harness::exchange(server.port(), "<ping/>", false, "127.0.0.2");
                    } catch (const std::exception&) {
                    }
                    if (answer.find("serveur saturé") != std::string::npos) ++refused;
                    else if (answer != ping) ++other;
                }
            });
        }
        for (std::thread& loop : loops) loop.join();
    }
    state.counters["exchanges"] = loops_count * exchanges;
    state.counters["refused"] = refused.load();
    state.counters["other"] = other.load();
}
BENCHMARK(serverAddressLoops)->Arg(32)->Arg(2)->ArgNames({"loops"})->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);

}  // namespace
