#include "process/spawn.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "support/expect_error.hpp"
#include "support/process_fixtures.hpp"

namespace tarvolt::process {
namespace {

using testing::expectError;

// Everything the child wrote on its descriptor 3, up to its end.
std::string read_to_end(int fd) {
    std::string out;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The child reports its command line, whether a descriptor the parent left open without close-on-exec
// reached it, and its process group; the parent reads the report through its end of the socket pair.
TEST(Spawn, ChildSeesItsRoleItsSocketAndNothingElse) {
    const std::string helper = testing::shellScript(
        "report", "printf '%s|%s|%s|' \"$1\" \"$2\" \"$3\" >&3\n"
                  "if [ -e /proc/$$/fd/$4 ]; then printf 'leak|' >&3; else printf 'clean|' >&3; fi\n"
                  "cut -d' ' -f5 /proc/$$/stat | tr -d '\\n' >&3");
    // A descriptor opened by someone who forgot close-on-exec.
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    const int stray = ::fcntl(opened, F_DUPFD, 50);
    ::close(opened);
    ASSERT_GE(stray, 50);
    for (const bool own_group : {false, true}) {
        SCOPED_TRACE(own_group ? "own group" : "caller's group");
        const Child c = spawnSelf(helper, "--role", {"x y", std::to_string(stray)}, SpawnOptions{.own_group = own_group});
        ASSERT_GT(c.pid, 0);
        // The parent holds no copy of the child's end: the child's exit shows as end of file.
        const std::string report = read_to_end(c.fd);
        ::close(c.fd);
        EXPECT_EQ(wait_for(c.pid), 0);
        const std::string group = std::to_string(own_group ? c.pid : ::getpgrp());
        EXPECT_EQ(report, "--role|" + std::to_string(::getpid()) + "|x y|clean|" + group);
    }
    ::close(stray);
}

TEST(Spawn, MissingProgramIsAServerError) {
    expectError<core::ServerError>(
        [] { (void)spawnSelf("/nonexistent/tarvoltnetwork", "--role", {}, {}); },
        "processus de calcul non démarré (/nonexistent/tarvoltnetwork) : No such file or directory");
}

TEST(Spawn, ParentCheck) {
    EXPECT_FALSE(adoptParent(nullptr));
    EXPECT_FALSE(adoptParent("abc"));
    EXPECT_FALSE(adoptParent(std::to_string(::getpid()).c_str()));  // this process is not its own parent
    EXPECT_TRUE(adoptParent(std::to_string(::getppid()).c_str()));
}

TEST(Spawn, SelfExecutableIsUnsetUntilSet) {
    EXPECT_EQ(selfExecutable(), "");  // a test program never sets it
    setSelfExecutable("/usr/bin/tarvoltnetwork");
    EXPECT_EQ(selfExecutable(), "/usr/bin/tarvoltnetwork");
    setSelfExecutable("");
    EXPECT_GE(processorCount(), 1);
}

}  // namespace
}  // namespace tarvolt::process
