// The DER command line as its users start it: a usage error shows how the command is written, then what was
// wrong, and ends with the option parser's error status; nothing runs.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"

namespace tarvolt::der::demo {
namespace {

using tarvolt::testing::RunResult;

// The command with these arguments, run to its end.
RunResult run_command(const std::vector<std::string>& args) {
    return tarvolt::testing::run_program(TARVOLT_DER_EXE, args);
}

constexpr std::string_view USAGE =
    "    tarvolt-der demo [static|dynamic|emt|dispatch|opf|sizing|all] [--plots DOSSIER]\n"
    "    tarvolt-der run etude.json [-o resultat.json]\n";

TEST(DemoCommandLine, UsageErrorsShowTheUsageThenTheFault) {
    struct Case {
        std::vector<std::string> args;
        std::string fault;
        int status;  // the option parser's own
    };
    const std::vector<Case> cases{
        {{"demo", "xyz"}, "which: xyz not in {static,dynamic,emt,dispatch,opf,sizing,all}", 105},
        {{"run"}, "file is required", 106},
        {{"foo"}, "A subcommand is required", 106},
        {{}, "A subcommand is required", 106},
        {{"run", "--output"}, "--output: 1 required TEXT missing", 114},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(nothing)") : c.args[0] + " …");
        const RunResult run = run_command(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, std::string(USAGE) + c.fault + "\nRun with --help for more information.\n");
        EXPECT_EQ(run.out, "");
    }
}

// The help keeps its description, the usage lines written as they are.
TEST(DemoCommandLine, HelpShowsTheDescriptionAndTheUsageLines) {
    const RunResult run = run_command({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("Démonstrations et exécution d'une étude JSON.\n\n" + std::string(USAGE) +
                                "Usage: tarvolt-der [OPTIONS] SUBCOMMAND\n",
                            0),
              0U)
        << run.out;
}

}  // namespace
}  // namespace tarvolt::der::demo
