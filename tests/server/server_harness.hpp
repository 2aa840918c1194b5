#pragma once
// Test helpers for the server: the real executable started on a free loopback port with its output
// captured, a plain client socket, and the worker processes found through /proc.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/connection.hpp"
#include "support/child_process.hpp"

namespace tarvolt::server::testing {

using namespace std::chrono_literals;

// A scratch directory removed with its files at the end of the test.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/tarvolt-server-test-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

using ::tarvolt::testing::Logged;
using ::tarvolt::testing::logged;
using ::tarvolt::testing::RunResult;

// The server program the helpers start: the one built beside them, or TARVOLT_SERVER_PROGRAM when it is set, so
// that a benchmark can measure another build of the server beside this one.
inline const char* server_program() {
    const char* other = std::getenv("TARVOLT_SERVER_PROGRAM");
    return other != nullptr && *other != '\0' ? other : TARVOLT_SERVER_EXE;
}

// The server executable as a child process (see ChildProcess).
class Process : public ::tarvolt::testing::ChildProcess {
public:
    explicit Process(const std::vector<std::string>& args, std::optional<rlimit> descriptors = std::nullopt)
        : ChildProcess(server_program(), args, descriptors) {}
};

inline RunResult run_program(const std::vector<std::string>& args) {
    return ::tarvolt::testing::run_program(server_program(), args);
}

// The server on a free loopback port; stopped by SIGTERM at the end of the test.
class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> args, std::optional<rlimit> descriptors = std::nullopt)
        : process_(with_defaults(std::move(args)), descriptors) {
        if (!process_.wait_out("...\n")) {
            throw std::runtime_error("server did not start: " + process_.out() + process_.err());
        }
        const std::string out = process_.out();
        const std::size_t at = out.find("sur le port ");
        port_ = std::stoi(out.substr(at + 12));
    }
    ~ServerProcess() {
        ::kill(process_.pid(), SIGTERM);
        process_.wait_exit(10s);
    }
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] Process& process() { return process_; }
    [[nodiscard]] pid_t pid() const { return process_.pid(); }

private:
    static std::vector<std::string> with_defaults(std::vector<std::string> args) {
        args.insert(args.begin(), {"--host", "127.0.0.1", "--port", "0"});
        return args;
    }
    Process process_;
    int port_ = 0;
};

// A connected loopback socket with a receive limit, so that a broken server fails the test, not hangs it.
// `source` is the client's own address: any of 127.0.0.0/8 stands for another client machine.
inline int connect_to(int port, const char* source = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (std::string_view(source) != "127.0.0.1") {
        // The port is left to connect, as without a bind: a port picked at bind time could not be shared with
        // other destinations, and runs of many connections would run out of them.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &own.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
            ::close(fd);
            throw std::runtime_error("bind");
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    const timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

// A connected loopback pair made without a server: the accepted side first, then the client side.
inline std::pair<int, int> loopback_pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        throw std::runtime_error("listen");
    }
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(listener);
        throw std::runtime_error("connect");
    }
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return {accepted, client};
}

// A reader of an answer, at the scale of the tests: the pace the server keeps, the reader's steady rate, the
// answer's size, the kernel buffers of both ends (asked for; the kernel doubles them where its limits allow) and
// whether the reader is to get the whole answer.
struct AnswerReader {
    std::string name;
    PaceRule pace;
    double rate;  // bytes a second
    std::size_t answer_bytes;
    int send_buffer;
    int receive_buffer;
    bool delivered;

