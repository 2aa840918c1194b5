/*
 * Exercises the handing over of isolated tests to helper processes, from the settings that size
 * the pool to the results read back. Tasks and outcomes cross as binary frames, run_parallel
 * returns a submission holding a BenchPool and one pending result per code, or nothing when the
 * caller must compute everything itself. The helpers are shell scripts that talk over descriptor 3
 * and fail in a chosen way, so the tests can check that a failure reaches each waiting result,
 * that no process or descriptor is left over, and that the final study text equals the sequential
 * one. The path of the program to spawn and the environment variables are process-wide state,
 * changed through scoped guards.
 */
#include "bridge/microgrid/parallel.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bridge/microgrid/study.hpp"
#include "core/errors.hpp"
#include "core/value.hpp"
#include "process/spawn.hpp"
#include "support/der_networks.hpp"
#include "support/economic_networks.hpp"
#include "support/expect_error.hpp"
#include "support/process_fixtures.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using testing::EnvGuard;
using testing::expectError;
using testing::settingsTree;


// The program to spawn for the life of the guard.
class SelfGuard {
public:
    // The old path is saved in the initialiser, before the body replaces it. Guards may therefore
    // nest: they are destroyed in reverse order and each puts back what it found.
    explicit SelfGuard(std::string path) : before_(process::selfExecutable()) {
        process::setSelfExecutable(std::move(path));
    }
    // A copy would restore the path a second time, possibly over one set in the meantime.
    SelfGuard(const SelfGuard&) = delete;
    SelfGuard& operator=(const SelfGuard&) = delete;
    ~SelfGuard() { process::setSelfExecutable(before_); }

private:
    std::string before_;
};

// A stand-in helper: it plays one way a real helper can go wrong.
std::string helper_script(const std::string& name, const std::string& body) {
    // The result serves as the path of the program to spawn.
    return testing::shellScript("helper-" + name, body);
}

// Takes the first task's header, then ends without a word, as a helper killed in the middle of a test.
std::string dying_helper() { return helper_script("dies", "head -c 9 <&3 >/dev/null\nkill -9 $$"); }

