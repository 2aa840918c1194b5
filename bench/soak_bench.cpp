// The soak: the real server under mixed load and faults for a long run, over loopback only.
//
// Two servers with access keys and 8 workers each, one plain and one TLS. 64 clients send, for
// TARVOLT_SOAK_SECONDS (600 by default), a mix of load flows of 14 to 2,869 buses, linear circuits,
// malformed and oversized requests, requests without a key and pings with and without one, each over
// either server. 1,000 idle connections are held open throughout (reopened when the server's receive
// limit closes them); a random worker is killed every 100 ms; one calculation in fifty is made to overrun
// its time limit by stopping the worker that computes it. Each second the servers' resident memory and
// open descriptors are sampled. At the end the servers are stopped and every worker process ever seen
// must be gone.
//
//   TARVOLT_SOAK_SECONDS=120 build/bin/tarvolt_bench --benchmark_filter=serverSoak
//
// Bounded in count (64 clients, 1,000 idle, the request mix) and in time (the duration, then at most 10 s
// of shutdown). A request without a complete answer, a server that goes down or an orphaned worker
// marks the run as failed.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "case_files.hpp"
#include "protocol/demo_request.hpp"
#include "server/server_harness.hpp"

namespace {

using namespace std::chrono_literals;
namespace harness = tarvolt::server::testing;
using Clock = std::chrono::steady_clock;

constexpr int CLIENTS = 64;
constexpr int IDLE_CONNECTIONS = 1000;
constexpr int WORKERS = 8;
constexpr int OVERRUN_EVERY = 50;
// Well above the 2,869-bus load flow (about 0.1 s), so only a stopped worker overruns.
constexpr int CALC_LIMIT_SECONDS = 2;

int soakSeconds() {
    const char* text = std::getenv("TARVOLT_SOAK_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 600;
    return std::clamp(seconds, 5, 24 * 3600);
}

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A self-signed certificate for the TLS server, made by the openssl command of the system.
void makeCertificate(const harness::TempDir& dir) {
    const std::string command = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
        "-keyout '{}' -out '{}' >/dev/null 2>&1",
        dir.file("key.pem"), dir.file("cert.pem"));
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
}

// A key made by the server's own key command; its text is the line of the output that starts with it.
std::string makeKey(const std::string& path) {
    const harness::RunResult made = harness::run_program({"--keys", path, "--new-key", "Banc d'endurance"});
    const std::size_t at = made.out.find("corv_");
    if (made.status != 0 || at == std::string::npos) throw std::runtime_error("key not created: " + made.err);
    return made.out.substr(at, made.out.find('\n', at) - at);
}

std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientContext() {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{SSL_CTX_new(TLS_client_method()), &SSL_CTX_free};
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    return context;
}

// One request, one answer over TLS; the empty text when the session fails.
std::string exchangeTls(SSL_CTX* context, int port, std::string_view request) {
    const int fd = harness::connect_to(port);
    std::string answer;
    std::unique_ptr<SSL, decltype(&SSL_free)> session(SSL_new(context), &SSL_free);
    SSL_set_fd(session.get(), fd);
    if (SSL_connect(session.get()) == 1) {
        std::size_t sent = 0;
        while (sent < request.size()) {
            const int n = SSL_write(session.get(), request.data() + sent,
                                    static_cast<int>(std::min<std::size_t>(request.size() - sent, 1 << 20)));
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        char buffer[65536];
        for (;;) {
            const int n = SSL_read(session.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ERR_clear_error();
    ::close(fd);
    return answer;
}

bool completeAnswer(const std::string& answer) {
    return (answer.starts_with("<status>ok</status>\n") || answer.starts_with("<status>error</status>\n")) &&
           answer.ends_with("\nend\n");
}

struct Sample {
    long rssKb = 0;
    int descriptors = 0;
};

Sample sample(pid_t pid) {
    Sample s;
    const std::string status = harness::read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmRSS:");
    if (at != std::string::npos) s.rssKb = std::atol(status.c_str() + at + 6);
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored)) {
        ++s.descriptors;
    }
    return s;
}

// Field 22 of the process status: its start time in clock ticks since boot; empty when it is gone.
std::string startTime(pid_t pid) {
    const std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int k = 3; k <= 22 && fields >> field; ++k) {
    }
    return field;
}

// A worker that is computing: running, or with a request waiting unread on its socket (descriptor 3).
bool computing(pid_t worker) {
    if (harness::process_state(worker) == 'R') return true;
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, worker, 0));
    if (process < 0) return false;
    const int borrowed = static_cast<int>(::syscall(SYS_pidfd_getfd, process, 3, 0));
    ::close(process);
    if (borrowed < 0) return false;
    int unread = 0;
    const bool queued = ::ioctl(borrowed, FIONREAD, &unread) == 0 && unread > 0;
    ::close(borrowed);
    return queued;
}