    void size_buffers(int sender, int receiver) const {
        ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
};

// A floor of 256 KiB/s past a grace of 1 s: readers well above and below it, behind buffers small enough that the
// answer must wait for its reader and large enough for 1 MiB/s over loopback. Then a floor of 1 MiB/s past a
// grace of 1 s and a silence bound of 1 s: a reader at 1.05 times the floor needs 1.2 s to empty a third of a
// send buffer of 4 MiB, longer than the silence bound; its own 1 MiB, whose bytes count as taken once there,
// leaves a reader stalled by a loaded machine a second of room on the floor.
inline constexpr PaceRule SHORT_PACE{.silence_seconds = 30.0, .grace_seconds = 1.0,
                                     .floor_bytes_per_second = 256.0 * 1024};
inline constexpr PaceRule BRIEF_PACE{.silence_seconds = 1.0, .grace_seconds = 1.0,
                                     .floor_bytes_per_second = 1024.0 * 1024};
inline const std::vector<AnswerReader> ANSWER_READERS{
    {"a steady reader at four times the floor", SHORT_PACE, 1024.0 * 1024, 2 << 20, 65536, 65536, true},
    {"a reader of a byte every 10 ms", SHORT_PACE, 100.0, 2 << 20, 65536, 65536, false},
    {"a reader of 50 kB/s", SHORT_PACE, 50'000.0, 2 << 20, 65536, 65536, false},
    {"a reader at 1.05 times the floor behind megabytes of buffer", BRIEF_PACE, 1.05 * 1024 * 1024, 6 << 20, 2 << 20,
     512 << 10, true}};

// Sends the answer on another thread; the future gives "sent" or the failure's text.
inline std::future<std::string> send_in_background(Connection& connection, const std::string& answer) {
    return std::async(std::launch::async, [&connection, &answer] {
        try {
            connection.send_all(answer);
            return std::string("sent");
        } catch (const IoError& failure) {
            return std::string(failure.what());
        }
    });
}

// The bytes a steady link at `rate` bytes a second has carried since `start`.
inline std::size_t carried(std::chrono::steady_clock::time_point start, double rate) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<std::size_t>(rate * seconds);
}

// Sends the data as a steady uplink of `rate` bytes a second would, through `write(bytes, size)`, which gives
// how many went or 0 and less for a failure. False when a write failed.
template <typename Write>
bool send_at_rate(std::string_view data, double rate, Write write) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t allowed = std::min(carried(start, rate), data.size());
        if (allowed <= done) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        const long n = static_cast<long>(write(data.data() + done, std::min<std::size_t>(allowed - done, 16384)));
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

inline bool send_at_rate(int fd, std::string_view data, double rate) {
    return send_at_rate(data, rate, [fd](const char* bytes, std::size_t size) {
        return ::send(fd, bytes, size, MSG_NOSIGNAL);
    });
}

// Reads as a steady reader of `rate` bytes a second would, through `read(buffer, size)`, until it gives 0 or
// less (the end, or a failure) or `stop` is set. Gives what it read.
template <typename Read>
std::string read_at_rate(double rate, const std::atomic<bool>& stop, Read read) {
    const auto start = std::chrono::steady_clock::now();
    std::string out;
    char buffer[16384];
    while (!stop) {
        const std::size_t allowed = carried(start, rate);
        if (allowed <= out.size()) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        const long n = static_cast<long>(read(buffer, std::min(allowed - out.size(), sizeof buffer)));
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

inline void send_bytes(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error("send");
        }
        done += static_cast<std::size_t>(n);
    }
}

inline std::string read_to_close(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// A client that trickles: `first`, then one byte every `pause`, each well within the receive timeout, until
// the server closes the connection. Gives what the server sent before closing, or none when the client gave
// up after `max_bytes` bytes.
inline std::optional<std::string> trickle_until_closed(int fd, std::string_view first, std::chrono::milliseconds pause,
                                                       int max_bytes) {
    if (::send(fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size())) {
        return std::nullopt;
    }
    std::string seen;
    for (int sent = 0; sent < max_bytes; ++sent) {
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&entry, 1, static_cast<int>(pause.count())) > 0) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return seen;
            }
            seen.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
            return seen;  // reset by a server that closed with our bytes unread
        }
    }
    return std::nullopt;
}

// Steady slow senders at the scale of the tests: the server started with a grace of 2 s (SLOW_SENDER_OPTIONS)
// and the default floor of 32 KiB/s, each sender at least twice the floor and taking twice the grace. A sender
// at k times the floor has the least room once it has sent the grace's worth at the floor, 1/k into the grace:
// it may then stall for the rest of the grace, here a second at least, room for a loaded machine's pauses.
struct SlowSender {
    std::string name;
    std::size_t bytes;
    double rate;  // bytes a second
};
inline const std::vector<std::string> SLOW_SENDER_OPTIONS{"--rate-floor-grace-seconds", "2"};
inline const std::vector<SlowSender> SLOW_SENDERS{{"three times the floor", 393'216, 98'304.0},
                                                  {"twice the floor", 262'144, 65'536.0}};