// The iteration itself holds a descriptor open on the directory and counts it. The total is
// therefore only meaningful against another total from this function, where the extra one cancels
// out.
int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// True when the process is gone and waited for: no zombie is left behind.
bool reaped(pid_t pid) {
    // WNOHANG keeps the call from blocking: a child still running gives 0 and a zombie gives its
    // pid, both of which answer false. Only ECHILD proves that the pool has already waited for it.
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(MicrogridParallelSettings, CapAsRead) {
    struct Case {
        std::string text;
        long long cap;
    };
    // Blanks around the number and a sign are accepted. Text that is not wholly an integer, such
    // as "2.5" or "1 2", gives 0, which worker_count takes as no cap, and a number too large
    // saturates instead of wrapping.
    for (const Case& c : {Case{"", 0}, Case{"1", 1}, Case{"2", 2}, Case{" 3 ", 3}, Case{"\t+4\n", 4},
                          Case{"-4", -4}, Case{"0", 0}, Case{"abc", 0}, Case{"2.5", 0}, Case{"+", 0},
                          Case{"1 2", 0}, Case{"99999999999999999999999", std::numeric_limits<long long>::max()}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parallel_cap(c.text), c.cap);
    }
}

TEST(MicrogridParallelSettings, HelpersForTheHandedOverTests) {
    struct Case {
        std::size_t codes;
        int processors;
        long long cap;
        int workers;
    };
    // The counts agree with the smallest of the number of tests, the processors less one, four,
    // and, for a positive cap, the cap less one. With 5 tests and 16 processors that is min(5, 15,
    // 4) = 4. Fewer than two tests give 0.
    for (const Case& c : {
             Case{4, 4, 0, 3},    // one processor stays with the caller; the fourth test waits for a helper
             Case{4, 2, 0, 1},    // one helper computes every handed-over test in turn
             Case{4, 1, 0, 0},    // a single processor: the caller computes everything
             Case{4, 16, 2, 1},   // a cap of n processes leaves n - 1 helpers
             Case{4, 16, 3, 2},
             Case{4, 16, 1, 0},   // a cap of 1 is sequential
             Case{4, 16, -4, 4},  // a negative cap is no cap
             Case{1, 16, 0, 0},   // one test is not worth a pool
             Case{2, 16, 0, 2},
             Case{5, 16, 0, 4},   // a repeated code can hand five tests over; four helpers at most
         }) {
        SCOPED_TRACE(::testing::Message() << c.codes << " tests, " << c.processors << " processors, cap " << c.cap);
        EXPECT_EQ(worker_count(c.codes, c.processors, c.cap), c.workers);
    }
}

// Walks both trees side by side and reports the first difference.
void expect_same_tree(const core::XmlTree& a, const core::XmlTree& b) {
    // An explicit stack of node pairs keeps the depth of a tree off the call stack.
    std::vector<std::pair<core::XmlIndex, core::XmlIndex>> stack{{core::XmlTree::root(), core::XmlTree::root()}};
    while (!stack.empty()) {
        const auto [x, y] = stack.back();
        stack.pop_back();
        // A failed ASSERT returns from this function only; the calling test goes on.
        ASSERT_EQ(a.tag(x), b.tag(y));
        ASSERT_EQ(a.text(x), b.text(y)) << a.tag(x);
        ASSERT_EQ(a.attributeCount(x), b.attributeCount(y)) << a.tag(x);
        // The counts were asserted equal just above, so k is valid on both sides.
        for (std::size_t k = 0; k < a.attributeCount(x); ++k) {
            EXPECT_EQ(a.attribute(x, k).name, b.attribute(y, k).name);
            EXPECT_EQ(a.attribute(x, k).value, b.attribute(y, k).value);
        }
        std::vector<core::XmlIndex> cx(a.children(x).begin(), a.children(x).end());
        std::vector<core::XmlIndex> cy(b.children(y).begin(), b.children(y).end());
        ASSERT_EQ(cx.size(), cy.size()) << a.tag(x);
        // Children are paired by position, so a change in their order is a difference too.
        for (std::size_t k = 0; k < cx.size(); ++k) stack.emplace_back(cx[k], cy[k]);
    }
}

core::XmlTree nested_tree() {
    using Builder = core::XmlTree::Builder;
    core::XmlTree tree;
    const std::int32_t root = Builder::addNode(tree, "root");
    const std::int32_t a = Builder::addNode(tree, "mg-pcc");
    // The third argument is the previous sibling; noNode makes the node the first child. Siblings
    // are therefore linked in order: a, then b after a, then d after b.
    Builder::link(tree, root, core::XmlTree::noNode, a);
    // Quotes, an ampersand and angle brackets are characters that XML text would have to escape.
    Builder::appendText(tree, a, "DJ \"1\" & <2>");
    const std::int32_t b = Builder::addNode(tree, "dipoles");
    Builder::link(tree, root, a, b);
    Builder::appendText(tree, b, "");  // an empty text is not a missing one
    const std::int32_t c = Builder::addNode(tree, "dipole");
    Builder::link(tree, b, core::XmlTree::noNode, c);
    Builder::addAttribute(tree, c, "kind", "PQ");
    // The explicit length of 3 keeps the embedded zero byte; built from the literal alone, the
    // string would end after "a".
    Builder::addAttribute(tree, c, "note", std::string("a\0b", 3));
    const std::int32_t d = Builder::addNode(tree, "empty");
    Builder::link(tree, root, b, d);
    return tree;
}

TEST(MicrogridParallelFrames, TaskCrossesWhole) {
    Limits lim;
    // NaN, negative zero and infinity are values that an ordinary comparison or a text format can
    // lose.
    lim.f_min = std::numeric_limits<double>::quiet_NaN();
    lim.v_window = -0.0;
    lim.ens_max = std::numeric_limits<double>::infinity();
    lim.f_nom = 0.1 + 0.2;  // a value decimal text with few digits would round
    const core::XmlTree tree = nested_tree();
    const TestTask task = decode_task(encode_task("T4", tree, lim, 12.0, 0.001, 600));
    EXPECT_EQ(task.code, "T4");
    expect_same_tree(tree, task.root);
    // Each limit has to be listed here for its transport to be checked.
    const double Limits::*fields[] = {&Limits::f_min,       &Limits::f_max,      &Limits::f_band,
                                      &Limits::settle_band, &Limits::settle_max, &Limits::rocof_max,
                                      &Limits::rocof_window, &Limits::v_min,     &Limits::v_max,
                                      &Limits::v_window,    &Limits::resync_max, &Limits::ens_max,
                                      &Limits::f_nom};
    for (const auto field : fields) {
        // Bits are compared because NaN differs from itself and -0.0 equals 0.0 under ==.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(task.lim.*field), std::bit_cast<std::uint64_t>(lim.*field));
    }
    EXPECT_EQ(task.t_end, 12.0);
    EXPECT_EQ(task.dt, 0.001);
    EXPECT_EQ(task.n_pts, 600);
}

TEST(MicrogridParallelFrames, DeeplyNestedRequestCrossesWithoutRecursion) {
    using Builder = core::XmlTree::Builder;
    core::XmlTree tree;
    std::int32_t parent = Builder::addNode(tree, "root");
    // Each node becomes the only child of the one before, giving 200001 nodes on a single path. A
    // codec that called itself once per level would need as many stack frames.
    for (int k = 0; k < 200000; ++k) {
        const std::int32_t node = Builder::addNode(tree, "x");
        Builder::link(tree, parent, core::XmlTree::noNode, node);
        parent = node;
    }
    const TestTask task = decode_task(encode_task("T1", tree, Limits{}, 7.0, 0.01, 70));
    // Only the node count is compared.
    EXPECT_EQ(task.root.size(), tree.size());
}

IsolatedOutcome sample_outcome(IsolatedResult result) {
    IsolatedOutcome o;
    o.result = std::move(result);
    // One check that holds and one that does not, with text outside ASCII, so that both flag
    // values and multi-byte characters make the trip.
    o.checks = {{"T4", "nadir", "49.1 Hz", "≥ 47.5 Hz", true}, {"T4", "tension", "nan pu", "≥ 0.88 pu", false}};
    // The indicators cover the kinds that can travel: real (NaN included), integer and boolean.
    // Their insertion order is part of what is compared later.
    o.kpi.set("T4 nadir (Hz)", Value(49.1));
    o.kpi.set("T4 rocof (Hz/s)", Value(std::numeric_limits<double>::quiet_NaN()));
    o.kpi.set("compte", Value(std::int64_t{-3}));
    o.kpi.set("fermé", Value(true));
    o.logs = {{"T4", 1.0, "ouverture de Z"}, {"T4", 5.0, "échelon de charge de 0.3 MW"}};
    return o;
}

void expect_same_outcome(const IsolatedOutcome& a, const IsolatedOutcome& b) {
    // Equal indices are required first, since std::get on the other outcome throws when it holds a
    // different alternative.
    ASSERT_EQ(a.result.index(), b.result.index());
    if (const auto* na = std::get_if<NotApplicable>(&a.result)) {
        EXPECT_EQ(na->reason, std::get<NotApplicable>(b.result).reason);
    }
    if (const auto* s = std::get_if<TestSeries>(&a.result)) {
        const TestSeries& t = std::get<TestSeries>(b.result);
        // Series may contain NaN or -0.0, so samples are compared by their bits.
        const auto bits = [](const std::vector<double>& xs) {
            std::vector<std::uint64_t> out;
            for (const double x : xs) out.push_back(std::bit_cast<std::uint64_t>(x));
            return out;
        };
        EXPECT_EQ(bits(s->t), bits(t.t));
        // Presence must agree before either optional is dereferenced.
        ASSERT_EQ(s->f.has_value(), t.f.has_value());
        if (s->f) {
            EXPECT_EQ(bits(*s->f), bits(*t.f));
        }
        EXPECT_EQ(bits(s->vmin), bits(t.vmin));
    }
    ASSERT_EQ(a.checks.size(), b.checks.size());
    for (std::size_t k = 0; k < a.checks.size(); ++k) {
        EXPECT_EQ(a.checks[k].code, b.checks[k].code);
        EXPECT_EQ(a.checks[k].name, b.checks[k].name);
        EXPECT_EQ(a.checks[k].value, b.checks[k].value);
        EXPECT_EQ(a.checks[k].limit, b.checks[k].limit);
        EXPECT_EQ(a.checks[k].ok, b.checks[k].ok);
    }
    ASSERT_EQ(a.kpi.size(), b.kpi.size());
    auto x = a.kpi.begin();
    // Both sets are walked in step. The sizes were asserted equal, so x cannot run past its end.
    for (auto y = b.kpi.begin(); y != b.kpi.end(); ++x, ++y) {
        EXPECT_EQ(x->first, y->first);
        EXPECT_EQ(x->second.kind(), y->second.kind()) << x->first;
        // A NaN indicator would fail an ordinary comparison with its own copy, hence the bits for
        // reals; integers and booleans can use ==.
        if (x->second.isReal()) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(x->second.asReal()), std::bit_cast<std::uint64_t>(y->second.asReal()));
        } else {
            EXPECT_EQ(x->second, y->second) << x->first;
        }
    }
    ASSERT_EQ(a.logs.size(), b.logs.size());
    for (std::size_t k = 0; k < a.logs.size(); ++k) {
        EXPECT_EQ(a.logs[k].code, b.logs[k].code);
        EXPECT_EQ(a.logs[k].t, b.logs[k].t);
        EXPECT_EQ(a.logs[k].label, b.logs[k].label);
    }
}

