#pragma once
// A helper process of the microgrid study: "<program> --microgrid-worker <parent pid>", its end of the socket
// pair on descriptor 3. It rebuilds each task's network from the request tree as the request entry does,
// computes the one test, and answers with its outcome. The program's entry checks for the flag before
// anything else.

namespace tarvolt::protocol {

// Makes this program, as /proc/self/exe names it, the one a calculation spawns for its helpers; left unset
// when the link cannot be read (the study then computes every test itself).
void rememberSelfExecutable();

[[nodiscard]] bool isBenchWorkerInvocation(int argc, char** argv);

// Task frames in, outcome (or failure) frames out, until the stop mark, the end of the stream or a frame
// that is not the parent speaking. Returns the process's exit status.
[[nodiscard]] int benchWorkerMain(int argc, char** argv);

}  // namespace tarvolt::protocol