// A request of `bytes` bytes whose answer is the one of a small linear system: the padding is a comment.
inline std::string padded_request(std::size_t bytes) {
    const std::string head = "<solve>linearSystem</solve><!-- ";
    const std::string tail = " --><dipoles><dipole><type>Resistor</type><Id>7</Id><R>5.0</R></dipole></dipoles>";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// A radial load flow of `buses` PQ buses behind a slack bus, bus k fed through an impedance from bus (k - 1) / 2
// (bus 0 the slack's), so that the feeder stays shallow: a request of about 500 bytes a bus whose calculation
// builds a network of that size.
inline std::string feeder_request(int buses) {
    const auto port = [](int id, int owner, const std::string& connected) {
        return "<port><Id>" + std::to_string(id) + "</Id><ownerId>" + std::to_string(owner) +
               "</ownerId><IdConnectedPorts>[" + connected + "]</IdConnectedPorts></port>";
    };
    std::string text = "<grid-voltage>20000.0</grid-voltage><solve>loadFlow</solve><neutral-port-Id>2</neutral-port-Id>"
                       "<dipoles><dipole><type>SlackBus</type><Id>1</Id><V>20.0</V><IdPorts>[2, 3]</IdPorts>" +
                       port(2, 1, "") + port(3, 1, "") + "</dipole>";
    std::vector<int> busPorts{3};  // the port of bus k on its feeder side
    for (int k = 1; k <= buses; ++k) {
        const int z = 2 * k;
        const int b = z + 1;
        const int feeding = busPorts[static_cast<std::size_t>((k - 1) / 2)];
        text += "<dipole><type>Impedance</type><Id>" + std::to_string(z) + "</Id><R_X>[0.01, 0.02]</R_X><IdPorts>[" +
                std::to_string(2 * z) + ", " + std::to_string(2 * z + 1) + "]</IdPorts>" +
                port(2 * z, z, std::to_string(feeding)) + port(2 * z + 1, z, "") + "</dipole>";
        text += "<dipole><type>PQbus</type><Id>" + std::to_string(b) + "</Id><Pload>0.001</Pload><IdPorts>[" +
                std::to_string(2 * b) + ", " + std::to_string(2 * b + 1) + "]</IdPorts>" + port(2 * b, b, "2") +
                port(2 * b + 1, b, std::to_string(2 * z + 1)) + "</dipole>";
        busPorts.push_back(2 * b + 1);
    }
    return text + "</dipoles>";
}

// The answer of a trickler cut at the rate floor of SLOW_SENDER_OPTIONS, the byte count left open.
inline const std::string TRICKLER_CUT =
    "<status>error</status>\n<message>requête interrompue : débit trop faible : [0-9]+ octets reçus en "
    "[0-9]+\\.[0-9] s \\(au moins 32768 octets/s au-delà de 2 s\\)</message>\nend\n";

// One request, one answer. With `half_close` the client ends its sending side after the request.
inline std::string exchange(int port, std::string_view request, bool half_close = false,
                            const char* source = "127.0.0.1") {
    const int fd = connect_to(port, source);
    send_bytes(fd, request);
    if (half_close) {
        ::shutdown(fd, SHUT_WR);
    }
    std::string answer = read_to_close(fd);
    ::close(fd);
    return answer;
}

inline std::string short_answer_text(const std::string& status, const std::string& message) {
    return "<status>" + status + "</status>\n<message>" + message + "</message>\nend\n";
}

// Processes whose parent is `parent` and whose command line holds the worker flag.
inline std::vector<pid_t> workers_of(pid_t parent) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        const std::string stat = read_file("/proc/" + std::string(entry->d_name) + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid != parent || state == 'Z') {
            continue;
        }
        const std::string cmdline = read_file("/proc/" + std::string(entry->d_name) + "/cmdline");
        if (cmdline.find("--calculation-worker") != std::string::npos) {
            found.push_back(pid);
        }
    }
    ::closedir(proc);
    return found;
}

// Waits until `parent` has `count` live workers; returns them.
inline std::vector<pid_t> wait_workers(pid_t parent, std::size_t count, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pid_t> found = workers_of(parent);
    while (found.size() != count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        found = workers_of(parent);
    }
    return found;
}

// Waits until the worker has unread bytes on its end of the socket pair (descriptor 3), that is, until the
// pool has handed it a request: the condition a test needs before it kills or stalls a worker "during a
// calculation", which no fixed pause can promise on a loaded machine. The descriptor is borrowed through
// a pidfd; where the kernel refuses that, a generous pause stands in.
inline bool wait_request_queued(pid_t worker, std::chrono::milliseconds limit = 10s) {
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, worker, 0));
    const int borrowed = process < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, process, 3, 0));
    if (process >= 0) {
        ::close(process);
    }
    if (borrowed < 0) {
        std::this_thread::sleep_for(1s);
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool queued = false;
    while (!queued && std::chrono::steady_clock::now() < deadline) {
        int unread = 0;
        queued = ::ioctl(borrowed, FIONREAD, &unread) == 0 && unread > 0;
        if (!queued) {
            std::this_thread::sleep_for(2ms);
        }
    }
    ::close(borrowed);
    return queued;
}

// What a server process holds that a finished exchange must give back: its descriptors, its threads, its workers.
struct Resources {
    int descriptors = 0;
    int threads = 0;
    std::size_t workers = 0;
    bool operator==(const Resources&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Resources& r) {
    return out << r.descriptors << " descripteurs, " << r.threads << " threads, " << r.workers << " processus";
}

inline Resources resources(pid_t pid) {
    Resources r;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored)) {
        ++r.descriptors;
    }
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("Threads:");
    r.threads = at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
    r.workers = workers_of(pid).size();
    return r;
}

// What the server holds once nothing has changed for a fifth of a second: the start a test measures against,
// taken once the threads of earlier exchanges have ended.
inline Resources settled_resources(pid_t pid, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Resources last = resources(pid);
    for (int same = 0; same < 10 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
        const Resources now = resources(pid);
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// Waits until the server holds what it held at `start` (its connection threads end a moment after their clients
// have read the answer); gives what it holds then.
inline Resources wait_resources(pid_t pid, const Resources& start, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Resources now = resources(pid);
    while (now != start && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        now = resources(pid);
    }
    return now;
}

// Process state letter from /proc ('T' stopped, 'Z' zombie), or 0 when the process is gone.
inline char process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

}  // namespace tarvolt::server::testing