TEST(MicrogridParallelFrames, OutcomeOfEachFormCrossesWhole) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The forms are an empty result, a reason for not applying, and a series without and with an
    // island frequency. The checks, indicators and logs are the same for each, so they must
    // survive whatever the result is.
    for (const IsolatedResult& r : {IsolatedResult{std::monostate{}}, IsolatedResult{NotApplicable{"aucune charge dans l'îlot"}},
                                    IsolatedResult{TestSeries{{0.0, 0.02, 0.04}, std::nullopt, {1.0, nan, -0.0}}},
                                    IsolatedResult{TestSeries{{0.0, 0.02}, std::vector<double>{50.0, 49.9}, {1.0, 0.99}}}}) {
        SCOPED_TRACE(r.index());
        const IsolatedOutcome o = sample_outcome(r);
        expect_same_outcome(o, decode_outcome(encode_outcome(o)));
    }
}

TEST(MicrogridParallelFrames, TornOrForeignBytesAreNeverAnOutcome) {
    const std::string whole = encode_outcome(
        sample_outcome(TestSeries{{0.0, 0.02}, std::vector<double>{50.0, 49.9}, {1.0, 0.99}}));
    // Every proper prefix is a frame cut short somewhere.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_THROW((void)decode_outcome(std::string_view(whole).substr(0, n)), core::ServerError);
    }
    // The decoder has to use up the whole frame: one byte left over is as much an error as one
    // missing.
    expectError<core::ServerError>([&] { (void)decode_outcome(whole + "x"); }, "trame illisible : 1 octets de trop");
    std::string kind = whole;
    // The first byte of an outcome tells which form of result follows, and 7 is none of them.
    kind[0] = 7;
    expectError<core::ServerError>([&] { (void)decode_outcome(kind); },
                                   "trame illisible : résultat d'essai de genre 7");
    const std::string task = encode_task("T4", nested_tree(), Limits{}, 12.0, 0.001, 600);
    // The task side keeps the same rule, from the empty frame up to one byte short.
    for (std::size_t n = 0; n < task.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_THROW((void)decode_task(std::string_view(task).substr(0, n)), core::ServerError);
    }
}