struct Mix {
    std::string ieee14;
    std::string pegase;
    std::string twoBus;
    std::string linear;
    std::vector<std::string> malformed;
    std::string oversized;
};

Mix requestMix() {
    Mix mix;
    mix.ieee14 = tarvolt::bench::readCase(TARVOLT_TEST_DATA "/ieee14-loadflow.xml");
    mix.pegase = tarvolt::bench::readCase(TARVOLT_BENCH_DATA "/case2869pegase-loadflow.xml.gz");
    mix.twoBus = tarvolt::bench::readCase(TARVOLT_TEST_DATA "/protocol/two_bus_loadflow.xml");
    // A divider: 10 V across 3 Ω and 2 Ω in series.
    mix.linear =
        "<solve>linearSystem</solve>\n<dipoles>\n"
        "<dipole><type>DCvoltageSource</type><Id>1</Id><E>10</E><port><Id>1</Id><IdConnectedPorts>[3]"
        "</IdConnectedPorts></port><port><Id>2</Id><IdConnectedPorts>[6]</IdConnectedPorts></port></dipole>\n"
        "<dipole><type>Resistor</type><Id>2</Id><R>3</R><port><Id>3</Id></port><port><Id>4</Id>"
        "<IdConnectedPorts>[5]</IdConnectedPorts></port></dipole>\n"
        "<dipole><type>Resistor</type><Id>3</Id><R>2</R><port><Id>5</Id></port><port><Id>6</Id></port>"
        "</dipole>\n</dipoles>\n";
    const std::string demo(tarvolt::protocol::DEMO_XML);
    mix.malformed = {
        demo.substr(0, demo.size() / 2) + "</dipoles>",                  // cut in the middle of an element
        "<solve>loadFlow</solve><dipoles><dipole><type>PQbus</type><Pload>1,5</Pload></dipole></dipoles>",
        "<dipoles><dipole><Id>inf</Id><port/><port/></dipole></dipoles>",
        "<!DOCTYPE x [<!ENTITY a \"b\">]><dipoles>&a;</dipoles>",
        "\xff\xfe<solve>\xc3</solve><dipoles></dipoles>",
        "<solve>shortCircuit</solve><dipoles></dipoles>",
    };
    // Past the 20 MB framing limit, without an end marker until its last bytes.
    mix.oversized.assign(21 * 1024 * 1024, ' ');
    mix.oversized += "</dipoles>";
    return mix;
}

struct Counts {
    std::atomic<long> requests{0};
    std::atomic<long> complete{0};
    std::atomic<long> incomplete{0};
    std::atomic<long> computed{0};   // an ok answer of a calculation
    std::atomic<long> refused{0};    // an error answer
    std::atomic<long> overruns{0};   // of those, the time limit
    std::atomic<long> calculations{0};
    std::atomic<long> kills{0};
    std::atomic<long> stops{0};
    std::atomic<long> idleReopened{0};
};

