#include "server/worker_pool.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "process/spawn.hpp"
#include "server/pipe_frames.hpp"
#include "server/worker_main.hpp"

namespace tarvolt::server {

namespace {

constexpr auto STOP_GRACE = std::chrono::seconds(2);

// Waits for the process to end, at most `limit`. True once it is reaped.
bool reap_within(pid_t pid, Clock::duration limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) {
            return true;
        }
        if (done < 0 && errno != EINTR) {
            return true;  // nothing left to wait for
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
}

// max_calc in whole seconds, the fraction dropped, for the time-out message.
long long whole_seconds(double seconds) {
    if (!(seconds > 0.0)) {
        return 0;
    }
    if (seconds >= 9.0e18) {
        return 9'000'000'000'000'000'000LL;
    }
    return core::truncateToInteger(seconds);
}

bool has_unread_bytes(int fd) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

}  // namespace

WorkerPool::WorkerPool(std::string executable, int size, double max_calc, double max_wait, HeldBudget budget)
    : executable_(std::move(executable)),
      size_(size < 1 ? 1 : size),
      max_calc_(max_calc),
      max_wait_(max_wait),
      gate_(std::make_shared<CalculationGate>(size_, budget)) {
    spawner_ = std::thread([this] { spawner_loop(); });
    try {
        for (int i = 0; i < size_; ++i) {
            put_idle(spawn());
        }
    } catch (...) {
        close();
        {
            const std::lock_guard guard(spawn_mutex_);
            spawner_stop_ = true;
        }
        spawn_wanted_.notify_all();
        spawner_.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    close();
    {
        const std::lock_guard guard(spawn_mutex_);
        spawner_stop_ = true;
    }
    spawn_wanted_.notify_all();
    spawner_.join();
}

void WorkerPool::spawner_loop() {
    for (;;) {
        std::promise<Worker> request;
        {
            std::unique_lock lock(spawn_mutex_);
            spawn_wanted_.wait(lock, [this] { return spawner_stop_ || !spawn_requests_.empty(); });
            if (spawn_requests_.empty()) {
                return;
            }
            request = std::move(spawn_requests_.front());
            spawn_requests_.pop_front();
        }
        try {
            request.set_value(spawn_now());
        } catch (...) {
            request.set_exception(std::current_exception());
        }
    }
}

WorkerPool::Worker WorkerPool::spawn() {
    std::future<Worker> started;
    {
        const std::lock_guard guard(spawn_mutex_);
        spawn_requests_.emplace_back();
        started = spawn_requests_.back().get_future();
    }
    spawn_wanted_.notify_one();
    return started.get();
}

WorkerPool::Worker WorkerPool::spawn_now() {
    static_assert(WORKER_FD == process::CHILD_FD);
    // Its own process group: a console interrupt reaches the server only, which then stops its workers,
    // and a kill of the group also ends whatever the calculation started. The calculation limit goes
    // along, so that the worker's solvers stop in time to answer with what they found.
    const process::Child child = process::spawnSelf(executable_, WORKER_FLAG, {fmt::format("{}", max_calc_)},
                                                    process::SpawnOptions{.own_group = true});
    Fd pool_end(child.fd);
    set_nonblocking(pool_end.get());
    return Worker{.pid = child.pid, .conn = std::move(pool_end), .reaped = false};
}

std::optional<WorkerPool::Worker> WorkerPool::take_idle(double wait_seconds) {
    const Clock::time_point deadline = deadline_after(wait_seconds);
    std::unique_lock lock(idle_mutex_);
    if (!idle_ready_.wait_until(lock, deadline, [this] { return !idle_.empty(); })) {
        return std::nullopt;
    }
    Worker worker = std::move(idle_.front());
    idle_.pop_front();
    return worker;
}

void WorkerPool::put_idle(Worker worker) {
    {
        const std::lock_guard guard(idle_mutex_);
        idle_.push_back(std::move(worker));
    }
    idle_ready_.notify_one();
}

bool WorkerPool::alive(Worker& worker) {
    if (worker.reaped) {
        return false;
    }
    int status = 0;
    const pid_t done = ::waitpid(worker.pid, &status, WNOHANG);
    if (done == worker.pid || (done < 0 && errno == ECHILD)) {
        worker.reaped = true;
        return false;
    }
    return true;
}

void WorkerPool::kill_and_reap(Worker& worker) {
    if (!worker.reaped) {
        // The process is ours and not yet waited for, so its number cannot have been reused.
        ::kill(-worker.pid, SIGKILL);
        ::kill(worker.pid, SIGKILL);
        worker.reaped = reap_within(worker.pid, STOP_GRACE);
    }
    worker.conn.reset();
    std::vector<pid_t> pending;
    {
        const std::lock_guard guard(stats_mutex_);
        if (!worker.reaped) {
            unreaped_.push_back(worker.pid);
        }
        pending.swap(unreaped_);
    }
    // A process stuck in the kernel past the grace period is reaped by a later replacement.
    std::vector<pid_t> still;
    for (const pid_t pid : pending) {
        if (!reap_within(pid, Clock::duration::zero())) {
            still.push_back(pid);
        }
    }
    if (!still.empty()) {
        const std::lock_guard guard(stats_mutex_);
        unreaped_.insert(unreaped_.end(), still.begin(), still.end());
    }
}

std::string WorkerPool::run(std::string_view text) {
    CalculationGate::Holding holding = gate_->holding(0);
    holding.hold(text.size());
    return run(text, holding);
}

std::string WorkerPool::run(std::string_view text, CalculationGate::Holding& holding) {
    const Clock::time_point t0 = Clock::now();
    std::optional<CalculationGate::Turn> turn = gate_->wait_turn(holding, max_wait_, max_calc_);
    // A turn comes with an idle worker: the one whose turn ended was put back first. The wait only bounds a
    // mistake.
    std::optional<Worker> taken = turn ? take_idle(max_wait_) : std::nullopt;
    if (!taken) {
        {
            const std::lock_guard guard(stats_mutex_);
            ++stats_.occupe;
        }
        throw core::CalcError(busy_message(size_));
    }
    Worker worker = std::move(*taken);
    {
        const std::lock_guard guard(stats_mutex_);
        ++busy_;
    }

    std::optional<std::string> answer;
    std::optional<std::string> refusal;  // the CalcError message, when the exchange failed
    bool timed_out = false;
    std::exception_ptr other;
    if (!alive(worker) || has_unread_bytes(worker.conn.get())) {
        // An idle worker has nothing to say: bytes waiting on its socket are an end of file or a reply
        // nobody asked for, and handing it this request would give this client that reply.
        refusal = "processus de calcul indisponible : réessayez";
    } else {
        const std::string died = "le processus de calcul s'est arrêté (mémoire insuffisante ?) : réessayez";
        // The limit covers the whole exchange, sending and reading included: a worker that stalls while
        // taking the request or halfway through its reply is as stuck as one that never answers.
        const Clock::time_point deadline = deadline_after(max_calc_);
        try {
            const auto header = encode_header(FrameKind::Request, text.size());
            write_all(worker.conn.get(), std::string_view(header.data(), header.size()), deadline);
            write_all(worker.conn.get(), text, deadline);
            char reply_header[FRAME_HEADER_BYTES];
            if (!read_exact(worker.conn.get(), reply_header, deadline)) {
                refusal = died;
            } else {
                const std::optional<FrameHeader> decoded =
                    decode_header(std::string_view(reply_header, sizeof reply_header));
                if (!decoded || decoded->kind == FrameKind::Request || decoded->kind == FrameKind::Stop) {
                    refusal = "réponse illisible du processus de calcul : réessayez";
                } else {
                    std::optional<std::string> payload =
                        readPayload(decoded->length, [&worker, deadline](char* out, std::size_t size) {
                            return read_exact(worker.conn.get(), std::span<char>(out, size), deadline);
                        });
                    if (!payload) {
                        refusal = died;
                    } else if (decoded->kind == FrameKind::Failure) {
                        refusal = std::move(payload);
                    } else {
                        answer = std::move(payload);
                    }
                }
            }
        } catch (const IoError& failure) {
            timed_out = failure.timed_out();
            refusal = timed_out ? fmt::format("durée maximale de calcul dépassée ({} s) : réduisez la taille de "
                                              "l'étude (durée simulée, nombre de pas, profils)",
                                              whole_seconds(max_calc_))
                                : died;
        } catch (...) {
            other = std::current_exception();
        }
    }

    {
        const std::lock_guard guard(stats_mutex_);
        --busy_;
        if (answer) {
            ++stats_.calculs;
        }
        if (timed_out) {
            ++stats_.duree_depassee;
        }
    }
    std::exception_ptr spawn_failure;
    if (!answer) {
        // Whatever went wrong, the worker's state is unknown: it may still write a late reply.
        kill_and_reap(worker);
        {
            const std::lock_guard guard(stats_mutex_);
            ++stats_.remplaces;
        }
        try {
            put_idle(spawn());
        } catch (...) {
            gate_->lose_slot();
            spawn_failure = std::current_exception();
        }
    } else {
        put_idle(std::move(worker));
    }
    turn.reset();  // after the worker is back, for the next turn to find it
    {
        const std::lock_guard guard(stats_mutex_);
        last_duration_ = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    if (spawn_failure) {
        std::rethrow_exception(spawn_failure);
    }
    if (other) {
        std::rethrow_exception(other);
    }
    if (refusal) {
        throw core::CalcError(*refusal);
    }
    return std::move(*answer);
}

void WorkerPool::stop_politely(std::vector<Worker>& workers) {
    const auto stop = encode_header(FrameKind::Stop, 0);
    for (Worker& worker : workers) {
        // A worker that has already ended makes this fail with a broken pipe, which changes nothing.
        const ssize_t sent = ::send(worker.conn.get(), stop.data(), stop.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        static_cast<void>(sent);
    }
    for (Worker& worker : workers) {
        if (!worker.reaped) {
            worker.reaped = reap_within(worker.pid, STOP_GRACE);
        }
        if (!worker.reaped) {
            ::kill(-worker.pid, SIGKILL);
            ::kill(worker.pid, SIGKILL);
            worker.reaped = reap_within(worker.pid, STOP_GRACE);
        }
        worker.conn.reset();
    }
}

void WorkerPool::close() {
    std::vector<Worker> stopping;
    {
        const std::lock_guard guard(idle_mutex_);
        while (!idle_.empty()) {
            stopping.push_back(std::move(idle_.front()));
            idle_.pop_front();
        }
    }
    stop_politely(stopping);
}

int WorkerPool::busy() const {
    const std::lock_guard guard(stats_mutex_);
    return busy_;
}

PoolStats WorkerPool::stats() const {
    const std::lock_guard guard(stats_mutex_);
    return stats_;
}

std::optional<double> WorkerPool::last_duration() const {
    const std::lock_guard guard(stats_mutex_);
    return last_duration_;
}

}  // namespace tarvolt::server
