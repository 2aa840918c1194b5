#pragma once
// A program started by a test as a child process, its output captured: the server, the DER command line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvolt::testing {

// How long a wait of ChildProcess lasts at most unless told otherwise.
inline constexpr std::chrono::milliseconds CHILD_WAIT_LIMIT{10000};

// The lines of a log that hold `piece`, and the connections they stand for: one a line, or the count that a line
// of a throttled kind ends with ("… (12 fois en 1.0 s)").
struct Logged {
    std::vector<std::string> lines;
    int connections = 0;
};
inline Logged logged(const std::string& log, std::string_view piece) {
    Logged found;
    std::istringstream lines(log);
    const std::regex counted_line(".* \\(([0-9]+) fois en [0-9]+\\.[0-9] s\\)");
    for (std::string line; std::getline(lines, line);) {
        if (line.find(piece) == std::string::npos) continue;
        std::smatch match;
        found.connections += std::regex_match(line, match, counted_line) ? std::stoi(match[1]) : 1;
        found.lines.push_back(line);
    }
    return found;
}

// A finished program: its exit status (128 + the signal that ended it; -1 when it did not end), its standard
// output and error.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// A child process of the test, the executable at `executable` given `args`, with both output streams captured
// by a reader thread and its standard input at /dev/null. With `descriptors`, the child starts under that limit
// on its open files instead of the test's own, whatever the machine's.
class ChildProcess {
public:
    ChildProcess(const std::string& executable, const std::vector<std::string>& args,
                 std::optional<rlimit> descriptors = std::nullopt) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        std::vector<std::string> copy = args;
        copy.insert(copy.begin(), executable);
        std::vector<char*> argv;
        for (std::string& arg : copy) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        int error = 0;
        if (descriptors) {
            // posix_spawn cannot set a limit: the child sets it between fork and exec, with system calls only.
            pid_ = ::fork();
            if (pid_ == 0) {
                const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (null >= 0 && ::dup2(null, 0) == 0 && ::dup2(out[1], 1) == 1 && ::dup2(err[1], 2) == 2 &&
                    ::setrlimit(RLIMIT_NOFILE, &*descriptors) == 0) {
                    ::execve(executable.c_str(), argv.data(), environ);
                }
                ::_exit(127);
            }
            error = pid_ < 0 ? errno : 0;
        } else {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            posix_spawn_file_actions_adddup2(&actions, err[1], 2);
            error = ::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
        }
        ::close(out[1]);
        ::close(err[1]);
        if (error != 0) {
            ::close(out[0]);
            ::close(err[0]);
            throw std::runtime_error("posix_spawn");
        }
        reader_ = std::thread([this, o = out[0], e = err[0]] { pump(o, e); });
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            wait_exit(CHILD_WAIT_LIMIT);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

    [[nodiscard]] std::string out() const {
        const std::lock_guard guard(mutex_);
        return out_;
    }
    [[nodiscard]] std::string err() const {
        const std::lock_guard guard(mutex_);
        return err_;
    }

    // Waits until standard output holds the text; false after the limit.
    bool wait_out(const std::string& text, std::chrono::milliseconds limit = CHILD_WAIT_LIMIT) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (out().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return out().find(text) != std::string::npos;
    }

    // Waits until the lines of standard output that hold the text stand for at least `count` connections (see
    // logged); false after the limit. Log lines are written by connection threads after the client has seen its
    // answer, and the count of a throttled kind a second later, so a test must wait for them.
    bool wait_out_count(const std::string& text, std::size_t count,
                        std::chrono::milliseconds limit = CHILD_WAIT_LIMIT) const {
        return wait_count(&ChildProcess::out, text, count, limit);
    }
    // The same on the error output.
    bool wait_err_count(const std::string& text, std::size_t count,
                        std::chrono::milliseconds limit = CHILD_WAIT_LIMIT) const {
        return wait_count(&ChildProcess::err, text, count, limit);
    }

    // The exit status, or none when the process has not ended within the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = CHILD_WAIT_LIMIT) {
        if (exited_) {
            return status_;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                if (reader_.joinable()) {
                    reader_.join();
                }
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    bool wait_count(std::string (ChildProcess::*stream)() const, const std::string& text, std::size_t count,
                    std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (logged((this->*stream)(), text).connections >= static_cast<int>(count)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void pump(int out, int err) {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int open = 2;
        char buffer[65536];
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                const std::lock_guard guard(mutex_);
                (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
    std::thread reader_;
};

// Runs the executable to its end, waiting at most a minute.
inline RunResult run_program(const std::string& executable, const std::vector<std::string>& args) {
    ChildProcess process(executable, args);
    const std::optional<int> status = process.wait_exit(std::chrono::seconds(60));
    return {status.value_or(-1), process.out(), process.err()};
}

}  // namespace tarvolt::testing
