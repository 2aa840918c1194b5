#pragma once
// The dynamic tests of one microgrid study computed side by side: the calling process keeps the first one,
// the others go to a small pool of helper processes (the program itself, spawned afresh), one pending result
// per test. A helper rebuilds the network from the request and computes exactly what the calling process
// would, so the merged section does not depend on where a test ran; whatever goes wrong on the way (a helper
// that fails, dies or answers garbage) is repaired by computing the test again in the calling process.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "bridge/microgrid/limits.hpp"
#include "bridge/microgrid/scenarios.hpp"
#include "core/request_tree.hpp"

namespace tarvolt::network {
class Network;
}  // namespace tarvolt::network

namespace tarvolt::bridge {

// What a test run gives that can cross a process boundary: the bench and the simulation result stay behind.
struct TestSeries {
    std::vector<double> t;                 // s
    std::optional<std::vector<double>> f;  // Hz; none without an island source
    std::vector<double> vmin;              // pu
};

using IsolatedResult = std::variant<std::monostate, NotApplicable, TestSeries>;

// One test computed on its own: its result and the rows, indicators and log entries it produced, in order.
struct IsolatedOutcome {
    IsolatedResult result;
    Checks checks;
    Kpi kpi;
    std::vector<LogRow> logs;
};

// The test on fresh, empty records. Errors of the test propagate.
[[nodiscard]] IsolatedOutcome scenario_isolated(std::string_view code, network::Network& net,
                                                const core::XmlTree& root, const Limits& lim, double t_end,
                                                double dt, int n_pts);

// The task a helper receives: the request tree as a structure (the network is rebuilt from it), the
// thresholds and the run settings, every real as its IEEE bits.
struct TestTask {
    std::string code;
    core::XmlTree root;
    Limits lim;
    double t_end = 0.0;
    double dt = 0.0;
    int n_pts = 0;
};

[[nodiscard]] std::string encode_task(std::string_view code, const core::XmlTree& root, const Limits& lim,
                                      double t_end, double dt, int n_pts);
// Throws core::ServerError "trame illisible …" for bytes that are not a whole task.
[[nodiscard]] TestTask decode_task(std::string_view bytes);
// Throws core::ServerError for an indicator that is not a number (it cannot travel).
[[nodiscard]] std::string encode_outcome(const IsolatedOutcome& outcome);
// Throws core::ServerError "trame illisible …" for bytes that are not a whole outcome.
[[nodiscard]] IsolatedOutcome decode_outcome(std::string_view bytes);

// The helper's command line: "<program> --microgrid-worker <parent pid>".
inline constexpr std::string_view BENCH_WORKER_FLAG = "--microgrid-worker";
// At most this many helpers per study, whatever the machine offers.
inline constexpr int MAX_BENCH_WORKERS = 4;

// CORV_MAX_PARALLEL as read: blanks around, an optional sign, decimal digits; anything else is 0 (no cap).
[[nodiscard]] long long parallel_cap(std::string_view text);
// Helpers for `codes` handed-over tests; 0 when the study must run them itself (fewer than two tests, a cap
// of 1, fewer than two processors).
[[nodiscard]] int worker_count(std::size_t codes, int processors, long long cap);

// The helpers of one study. Each has a feeder thread that hands it the waiting tasks one at a time, in the
// order they were submitted, and waits for its answer without a time limit: the server's limit on the whole
// calculation bounds it, and the helpers share the caller's process group so that the server's kill of that
// group ends them too.
class BenchPool {
public:
    // Spawns the helpers from the calling thread (their parent-death signal follows that thread). Throws
    // core::ServerError when one cannot be started; those already started are ended and reaped.
    BenchPool(const std::string& executable, int workers);
    BenchPool(const BenchPool&) = delete;
    BenchPool& operator=(const BenchPool&) = delete;
    // Without a shutdown first: the helpers are killed, pending results fail, the feeders are joined and the
    // helpers reaped.
    ~BenchPool();

    // The pending result of one task (the bytes of encode_task). Fails, when waited for, with the reason the
    // helper did not deliver.
    [[nodiscard]] std::shared_future<IsolatedOutcome> submit(std::string task);
    // The orderly end once every result is in: each helper is told to stop, the feeders are joined and the
    // helpers reaped (killed if they linger).
    void shutdown();
    [[nodiscard]] std::vector<pid_t> pids() const;

private:
    struct Job {
        std::string task;
        std::promise<IsolatedOutcome> done;
    };
    struct Helper {
        pid_t pid = -1;
        int fd = -1;
    };

    void feed(std::size_t i) noexcept;
    void end(bool politely) noexcept;

    std::vector<Helper> helpers_;
    std::vector<std::thread> feeders_;
    std::mutex mutex_;  // guards queue_, closing_ and live_
    std::condition_variable wanted_;
    std::deque<Job> queue_;
    bool closing_ = false;
    std::size_t live_ = 0;  // feeders whose helper still answers
    bool ended_ = false;
};

// The handed-over tests: each code's pending result (a code given twice keeps its later one) and the pool,
// which the caller shuts down once every result is merged.
struct Submission {
    std::unique_ptr<BenchPool> pool;
    std::map<std::string, std::shared_future<IsolatedOutcome>> pending;
};

// Nothing, silently, when CORV_SEQUENTIAL holds any text, fewer than two codes are given, CORV_MAX_PARALLEL
// is 1, the machine has one processor, the program to spawn is unknown, or the pool or a task fails to
// start: the caller then computes every test itself. Both variables are read at every call.
[[nodiscard]] std::optional<Submission> run_parallel(const std::vector<std::string>& codes,
                                                     const core::XmlTree& root, const Limits& lim, double t_end,
                                                     double dt, int n_pts);

}  // namespace tarvolt::bridge
