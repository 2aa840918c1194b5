// The DER command line as its users start it: a usage error shows how the command is written, then what was
// wrong, and ends with the option parser's error status; nothing runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace tarvolt::der::demo {
namespace {

struct CommandRun {
    int status = -1;
    std::string out, err;
};

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The command with these arguments, its standard output and error caught in files of a scratch directory.
CommandRun run_command(const std::vector<std::string>& args) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tarvolt_der_command_line_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string out = (dir / "out").string();
    const std::string err = (dir / "err").string();
    std::vector<std::string> words{TARVOLT_DER_EXE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, TARVOLT_DER_EXE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    CommandRun run;
    if (spawned != 0) return run;
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = contents(out);
    run.err = contents(err);
    std::filesystem::remove_all(dir);
    return run;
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
        const CommandRun run = run_command(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, std::string(USAGE) + c.fault + "\nRun with --help for more information.\n");
        EXPECT_EQ(run.out, "");
    }
}

// The help keeps its description, the usage lines written as they are.
TEST(DemoCommandLine, HelpShowsTheDescriptionAndTheUsageLines) {
    const CommandRun run = run_command({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("Démonstrations et exécution d'une étude JSON.\n\n" + std::string(USAGE) +
                                "Usage: tarvolt-der [OPTIONS] SUBCOMMAND\n",
                            0),
              0U)
        << run.out;
}

}  // namespace
}  // namespace tarvolt::der::demo