TEST(MicrogridParallelFrames, TextIndicatorCannotTravel) {
    IsolatedOutcome o;
    // A text value is refused while encoding, by the sender, so the indicator cannot be dropped or
    // altered silently on the way.
    o.kpi.set("état", Value("ouvert"));
    expectError<core::ServerError>([&] { (void)encode_outcome(o); },
                                   "indicateur état : valeur non numérique, non transmissible");
}

TEST(MicrogridParallel, Declines) {
    if (process::processorCount() < 2) GTEST_SKIP() << "one processor: every study is sequential";
    // A helper that dies on its first task is enough here, since only the decision to hand over is
    // observed and no result is read.
    const std::string helper = dying_helper();
    const core::XmlTree root = settingsTree({{"mg-pcc", "Z"}});
    const std::vector<std::string> three{"T1", "T3", "T5"};
    const auto handed = [&](const std::vector<std::string>& codes) {
        // The submission is a temporary: it is dropped with its pool as soon as has_value() has
        // answered.
        return run_parallel(codes, root, Limits{}, 12.0, 0.001, 600).has_value();
    };
    {
        SCOPED_TRACE("the program to spawn is unknown, as in a test program");
        // An empty path means that no program to spawn is known.
        const SelfGuard self("");
        EXPECT_FALSE(handed(three));
    }
    const SelfGuard self(helper);
    struct Case {
        std::optional<std::string> sequential;
        std::optional<std::string> cap;
        bool handed;
    };
    // Any non-empty CORV_SEQUENTIAL forces the sequential way, "0" and "false" included; an empty
    // one counts as unset. A cap of "abc" reads as 0, so it does not limit anything.
    for (const Case& c : {Case{"1", std::nullopt, false}, Case{"0", std::nullopt, false},
                          Case{"false", std::nullopt, false}, Case{"", std::nullopt, true},
                          Case{std::nullopt, "1", false}, Case{std::nullopt, " 1 ", false},
                          Case{std::nullopt, "2", true}, Case{std::nullopt, "abc", true},
                          Case{std::nullopt, std::nullopt, true}}) {
        SCOPED_TRACE(::testing::Message() << "CORV_SEQUENTIAL=" << c.sequential.value_or("(unset)")
                                          << " CORV_MAX_PARALLEL=" << c.cap.value_or("(unset)"));
        const EnvGuard s("CORV_SEQUENTIAL", c.sequential);
        const EnvGuard m("CORV_MAX_PARALLEL", c.cap);
        EXPECT_EQ(handed(three), c.handed);
    }
    // With both variables unset, the two refusals below can only come from the single code and
    // from the program that does not exist.
    const EnvGuard s("CORV_SEQUENTIAL", std::nullopt);
    const EnvGuard m("CORV_MAX_PARALLEL", std::nullopt);
    EXPECT_FALSE(handed({"T4"}));  // one test is computed by the caller
    const SelfGuard missing("/nonexistent/tarvoltnetwork");
    EXPECT_FALSE(handed(three));  // the helper cannot be started
}

