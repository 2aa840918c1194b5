#pragma once
// The pool of calculation processes. Each request runs in a process of its own (a worker), so that a
// calculation that overruns or whose process dies costs only that process: the pool kills it, starts a
// fresh one in its place and the request gets an error answer while the server goes on.
//
// Invariant: outside run(), every live worker is either in the idle queue or held by exactly one call of
// run(); a worker whose exchange failed in any way is killed and replaced, never queued again, because a
// late reply left in its pipe would otherwise reach the next client.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "server/calculation_gate.hpp"
#include "server/fd.hpp"

namespace tarvolt::server {

struct PoolStats {
    std::int64_t calculs = 0;         // answers returned
    std::int64_t occupe = 0;          // refused: no worker became idle within max_wait
    std::int64_t duree_depassee = 0;  // the worker did not answer within max_calc
    std::int64_t remplaces = 0;       // workers killed and replaced
};

class WorkerPool {
public:
    // Starts max(1, size) workers by spawning `executable` afresh with the worker flag. Limits in seconds. The
    // workers are given out by a gate of the pool's own, which holds the connections to `budget`.
    WorkerPool(std::string executable, int size, double max_calc = 40.0, double max_wait = 15.0,
               HeldBudget budget = {});
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    // Computes one request text in a worker and returns its answer. Throws core::CalcError with the
    // client's message when the pool is busy, the worker is gone, overran, died or failed. `holding` is what
    // the request's connection holds, of the pool's gate; without one the request stands for a client of its own.
    [[nodiscard]] std::string run(std::string_view text);
    [[nodiscard]] std::string run(std::string_view text, CalculationGate::Holding& holding);

    [[nodiscard]] const std::shared_ptr<CalculationGate>& gate() const { return gate_; }

    // Stops the workers idle at this moment; calls under way keep theirs.
    void close();

    [[nodiscard]] int size() const { return size_; }
    [[nodiscard]] int busy() const;
    [[nodiscard]] PoolStats stats() const;
    [[nodiscard]] std::optional<double> last_duration() const;

private:
    struct Worker {
        pid_t pid = -1;
        Fd conn;  // the pool's end of the worker's socket pair, non-blocking
        bool reaped = false;
    };

    [[nodiscard]] Worker spawn();
    [[nodiscard]] Worker spawn_now();
    void spawner_loop();
    [[nodiscard]] std::optional<Worker> take_idle(double wait_seconds);
    void put_idle(Worker worker);
    [[nodiscard]] bool alive(Worker& worker);
    void kill_and_reap(Worker& worker);
    void stop_politely(std::vector<Worker>& workers);

    std::string executable_;
    int size_;
    double max_calc_;
    double max_wait_;
    std::shared_ptr<CalculationGate> gate_;  // one turn per worker held

    std::mutex idle_mutex_;  // guards idle_
    std::condition_variable idle_ready_;
    std::deque<Worker> idle_;

    mutable std::mutex stats_mutex_;  // guards busy_, stats_, last_duration_, unreaped_
    int busy_ = 0;
    PoolStats stats_;
    std::optional<double> last_duration_;
    std::vector<pid_t> unreaped_;

    // Every worker is spawned by this one long-lived thread: a worker's parent-death signal fires when
    // the thread that spawned it ends, and a connection thread ends with its connection.
    std::mutex spawn_mutex_;  // guards spawn_requests_ and spawner_stop_
    std::condition_variable spawn_wanted_;
    std::deque<std::promise<Worker>> spawn_requests_;
    bool spawner_stop_ = false;
    std::thread spawner_;
};

}  // namespace tarvolt::server
