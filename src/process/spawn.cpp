/*
 * Starts a helper process joined to this one by a socket pair, and gives that helper the check it
 * makes on its parent. spawnSelf prepares descriptors, signal state and arguments in the parent,
 * then posix_spawn applies them in the child before the program runs. Owning wrappers release
 * everything on each exit, including throws. The path kept for later spawns is shared state behind
 * a mutex.
 */
#include "process/spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/number_text.hpp"

extern char** environ;

namespace tarvolt::process {

std::string errno_text(int error) {
    char buffer[256];
    // The GNU strerror_r returns its text, which may or may not be the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return text;
}

namespace {

// Sole owner of a descriptor, with -1 meaning none. Copying is deleted because two owners would
// close the same number twice, the second time perhaps on an unrelated file.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    [[nodiscard]] int get() const noexcept { return fd_; }
    // Hands the descriptor to the caller, and the destructor then closes nothing.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Pairs the init and destroy calls of both spawn structures, so that a throw between them leaks
// nothing.
class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

std::mutex self_mutex;  // guards self_path
std::string self_path;

}  // namespace

Child spawnSelf(const std::string& executable, std::string_view role_flag, const std::vector<std::string>& extra_args,
                SpawnOptions options) {
    int ends[2];
    // Close-on-exec is set atomically at creation, so a process started meanwhile by another
    // thread cannot inherit either end and hold the connection open.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw core::ServerError(fmt::format("processus de calcul non démarré : {}", errno_text(errno)));
    }
    Descriptor parent_end(ends[0]);
    Descriptor child_end(ends[1]);
    // dup2 onto the same number would keep close-on-exec set; move the child's end out of the way first.
    if (child_end.get() == CHILD_FD) {
        // The duplicate takes the lowest free number from 4 up. It is made before reset closes the
        // old descriptor, since the argument is evaluated first.
        child_end.reset(::fcntl(CHILD_FD, F_DUPFD_CLOEXEC, CHILD_FD + 1));
        if (child_end.get() < 0) {
            throw core::ServerError(fmt::format("processus de calcul non démarré : {}", errno_text(errno)));
        }
    }

    SpawnAttributes spawn;
    // The copy made by dup2 does not carry close-on-exec, so descriptor 3 survives into the new
    // program. If the parent's own end happens to be 3, it is replaced in the child only.
    posix_spawn_file_actions_adddup2(&spawn.actions, child_end.get(), CHILD_FD);
    // Descriptors the program itself inherited without close-on-exec stay with the parent.
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, CHILD_FD + 1);
    // A blocked signal mask and ignored signals both survive an exec. The empty mask and the
    // default actions let SIGINT and SIGTERM end the helper whatever this process had set, until
    // the helper changes them.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group whose number is the child's own pid, so the caller can signal
        // the group through Child::pid.
        posix_spawnattr_setpgroup(&spawn.attributes, 0);
    }
    posix_spawnattr_setflags(&spawn.attributes, flags);
    posix_spawnattr_setsigmask(&spawn.attributes, &none);
    posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);

    // The program's own path as the helper's name, so that a process listing shows what runs.
    std::string name = executable;
    char target[4096];
    // readlink adds no terminator, so the returned length bounds the text. When the path is not a
    // link the call fails and the given path stays as the name. Only argv[0] changes: the program
    // started is still `executable`.
    const ssize_t length = ::readlink(executable.c_str(), target, sizeof target - 1);
    if (length > 0) {
        name.assign(target, static_cast<std::size_t>(length));
    }
    std::string flag(role_flag);
    std::string parent = fmt::format("{}", ::getpid());
    // argv needs writable pointers, so the arguments are copied. These strings must stay alive and
    // unmoved until posix_spawn returns.
    std::vector<std::string> extra = extra_args;
    std::vector<char*> argv{name.data(), flag.data(), parent.data()};
    for (std::string& a : extra) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error number rather than setting errno.
    const int error =
        ::posix_spawn(&pid, executable.c_str(), &spawn.actions, &spawn.attributes, argv.data(), environ);
    if (error != 0) {
        throw core::ServerError(
            fmt::format("processus de calcul non démarré ({}) : {}", executable, errno_text(error)));
    }
    // The helper now holds its end alone, so its exit shows here as end of file.
    child_end.reset();
    return Child{.pid = pid, .fd = parent_end.release()};
}

bool adoptParent(const char* parent_pid_text) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A missing or non-numeric pid gives no value and so counts as a changed parent. The
    // comparison must follow the prctl call: done before it, a parent dying between the two would
    // go unnoticed.
    const std::optional<long long> parent =
        parent_pid_text != nullptr ? core::parseInteger(parent_pid_text) : std::nullopt;
    return parent && ::getppid() == static_cast<pid_t>(*parent);
}

std::string selfExecutable() {
    const std::lock_guard guard(self_mutex);
    return self_path;
}

void setSelfExecutable(std::string path) {
    const std::lock_guard guard(self_mutex);
    self_path = std::move(path);
}

int processorCount() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // The cap keeps the narrowing from long to int in range.
    return n > 0 ? static_cast<int>(std::min<long>(n, 1 << 20)) : 1;
}

}  // namespace tarvolt::process