TEST(MicrogridParallel, SubmissionHoldsEveryCodeAndThePool) {
    if (process::processorCount() < 2) GTEST_SKIP() << "one processor: every study is sequential";
    const EnvGuard s("CORV_SEQUENTIAL", std::nullopt);
    const EnvGuard m("CORV_MAX_PARALLEL", "2");
    const SelfGuard self(dying_helper());
    std::optional<Submission> sub =
        run_parallel({"T3", "T5", "T3"}, settingsTree({{"mg-pcc", "Z"}}), Limits{}, 12.0, 0.001, 600);
    ASSERT_TRUE(sub.has_value());
    ASSERT_NE(sub->pool, nullptr);
    EXPECT_EQ(sub->pool->pids().size(), 1u);  // a cap of 2 processes: the caller and one helper
    EXPECT_EQ(sub->pending.size(), 2u);       // T3 twice: its later pending result is kept
    for (const auto& [code, pending] : sub->pending) {
        SCOPED_TRACE(code);
        // The only helper dies on the first task, so no answer can arrive: get() must throw rather
        // than wait forever.
        EXPECT_THROW((void)pending.get(), core::ServerError);
    }
}

TEST(MicrogridPool, HelperThatDiesFailsEveryWaitingTestAndIsReaped) {
    // Taken before the pool exists, to be compared once it is gone.
    const int before = open_descriptors();
    std::vector<pid_t> pids;
    {
        BenchPool pool(dying_helper(), 1);
        // Copied out because the pool no longer exists when the processes are checked.
        pids = pool.pids();
        std::vector<std::shared_future<IsolatedOutcome>> pending;
        // With one helper, the first task is in its hands and the other two wait in the queue. The
        // payload need not be a valid task: the script reads 9 bytes and dies.
        for (int k = 0; k < 3; ++k) pending.push_back(pool.submit("task"));
        // The test that was being computed has its own message, distinct from that of the tests
        // never started.
        expectError<core::ServerError>([&] { (void)pending[0].get(); }, "processus d'essai arrêté avant sa réponse");
        // The tests queued behind it fail too instead of waiting for a helper that no longer exists.
        for (int k = 1; k < 3; ++k) {
            expectError<core::ServerError>([&] { (void)pending[static_cast<std::size_t>(k)].get(); },
                                           "plus aucun processus d'essai disponible");
        }
        // Submitting to a pool without helpers does not throw by itself; the failure comes through
        // the pending result like the others.
        expectError<core::ServerError>([&] { (void)pool.submit("late").get(); },
                                       "plus aucun processus d'essai disponible");
        // A pending result answers the same each time it is asked.
        expectError<core::ServerError>([&] { (void)pending[0].get(); }, "processus d'essai arrêté avant sa réponse");
        // The destructor still runs at the closing brace, so it has to accept a pool that is
        // already shut down.
        pool.shutdown();
    }
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(reaped(pids[0]));
    EXPECT_EQ(open_descriptors(), before);
}

