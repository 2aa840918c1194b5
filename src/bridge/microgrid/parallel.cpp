/*
 * Runs the tests of a request in helper processes and carries tasks and outcomes to and from them
 * as byte payloads. run_parallel decides whether helpers are worth starting, creates a BenchPool
 * and submits one encoded task per test code. Each helper has a feeder thread that takes jobs from
 * the shared queue, sends one, waits for the reply and settles its future. The mutex guards the
 * queue, the count of live feeders and the closing flag. Each encoder must write its fields in
 * exactly the order its decoder reads them.
 */
#include "bridge/microgrid/parallel.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "process/payload.hpp"
#include "process/pipe_frames.hpp"
#include "process/spawn.hpp"

namespace tarvolt::bridge {
namespace {

using process::PayloadReader;
using process::PayloadWriter;
using Builder = core::XmlTree::Builder;

// The order here is the order on the wire, as encode_task and decode_task both walk this list. A
// threshold added to Limits must be added here too, or the helper would not receive the request's
// value.
constexpr std::array<double Limits::*, 13> LIMIT_FIELDS{
    &Limits::f_min,    &Limits::f_max,        &Limits::f_band, &Limits::settle_band, &Limits::settle_max,
    &Limits::rocof_max, &Limits::rocof_window, &Limits::v_min,  &Limits::v_max,       &Limits::v_window,
    &Limits::resync_max, &Limits::ens_max,     &Limits::f_nom};

// The least bytes a node and an attribute take, so that a corrupt count is refused before any allocation.
constexpr std::size_t NODE_BYTES = 32;
constexpr std::size_t ATTRIBUTE_BYTES = 16;

// Depth first, each node followed by its subtree, with an explicit stack: a deeply nested request must not
// exhaust the call stack.
void write_tree(PayloadWriter& w, const core::XmlTree& tree) {
    std::vector<core::XmlIndex> stack{core::XmlTree::root()};
    std::vector<core::XmlIndex> children;
    while (!stack.empty()) {
        const core::XmlIndex n = stack.back();
        stack.pop_back();
        w.text(tree.tag(n));
        const std::optional<std::string_view> text = tree.text(n);
        // The flag keeps a node without text distinct from one whose text is empty.
        w.flag(text.has_value());
        if (text) w.text(*text);
        const std::size_t attributes = tree.attributeCount(n);
        w.u64(attributes);
        for (std::size_t k = 0; k < attributes; ++k) {
            const core::XmlAttribute a = tree.attribute(n, k);
            w.text(a.name);
            w.text(a.value);
        }
        children.clear();
        for (const core::XmlIndex c : tree.children(n)) children.push_back(c);
        w.u64(children.size());
        // Pushed in reverse so that the first child is popped first: for children A and B the
        // stack receives B then A, and A's whole subtree is written before B. read_tree depends on
        // that order.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
}

// Reads one node and returns it with its number of children.
std::pair<std::int32_t, std::size_t> read_node(PayloadReader& r, core::XmlTree& tree) {
    const std::int32_t node = Builder::addNode(tree, r.text());
    if (r.flag()) Builder::appendText(tree, node, r.text());
    const std::size_t attributes = r.count(ATTRIBUTE_BYTES);
    for (std::size_t k = 0; k < attributes; ++k) {
        // Read in a statement of its own: C++ does not fix the order in which arguments are
        // evaluated, so two reads in one call could swap name and value.
        std::string name = r.text();
        Builder::addAttribute(tree, node, name, r.text());
    }
    return {node, r.count(NODE_BYTES)};
}

// Rebuilds the tree from the order write_tree produces. The stack holds the nodes whose children
// are still being read, with how many are left and the last one linked, so nesting depth costs
// heap memory rather than call stack.
core::XmlTree read_tree(PayloadReader& r) {
    core::XmlTree tree;
    struct Open {
        std::int32_t node;
        std::size_t remaining;
        std::int32_t last;
    };
    std::vector<Open> stack;
    const auto [root, count] = read_node(r, tree);
    if (count > 0) stack.push_back({root, count, core::XmlTree::noNode});
    while (!stack.empty()) {
        if (stack.back().remaining == 0) {
            stack.pop_back();
            continue;
        }
        // The parent's entry is used and updated before a child is pushed, because after the push
        // stack.back() is the child.
        --stack.back().remaining;
        const auto [node, children] = read_node(r, tree);
        // Passes the previous sibling along with the parent; for a first child that is noNode.
        Builder::link(tree, stack.back().node, stack.back().last, node);
        stack.back().last = node;
        if (children > 0) stack.push_back({node, children, core::XmlTree::noNode});
    }
    return tree;
}

void write_reals(PayloadWriter& w, const std::vector<double>& xs) {
    w.u64(xs.size());
    for (const double x : xs) w.real(x);
}

std::vector<double> read_reals(PayloadReader& r) {
    // As with NODE_BYTES, the argument is the least size of one entry, so a corrupt length is
    // refused before the vector is allocated.
    std::vector<double> xs(r.count(8));
    for (double& x : xs) x = r.real();
    return xs;
}

// The numbers travel in the payload, so both ends must agree on them. Sending the kind lets a
// Boolean or an integer indicator come back as what it was instead of as a real.
enum class KpiKind : std::uint64_t { Boolean = 0, Integer = 1, Real = 2 };

// Moves the vectors out, so the run must not be read afterwards.
TestSeries series_of(ScenarioRun& run) { return {std::move(run.t), std::move(run.f), std::move(run.vmin)}; }

// A variable set to an empty text counts as not set, whereas "0" counts as set.
bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// How long a polite end waits for one helper before killing it.
constexpr auto STOP_GRACE = std::chrono::seconds(2);

// True once the process is reaped, waiting at most `limit`.
bool reap_within(pid_t pid, std::chrono::steady_clock::duration limit) {
    // The steady clock keeps the deadline unaffected by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // waitpid returns 0 while the child still runs. An error other than EINTR, such as no such
        // child, means there is nothing left to wait for and counts as reaped.
        if (done == pid || (done < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        // A helper told to stop ends within milliseconds; the study waits for it, so poll finely.
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(1));
    }
}

// Collects the exit status in either case, so that no zombie is left. After SIGKILL the wait has
// no deadline, and it is resumed when a signal interrupts it.
void reap(pid_t pid, bool politely) {
    if (politely && reap_within(pid, STOP_GRACE)) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// Runs the test into a fresh outcome, so nothing is shared with other tests and everything it
// produced can be encoded. When the result is neither of the two kinds below, o.result keeps its
// default.
IsolatedOutcome scenario_isolated(std::string_view code, network::Network& net, const core::XmlTree& root,
                                  const Limits& lim, double t_end, double dt, int n_pts) {
    IsolatedOutcome o;
    ScenarioResult r = scenario(code, net, root, lim, t_end, dt, n_pts, o.checks, o.kpi, o.logs);
    if (auto* na = std::get_if<NotApplicable>(&r)) {
        o.result = std::move(*na);
    } else if (auto* run = std::get_if<ScenarioRun>(&r)) {
        o.result = series_of(*run);
    }
    return o;
}

std::string encode_task(std::string_view code, const core::XmlTree& root, const Limits& lim, double t_end,
                        double dt, int n_pts) {
    PayloadWriter w;
    w.text(code);
    write_tree(w, root);
    for (const auto field : LIMIT_FIELDS) w.real(lim.*field);
    w.real(t_end);
    w.real(dt);
    // Widening to 64 signed bits first preserves a negative count: -1 travels as the largest
    // 64-bit value and decode_task turns it back into -1.
    w.u64(static_cast<std::uint64_t>(static_cast<std::int64_t>(n_pts)));
    return w.take();
}

TestTask decode_task(std::string_view bytes) {
    PayloadReader r(bytes);
    TestTask task;
    task.code = r.text();
    task.root = read_tree(r);
    for (const auto field : LIMIT_FIELDS) task.lim.*field = r.real();
    task.t_end = r.real();
    task.dt = r.real();
    const auto points = static_cast<std::int64_t>(r.u64());
    // The range is checked before the narrowing to int, which would otherwise change the value
    // silently.
    if (points < INT_MIN || points > INT_MAX) {
        throw core::ServerError(fmt::format("trame illisible : {} points enregistrés", points));
    }
    task.n_pts = static_cast<int>(points);
    r.expect_end();
    return task;
}

std::string encode_outcome(const IsolatedOutcome& o) {
    PayloadWriter w;
    // The variant's index is the kind decode_outcome tests: 1 for not applicable, 2 for series, 0
    // for neither. Reordering the alternatives would change the format.
    w.u64(o.result.index());
    if (const auto* na = std::get_if<NotApplicable>(&o.result)) {
        w.text(na->reason);
    } else if (const auto* s = std::get_if<TestSeries>(&o.result)) {
        write_reals(w, s->t);
        // A run may have no island frequency; the flag says whether the series follows.
        w.flag(s->f.has_value());
        if (s->f) write_reals(w, *s->f);
        write_reals(w, s->vmin);
    }
    w.u64(o.checks.size());
    for (const Check& c : o.checks) {
        w.text(c.code);
        w.text(c.name);
        w.text(c.value);
        w.text(c.limit);
        w.flag(c.ok);
    }
    w.u64(o.kpi.size());
    for (const auto& [name, value] : o.kpi) {
        w.text(name);
        if (value.isBool()) {
            w.u64(static_cast<std::uint64_t>(KpiKind::Boolean));
            w.flag(value.asBool());
        } else if (value.isInteger()) {
            w.u64(static_cast<std::uint64_t>(KpiKind::Integer));
            w.u64(static_cast<std::uint64_t>(value.asInteger()));
        } else if (value.isReal()) {
            w.u64(static_cast<std::uint64_t>(KpiKind::Real));
            w.real(value.asReal());
        } else {
            // One non-numeric indicator makes the encoding of the whole outcome fail, rather than
            // dropping that indicator.
            throw core::ServerError(fmt::format("indicateur {} : valeur non numérique, non transmissible", name));
        }
    }
    w.u64(o.logs.size());
    for (const LogRow& l : o.logs) {
        w.text(l.code);
        w.real(l.t);
        w.text(l.label);
    }
    return w.take();
}

// Mirrors encode_outcome field by field and throws ServerError on an unknown kind. Indicators are
// set in the order read, which restores the order of their labels.
IsolatedOutcome decode_outcome(std::string_view bytes) {
    PayloadReader r(bytes);
    IsolatedOutcome o;
    const std::uint64_t kind = r.u64();
    if (kind == 1) {
        o.result = NotApplicable{r.text()};
    } else if (kind == 2) {
        TestSeries s;
        s.t = read_reals(r);
        if (r.flag()) s.f = read_reals(r);
        s.vmin = read_reals(r);
        o.result = std::move(s);
    } else if (kind != 0) {
        throw core::ServerError(fmt::format("trame illisible : résultat d'essai de genre {}", kind));
    }
    // The counts here and below are checked against the least size of an entry before anything is
    // resized, as for the tree.
    o.checks.resize(r.count(40));
    for (Check& c : o.checks) {
        c.code = r.text();
        c.name = r.text();
        c.value = r.text();
        c.limit = r.text();
        c.ok = r.flag();
    }
    const std::size_t kpis = r.count(24);
    for (std::size_t k = 0; k < kpis; ++k) {
        std::string name = r.text();
        const std::uint64_t tag = r.u64();
        if (tag == static_cast<std::uint64_t>(KpiKind::Boolean)) {
            o.kpi.set(name, core::Value(r.flag()));
        } else if (tag == static_cast<std::uint64_t>(KpiKind::Integer)) {
            o.kpi.set(name, core::Value(static_cast<std::int64_t>(r.u64())));
        } else if (tag == static_cast<std::uint64_t>(KpiKind::Real)) {
            o.kpi.set(name, core::Value(r.real()));
        } else {
            throw core::ServerError(fmt::format("trame illisible : indicateur de genre {}", tag));
        }
    }
    o.logs.resize(r.count(24));
    for (LogRow& l : o.logs) {
        l.code = r.text();
        l.t = r.real();
        l.label = r.text();
    }
    r.expect_end();
    return o;
}

// Reads a whole decimal number with an optional sign and surrounding blanks. " +4 " gives 4 and
// "-2" gives -2, while an empty text, a lone sign or "4x" gives 0, which worker_count takes as no
// cap.
long long parallel_cap(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        // Past any sensible cap the exact figure no longer matters: saturate instead of overflowing.
        value = value > (LLONG_MAX - 9) / 10 ? LLONG_MAX : value * 10 + (c - '0');
    }
    // Negating cannot overflow, since the saturated value is LLONG_MAX and its negative is
    // representable.
    return negative ? -value : value;
}

// Returns 0 when helpers are not worth starting. One processor is left free, and a cap of N allows
// N - 1 helpers; a cap of zero or less sets none. Six tests on eight processors ask for 6 helpers,
// and with a cap of 4 for 3, before MAX_BENCH_WORKERS bounds the result.
int worker_count(std::size_t codes, int processors, long long cap) {
    if (codes < 2 || cap == 1 || processors < 2) return 0;
    long long workers = std::min<long long>(static_cast<long long>(codes), std::max(1, processors - 1));
    if (cap > 1) workers = std::min(workers, cap - 1);
    return static_cast<int>(std::min<long long>(workers, MAX_BENCH_WORKERS));
}

// Starts the helpers first and the feeders last: the threads index helpers_, which must not grow
// any more, and decrement live_, which must already hold the full count. The destructor does not
// run for an object whose constructor throws, hence the explicit end in the handler.
BenchPool::BenchPool(const std::string& executable, int workers) {
    try {
        for (int i = 0; i < workers; ++i) {
            const process::Child child = process::spawnSelf(executable, BENCH_WORKER_FLAG, {}, {});
            helpers_.push_back({child.pid, child.fd});
        }
        live_ = helpers_.size();
        for (std::size_t i = 0; i < helpers_.size(); ++i) feeders_.emplace_back([this, i] { feed(i); });
    } catch (...) {
        end(false);
        throw;
    }
}

// Kills helpers still at work. After shutdown() it does nothing, as end acts once.
BenchPool::~BenchPool() { end(false); }

void BenchPool::shutdown() { end(true); }

std::vector<pid_t> BenchPool::pids() const {
    std::vector<pid_t> out;
    for (const Helper& h : helpers_) out.push_back(h.pid);
    return out;
}

// Does not wait for a test and reports a pool without feeders through the future instead of
// throwing.
std::shared_future<IsolatedOutcome> BenchPool::submit(std::string task) {
    std::promise<IsolatedOutcome> done;
    std::shared_future<IsolatedOutcome> pending = done.get_future().share();
    {
        const std::lock_guard guard(mutex_);
        // Tested under the same lock as the push. The last feeder to leave lowers live_ and takes
        // the queue under that lock too, so a task is either seen by it or refused here.
        if (live_ > 0 && !closing_) {
            queue_.push_back({std::move(task), std::move(done)});
            wanted_.notify_one();
            return pending;
        }
    }
    // Reached only when the promise was not moved into the queue, so it is still valid.
    done.set_exception(std::make_exception_ptr(core::ServerError("plus aucun processus d'essai disponible")));
    return pending;
}

// Body of one feeder thread, tied to helper i and handling one job at a time. Being noexcept, it
// would end the program if an exception escaped, so failures of a job are caught and passed to its
// future. The broken flag separates a helper that can no longer be used from a test that merely
// failed.
void BenchPool::feed(std::size_t i) noexcept {
    const Helper helper = helpers_[i];
    bool broken = false;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wanted_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            // The wait ends with an empty queue only when the pool is closing. Jobs still queued
            // at that moment are taken first, so a polite shutdown finishes them.
            if (queue_.empty()) break;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            if (!process::sendFrame(helper.fd, process::FrameKind::Request, job.task)) {
                broken = true;
                throw core::ServerError("processus d'essai arrêté avant de recevoir l'essai");
            }
            // Blocks until the helper replies, with the mutex released, so submit and the other
            // feeders carry on.
            std::optional<process::Frame> reply = process::readFrame(helper.fd);
            if (!reply) {
                broken = true;
                throw core::ServerError("processus d'essai arrêté avant sa réponse");
            }
            if (reply->kind == process::FrameKind::Failure) {
                // The test failed in the helper; the helper itself is sound and takes the next one.
                throw core::ServerError(reply->payload);
            }
            if (reply->kind != process::FrameKind::Answer) {
                broken = true;
                throw core::ServerError("réponse illisible du processus d'essai");
            }
            try {
                // A reply that cannot be decoded rules the helper out, since the two ends no
                // longer agree on the format.
                job.done.set_value(decode_outcome(reply->payload));
            } catch (const core::ServerError&) {
                broken = true;
                throw;
            }
        } catch (...) {
            try {
                // Every failure thrown above arrives here, so whoever waits on the future gets the
                // exception.
                job.done.set_exception(std::current_exception());
            } catch (...) {
                // Already satisfied: nothing left to tell.
            }
        }
        if (broken) break;
    }
    std::deque<Job> orphans;
    if (broken) {
        // Its state is unknown, and a late reply must never be read as the next test's.
        ::kill(helper.pid, SIGKILL);
    } else {
        // The result is ignored: a helper that is already gone needs no stop, and end reaps it
        // either way.
        static_cast<void>(process::sendFrame(helper.fd, process::FrameKind::Stop, {}));
    }
    {
        const std::lock_guard guard(mutex_);
        // Queued jobs are left to the remaining feeders as long as there is one. The last to leave
        // takes them over and fails them, or their waiters would block until the pool ends.
        --live_;
        if (live_ == 0) orphans.swap(queue_);
    }
    for (Job& job : orphans) {
        try {
            job.done.set_exception(std::make_exception_ptr(core::ServerError("plus aucun processus d'essai disponible")));
        } catch (...) {
            // Memory exhausted: the promise breaks when it is dropped, which the waiter sees as a failure too.
        }
    }
}

// Feeders are joined before the helpers are reaped and their descriptors closed. A feeder may
// still write to the descriptor or signal the pid, and after reaping or closing the system may
// give either number to something else.
void BenchPool::end(bool politely) noexcept {
    if (ended_) return;
    ended_ = true;
    if (!politely) {
        // A helper in the middle of a test would keep its feeder waiting: end it now.
        for (const Helper& h : helpers_) ::kill(h.pid, SIGKILL);
    }
    {
        // Set under the mutex so that a feeder which has just found nothing to do cannot miss the
        // notification before it sleeps.
        const std::lock_guard guard(mutex_);
        closing_ = true;
    }
    wanted_.notify_all();
    for (std::thread& t : feeders_) {
        if (t.joinable()) t.join();
    }
    for (const Helper& h : helpers_) {
        reap(h.pid, politely);
        ::close(h.fd);
    }
    helpers_.clear();
    feeders_.clear();
    // Tasks nobody took: their promises break here, and a waiter sees the failure.
    queue_.clear();
}

// An empty result means that no submission is handed back, whether by choice, for lack of
// processors or because the helpers could not be started.
std::optional<Submission> run_parallel(const std::vector<std::string>& codes, const core::XmlTree& root,
                                       const Limits& lim, double t_end, double dt, int n_pts) {
    if (env_set("CORV_SEQUENTIAL") || codes.size() < 2) return std::nullopt;
    const char* cap_text = std::getenv("CORV_MAX_PARALLEL");
    const int workers = worker_count(codes.size(), process::processorCount(),
                                     parallel_cap(cap_text != nullptr ? cap_text : ""));
    if (workers == 0) return std::nullopt;
    const std::string executable = process::selfExecutable();
    if (executable.empty()) return std::nullopt;
    try {
        Submission s;
        s.pool = std::make_unique<BenchPool>(executable, workers);
        for (const std::string& code : codes) {
            // Helpers may already be running the first tests while later ones are being encoded.
            s.pending[code] = s.pool->submit(encode_task(code, root, lim, t_end, dt, n_pts));
        }
        return s;
    } catch (const std::exception&) {
        // Leaving the try block has destroyed the submission, and the pool's destructor has killed
        // helpers already started, so no test goes on in the background.
        return std::nullopt;
    }
}

}  // namespace tarvolt::bridge
