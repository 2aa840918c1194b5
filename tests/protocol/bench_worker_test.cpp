#include "protocol/bench_worker.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bridge/microgrid/limits.hpp"
#include "bridge/microgrid/parallel.hpp"
#include "core/errors.hpp"
#include "network/network.hpp"
#include "process/spawn.hpp"
#include "protocol/request.hpp"
#include "protocol/solve.hpp"
#include "support/expect_error.hpp"
#include "support/process_fixtures.hpp"
#include "support/microgrid_requests.hpp"

namespace tarvolt::protocol {
namespace {

using testing::EnvGuard;
using testing::expectError;


// The helpers are the server program itself, as in production.
class ServerAsHelper : public ::testing::Test {
protected:
    void SetUp() override { process::setSelfExecutable(TARVOLT_SERVER_EXE); }
    void TearDown() override { process::setSelfExecutable(""); }
};

// The twelve-bus microgrid, with a short run so that four tests stay quick.
std::string microgrid_request(std::string_view tests, std::string_view pcc = "PCC") {
    return testing::request_text("microgridTest",
                                 fmt::format("<mg-pcc>{}</mg-pcc><mg-tests>{}</mg-tests><mg-t-end>7</mg-t-end>"
                                             "<dt>0.005</dt><record-points>140</record-points>",
                                             pcc, tests),
                                 testing::twelve_bus_microgrid(), 10.0);
}

std::string section(const std::string& answer) {
    const auto a = answer.find("<microgridTest>\n");
    const auto b = answer.find("</microgridTest>\n");
    if (a == std::string::npos || b == std::string::npos) return "<absent>\n" + answer;
    return answer.substr(a, b + 17 - a);
}

TEST(BenchWorker, Invocation) {
    std::string program = "tarvoltnetwork";
    std::string flag = "--microgrid-worker";
    std::string other = "--calculation-worker";
    std::string pid = "12";
    char* helper[] = {program.data(), flag.data(), pid.data(), nullptr};
    char* calc[] = {program.data(), other.data(), pid.data(), nullptr};
    char* bare[] = {program.data(), nullptr};
    EXPECT_TRUE(isBenchWorkerInvocation(3, helper));
    EXPECT_FALSE(isBenchWorkerInvocation(3, calc));
    EXPECT_FALSE(isBenchWorkerInvocation(1, bare));
    // A helper whose parent is not the one named ends at once, before it reads anything.
    EXPECT_EQ(benchWorkerMain(3, helper), 1);
}

TEST_F(ServerAsHelper, HelperComputesWhatTheCallerWould) {
    const std::string text = microgrid_request("T4");
    const XmlTree tree = parse(text);
    network::Network net;
    net.setProblemType("microgridTest");
    ASSERT_EQ(buildNetwork(net, tree), "");
    const bridge::Limits lim = bridge::Limits::from_request(tree, 50.0);
    const bridge::IsolatedOutcome here = bridge::scenario_isolated("T4", net, tree, lim, 7.0, 0.005, 140);

    bridge::BenchPool pool(TARVOLT_SERVER_EXE, 1);
    // The first task names a coupling point that does not exist: the test fails in the helper with its own
    // error, and the same helper then takes the next task.
    const XmlTree wrong = parse(microgrid_request("T4", "NOPE"));
    const auto failed = pool.submit(bridge::encode_task("T4", wrong, lim, 7.0, 0.005, 140));
    const auto there = pool.submit(bridge::encode_task("T4", tree, lim, 7.0, 0.005, 140));
    expectError<core::ServerError>(
        [&] { (void)failed.get(); },
        "point de couplage \"NOPE\" introuvable (organe de coupure ou élément série)");
    const bridge::IsolatedOutcome& o = there.get();
    // Byte for byte what the caller computed: the same series bits, rows, indicators and log.
    EXPECT_EQ(bridge::encode_outcome(o), bridge::encode_outcome(here));
    const auto* series = std::get_if<bridge::TestSeries>(&o.result);
    ASSERT_NE(series, nullptr);
    EXPECT_EQ(series->t.size(), 141u);
    EXPECT_FALSE(o.checks.empty());
    pool.shutdown();
}

TEST_F(ServerAsHelper, SectionIsTheSameSequentialOrParallel) {
    const std::string text = microgrid_request("T4,T1,T3,T5");
    struct Case {
        std::optional<std::string> sequential;
        std::optional<std::string> cap;
        bool parallel;
    };
    std::optional<std::string> reference;
    for (const Case& c : {Case{"1", std::nullopt, false}, Case{std::nullopt, "2", true},
                          Case{std::nullopt, std::nullopt, true}}) {
        SCOPED_TRACE(::testing::Message() << "CORV_SEQUENTIAL=" << c.sequential.value_or("(unset)")
                                          << " CORV_MAX_PARALLEL=" << c.cap.value_or("(unset)"));
        const EnvGuard s("CORV_SEQUENTIAL", c.sequential);
        const EnvGuard m("CORV_MAX_PARALLEL", c.cap);
        const SolveResult r = solve(text);
        ASSERT_TRUE(r.answer.starts_with("<status>ok</status>")) << r.answer.substr(0, 400);
        const std::string got = section(r.answer);
        // T1 is the second test: only a sequential run computes it here and writes the bus curves, which is
        // also the proof that the other runs handed it over.
        EXPECT_EQ(r.answer.find("<Vt>") != std::string::npos, !c.parallel);
        if (!reference) {
            reference = got;
            EXPECT_NE(got.find("<test code=\"T5\""), std::string::npos);
        } else {
            EXPECT_EQ(got, *reference);
        }
    }
}

}  // namespace
}  // namespace tarvolt::protocol