TEST(MicrogridPool, ReportsOfAFailingOrGarbledHelper) {
    struct Case {
        std::string name;
        std::string body;
        std::string text;
    };
    // A frame is one letter, a length of 8 bytes with the lowest first, then the payload: 'E', 5,
    // "boom!" is a failure with its text. "Zgarbage!" is 9 bytes, exactly a header, with an
    // unknown letter. The closing cat keeps each helper alive and reading, so what fails the test
    // is its answer and not its end.
    for (const Case& c : {
             // A well-formed failure frame whose payload is the test's own error.
             Case{"fails", "head -c 9 <&3 >/dev/null\nprintf 'E\\005\\000\\000\\000\\000\\000\\000\\000boom!' >&3\n"
                           "exec cat <&3 >/dev/null",
                  "boom!"},
             Case{"garbles", "head -c 9 <&3 >/dev/null\nprintf 'Zgarbage!' >&3\nexec cat <&3 >/dev/null",
                  "processus d'essai arrêté avant sa réponse"},
             // An answer whose payload is no outcome: the helper is not to be trusted with the next test.
             Case{"lies", "head -c 9 <&3 >/dev/null\nprintf 'A\\001\\000\\000\\000\\000\\000\\000\\000x' >&3\n"
                          "exec cat <&3 >/dev/null",
                  "trame illisible : fin inattendue à l'octet 0"},
         }) {
        SCOPED_TRACE(c.name);
        const int before = open_descriptors();
        std::vector<pid_t> pids;
        {
            BenchPool pool(helper_script(c.name, c.body), 1);
            pids = pool.pids();
            const std::shared_future<IsolatedOutcome> first = pool.submit("task");
            expectError<core::ServerError>([&] { (void)first.get(); }, c.text);
            // Left without a shutdown: the helper, busy or not, is killed and reaped all the same.
            (void)pool.submit("task");
        }
        // The pool has been destroyed by now, and its destructor must have waited for the process,
        // not merely killed it.
        EXPECT_TRUE(reaped(pids.at(0)));
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST(MicrogridPool, UnstartableHelperLeavesNothingBehind) {
    const int before = open_descriptors();
    // The constructor throws, so no destructor will run for the pool: the constructor itself has
    // to close whatever it opened.
    expectError<core::ServerError>([] { BenchPool pool("/nonexistent/tarvoltnetwork", 2); },
                                   "processus de calcul non démarré (/nonexistent/tarvoltnetwork) : No such file or "
                                   "directory");
    EXPECT_EQ(open_descriptors(), before);
}

// Grid at A, coupling point Z, and at B a 1.5 MW load, a 2 MVA battery inverter and a 1 MVA PV.
std::string island_study(testing::EconomicNetwork& n) {
    // The codes are deliberately out of numerical order. A run of 7 s at 0.005 s is 1400 steps,
    // recorded as 140 points.
    return solve_microgrid_test(
        n.net(), settingsTree({{"mg-pcc", "Z"}, {"mg-tests", "T4,T1,T3,T5"}, {"mg-t-end", "7"}, {"dt", "0.005"},
                               {"record-points", "140"}}));
}

testing::EconomicNetwork battery_and_pv_island() {
    testing::EconomicNetwork n(1.5, 0.3);
    // Once Z is open, these two units alone are left to feed the 1.5 MW load at B.
    n.generator("BESS", 0.5, {{"derType", Value("bess")}, {"Sn", Value(2.0)}});
    n.generator("PV", 0.5, {{"derType", Value("pv")}, {"Sn", Value(1.0)}});
    return n;
}

TEST(MicrogridParallel, HelpersKilledMidTestChangeNothing) {
    std::string sequential;
    {
        // The guard ends with this block, so the reference is sequential and the run below is not
        // forced to be.
        const EnvGuard s("CORV_SEQUENTIAL", "1");
        testing::EconomicNetwork n = battery_and_pv_island();
        sequential = island_study(n);
    }
    // Makes sure that the reference really contains the last test; two sections both lacking it
    // would compare equal.
    ASSERT_NE(sequential.find("<test code=\"T5\""), std::string::npos);
    const EnvGuard s("CORV_SEQUENTIAL", std::nullopt);
    const EnvGuard m("CORV_MAX_PARALLEL", std::nullopt);
    const SelfGuard self(dying_helper());
    testing::EconomicNetwork n = battery_and_pv_island();
    // The whole section is compared as text, so results computed again by the caller must match in
    // each digit and in their order. On a single processor both runs are sequential and the
    // equality still holds.
    EXPECT_EQ(island_study(n), sequential);
}

// A test handed over that raises the bridge's error (T2's voltage window of 5.5 s outlasts its 7 s run, T1's and
// T3's does not) is computed again here when its helper fails, and is booked "na" with that error: the section is
// the sequential one.
TEST(MicrogridParallel, AHandedOverTestWithNothingToJudgeDoesNotApplyWhereverItRan) {
    // Each call builds its own network, so nothing the first run does to one can reach the second.
    const auto study = [] {
        testing::EconomicNetwork n = battery_and_pv_island();
        // A window of 5.5 s in a run of 7 s leaves samples to judge only when the event comes no
        // later than about 1.5 s.
        return solve_microgrid_test(n.net(), settingsTree({{"mg-pcc", "Z"}, {"mg-tests", "T1,T2,T3"},
                                                           {"mg-t-end", "7"}, {"dt", "0.005"},
                                                           {"record-points", "140"}, {"mg-v-window", "5.5"}}));
    };
    std::string sequential;
    {
        const EnvGuard s("CORV_SEQUENTIAL", "1");
        sequential = study();
    }
    // The error text becomes the content of the "na" element instead of ending the study.
    EXPECT_NE(sequential.find("<test code=\"T2\" result=\"na\" name=\"îlotage programmé (échange annulé avant "
                              "ouverture)\">fenêtre de jugement des tensions vide : mg-v-window (5.5 s) trop "
                              "longue</test>"),
              std::string::npos)
        << sequential;
    // T3 comes after the test that failed and must still be reported.
    EXPECT_NE(sequential.find("<test code=\"T3\" result=\""), std::string::npos);
    const EnvGuard s("CORV_SEQUENTIAL", std::nullopt);
    const EnvGuard m("CORV_MAX_PARALLEL", std::nullopt);
    const SelfGuard self(dying_helper());
    EXPECT_EQ(study(), sequential);
}

}  // namespace
}  // namespace tarvolt::bridge
