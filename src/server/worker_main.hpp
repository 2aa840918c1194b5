#pragma once
// The calculation process's side of the pool. The pool spawns the server program afresh as
// "<program> --calculation-worker <server pid> <calculation limit in s>" with its end of the socket pair as descriptor 3; the
// program's entry checks for that before it reads any option or opens any port.

#include <string_view>

namespace tarvolt::server {

inline constexpr std::string_view WORKER_FLAG = "--calculation-worker";
inline constexpr int WORKER_FD = 3;

[[nodiscard]] bool is_worker_invocation(int argc, char** argv);

// Reads request frames from WORKER_FD, computes each with the request entry and replies, until the stop
// mark, the end of the stream or a stream failure. Returns the process's exit status.
[[nodiscard]] int worker_main(int argc, char** argv);

}  // namespace tarvolt::server
