#pragma once
// process/: spawning the program itself as a helper process, and the frames it speaks over its socket. Uses
// core only.
//
// Starting the program itself afresh as a helper process: never by forking, so that the helper holds none
// of the parent's threads, locks or memory. The helper gets its end of a socket pair as descriptor
// CHILD_FD and nothing else the parent held; its command line is "<program> <role flag> <parent pid>
// <extra arguments>", and its first act is adoptParent on that pid.

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace tarvolt::process {

// The text of errno for a message or a log line.
[[nodiscard]] std::string errno_text(int error);

inline constexpr int CHILD_FD = 3;

struct Child {
    pid_t pid = -1;
    int fd = -1;  // the parent's end, close-on-exec and blocking; the caller owns it
};

struct SpawnOptions {
    // A process group of its own: a console interrupt then reaches the parent only, and a kill of the group
    // ends whatever the helper started. Without it the helper shares the parent's group, so that a kill of
    // the parent's group ends it too.
    bool own_group = false;
};

// Throws core::ServerError "processus de calcul non démarré …" when the socket pair or the process cannot
// be had; nothing is left open then.
[[nodiscard]] Child spawnSelf(const std::string& executable, std::string_view role_flag,
                              const std::vector<std::string>& extra_args, SpawnOptions options);

// In the helper: arms the parent-death signal, then checks that the parent is still the one named on the
// command line (a parent that died before the signal was armed shows as a changed parent). False when the
// helper must end at once.
[[nodiscard]] bool adoptParent(const char* parent_pid_text);

// The program to spawn for helpers of a calculation: set by the program's entry from /proc/self/exe, empty
// in a process that never set it (a test program), where nothing may be spawned.
[[nodiscard]] std::string selfExecutable();
void setSelfExecutable(std::string path);

// The processors the system has online; 1 when it cannot tell.
[[nodiscard]] int processorCount();

}  // namespace tarvolt::process