void serverSoak(benchmark::State& state) {
    const int seconds = soakSeconds();
    raiseDescriptorLimit();
    harness::TempDir dir;
    makeCertificate(dir);
    const std::string keysFile = dir.file("keys.txt");
    const std::string key = makeKey(keysFile);
    // Every client of the soak comes from the one loopback address: it stands for many machines, and their
    // idle connections together exceed the default cap in all.
    const std::vector<std::string> common{"--workers", std::to_string(WORKERS), "--max-calc-seconds",
                                          std::to_string(CALC_LIMIT_SECONDS), "--max-wait-seconds", "10",
                                          "--keys", keysFile, "--max-connections-per-address", "4096",
                                          "--max-connections", "2048"};
    std::vector<std::string> tlsArgs = common;
    tlsArgs.insert(tlsArgs.end(), {"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem")});
    auto plain = std::make_unique<harness::ServerProcess>(common);
    auto tls = std::make_unique<harness::ServerProcess>(tlsArgs);
    const pid_t servers[2] = {plain->pid(), tls->pid()};
    const int ports[2] = {plain->port(), tls->port()};
    const auto context = clientContext();

    const Mix mix = requestMix();
    const std::string keyed = "<api-key>" + key + "</api-key>\n";

    Counts counts;
    std::atomic<bool> done{false};
    // Every worker seen, with its start time: after the run a process of that number and start time is
    // the same worker, not a later process that reused the number.
    std::mutex seenLock;
    std::map<pid_t, std::string> seenWorkers;
    const auto workersOf = [&](int server) {
        std::vector<pid_t> found = harness::workers_of(servers[server]);
        const std::lock_guard guard(seenLock);
        for (const pid_t worker : found) {
            if (!seenWorkers.contains(worker)) seenWorkers[worker] = startTime(worker);
        }
        return found;
    };

    std::vector<std::vector<double>> latencies(CLIENTS);
    std::vector<std::vector<Sample>> samples(2);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);

    for (auto _ : state) {
        std::vector<std::thread> threads;
        // Faults: a random worker of a random server killed every 100 ms. A stopped worker is left to
        // overrun, so that its request sees the time limit rather than a death.
        threads.emplace_back([&] {
            std::mt19937 random(11);
            while (!done) {
                std::this_thread::sleep_for(100ms);
                std::vector<pid_t> workers = workersOf(static_cast<int>(random() % 2));
                std::erase_if(workers, [](pid_t w) { return harness::process_state(w) == 'T'; });
                if (!workers.empty() && ::kill(workers[random() % workers.size()], SIGKILL) == 0) ++counts.kills;
            }
        });
        // Overruns: after every fiftieth calculation sent, the worker computing one is stopped; the pool
        // must answer its request with the time-limit error, kill it and start another.
        threads.emplace_back([&] {
            std::mt19937 random(13);
            long next = OVERRUN_EVERY;
            while (!done) {
                std::this_thread::sleep_for(5ms);
                if (counts.calculations < next) continue;
                next += OVERRUN_EVERY;
                const int server = static_cast<int>(random() % 2);
                std::vector<pid_t> workers = workersOf(server);
                std::erase_if(workers, [](pid_t w) { return !computing(w); });
                if (!workers.empty() && ::kill(workers[random() % workers.size()], SIGSTOP) == 0) ++counts.stops;
            }
        });
        // Idle connections: opened up front, reopened as the server closes them.
        threads.emplace_back([&] {
            std::vector<pollfd> idle;
            for (int i = 0; i < IDLE_CONNECTIONS; ++i) {
                idle.push_back({harness::connect_to(ports[i % 2]), POLLIN, 0});
            }
            while (!done) {
                if (::poll(idle.data(), idle.size(), 200) <= 0) continue;
                for (std::size_t i = 0; i < idle.size(); ++i) {
                    if (idle[i].revents == 0) continue;
                    ::close(idle[i].fd);
                    try {
                        idle[i].fd = harness::connect_to(ports[i % 2]);
                        ++counts.idleReopened;
                    } catch (const std::exception&) {
                        idle[i].fd = -1;
                    }
                    idle[i].revents = 0;
                }
            }
            for (const pollfd& p : idle) {
                if (p.fd >= 0) ::close(p.fd);
            }
        });
        // The sampler: memory and descriptors of each server once a second.
        threads.emplace_back([&] {
            while (!done) {
                for (int s = 0; s < 2; ++s) samples[s].push_back(sample(servers[s]));
                for (int s = 0; s < 2; ++s) (void)workersOf(s);
                for (int k = 0; k < 10 && !done; ++k) std::this_thread::sleep_for(100ms);
            }
        });
        std::vector<std::thread> clients;
        for (int c = 0; c < CLIENTS; ++c) {
            clients.emplace_back([&, c] {
                std::mt19937 random(static_cast<unsigned>(100 + c));
                while (Clock::now() < deadline) {
                    const int server = static_cast<int>(random() % 2);
                    const int draw = static_cast<int>(random() % 1000);
                    std::string request;
                    bool calculation = true;
                    if (draw < 300) request = keyed + mix.ieee14;
                    else if (draw < 400) request = keyed + mix.twoBus;
                    else if (draw < 440) request = keyed + mix.pegase;
                    else if (draw < 600) request = keyed + mix.linear;
                    else {
                        calculation = false;
                        if (draw < 700) request = keyed + mix.malformed[random() % mix.malformed.size()];
                        else if (draw < 702) request = keyed + mix.oversized;
                        else if (draw < 780) request = mix.twoBus;  // no key: refused before any calculation
                        else if (draw < 880) request = keyed + "<ping/>";
                        else request = "<ping/>";
                    }
                    if (calculation) ++counts.calculations;
                    const auto t0 = Clock::now();
                    std::string answer;
                    try {
                        answer = server == 0 ? harness::exchange(ports[0], request)
                                             : exchangeTls(context.get(), ports[1], request);
                    } catch (const std::exception&) {
                        answer.clear();
                    }
                    latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    ++counts.requests;
                    if (!completeAnswer(answer)) {
                        ++counts.incomplete;
                        continue;
                    }
                    ++counts.complete;
                    if (answer.starts_with("<status>ok</status>")) {
                        counts.computed += calculation ? 1 : 0;
                    } else {
                        ++counts.refused;
                        if (answer.find("durée maximale de calcul dépassée") != std::string::npos) ++counts.overruns;
                    }
                }
            });
        }
        for (std::thread& client : clients) client.join();
        done = true;
        for (std::thread& thread : threads) thread.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    bool serversUp = true;
    for (int s = 0; s < 2; ++s) {
        const std::string pong = s == 0 ? harness::exchange(ports[0], keyed + "<ping/>")
                                        : exchangeTls(context.get(), ports[1], keyed + "<ping/>");
        serversUp = serversUp && pong.starts_with("<status>ok</status>");
    }
    for (int s = 0; s < 2; ++s) (void)workersOf(s);
    // Stopping the servers (SIGTERM, then waiting for their exit) must take every worker with them,
    // the stopped ones included.
    plain.reset();
    tls.reset();
    std::this_thread::sleep_for(1s);
    int orphans = 0;
    for (const auto& [worker, started] : seenWorkers) {
        orphans += !started.empty() && startTime(worker) == started ? 1 : 0;
    }

    std::vector<double> all;
    for (const auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    const auto percentile = [&](double p) {
        return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))];
    };
    // Warm-up: the first tenth of the run (at most a minute), while caches, pools and the idle
    // connections fill. Growth is measured from the end of the warm-up to the end of the run.
    const std::size_t warm = std::min<std::size_t>(60, static_cast<std::size_t>(seconds) / 10);
    for (int s = 0; s < 2; ++s) {
        const std::vector<Sample>& list = samples[s];
        if (list.size() <= warm) continue;
        long rssMax = 0;
        int fdMax = 0;
        for (std::size_t k = warm; k < list.size(); ++k) {
            rssMax = std::max(rssMax, list[k].rssKb);
            fdMax = std::max(fdMax, list[k].descriptors);
        }
        const std::string name = s == 0 ? "plain" : "tls";
        state.counters[name + "_rss_warm_MB"] = static_cast<double>(list[warm].rssKb) / 1024.0;
        state.counters[name + "_rss_end_MB"] = static_cast<double>(list.back().rssKb) / 1024.0;
        state.counters[name + "_rss_max_MB"] = static_cast<double>(rssMax) / 1024.0;
        state.counters[name + "_fd_warm"] = list[warm].descriptors;
        state.counters[name + "_fd_end"] = list.back().descriptors;
        state.counters[name + "_fd_max"] = fdMax;
        // The series itself, for a plot: one line per second.
        std::string series;
        for (std::size_t k = 0; k < list.size(); ++k) {
            series += fmt::format("{} {} {}\n", k, list[k].rssKb, list[k].descriptors);
        }
        harness::write_file(fmt::format("/tmp/tarvolt-soak-{}.txt", name), series);
    }
    state.counters["seconds"] = elapsed;
    state.counters["answers_per_s"] = static_cast<double>(counts.complete) / elapsed;
    state.counters["p50_ms"] = percentile(0.50);
    state.counters["p99_ms"] = percentile(0.99);
    state.counters["max_ms"] = all.empty() ? 0.0 : all.back();
    state.counters["requests"] = static_cast<double>(counts.requests);
    state.counters["incomplete"] = static_cast<double>(counts.incomplete);
    state.counters["computed"] = static_cast<double>(counts.computed);
    state.counters["refused"] = static_cast<double>(counts.refused);
    state.counters["overruns"] = static_cast<double>(counts.overruns);
    state.counters["kills"] = static_cast<double>(counts.kills);
    state.counters["stops"] = static_cast<double>(counts.stops);
    state.counters["idle_reopened"] = static_cast<double>(counts.idleReopened);
    state.counters["workers_seen"] = static_cast<double>(seenWorkers.size());
    state.counters["orphans"] = orphans;
    state.counters["servers_up"] = serversUp ? 1 : 0;
    if (counts.incomplete > 0 || !serversUp || orphans > 0) {
        state.SkipWithError("a request went without a complete answer, a server went down or a worker outlived it");
    }
}
BENCHMARK(serverSoak)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
