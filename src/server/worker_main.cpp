#include "server/worker_main.hpp"

#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/deadline.hpp"
#include "core/large_block.hpp"
#include "core/number_text.hpp"
#include "protocol/solve.hpp"
#include "server/pipe_frames.hpp"

namespace tarvolt::server {

bool is_worker_invocation(int argc, char** argv) { return argc >= 2 && std::string_view(argv[1]) == WORKER_FLAG; }

int worker_main(int argc, char** argv) {
    // The worker must not outlive the server. The signal is armed here, in the worker, and the parent is
    // checked afterwards: a server that died before the signal was armed is seen as a changed parent.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::optional<long long> server = argc >= 3 ? core::parseInteger(argv[2]) : std::nullopt;
    if (!server || ::getppid() != static_cast<pid_t>(*server)) {
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // Large blocks (the request, its tree, the element records) are mapped on their own and unmapped when
    // freed. By default the allocator, once such a block is freed, serves the next ones from its heap, where
    // they would outlast the request, their huge-page advice with them, and the small records of the next
    // request would fault whole huge pages there.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(core::LARGE_BLOCK_BYTES));
    const std::optional<double> max_calc = argc >= 4 ? core::parseReal(argv[3]) : std::nullopt;

    // Blocking reads: the worker has nothing else to do while it waits.
    for (;;) {
        char header_bytes[FRAME_HEADER_BYTES];
        if (!process::read_fully(WORKER_FD, header_bytes, sizeof header_bytes)) {
            return 0;  // the pool closed its end, or the server ended
        }
        const std::optional<FrameHeader> header = decode_header(std::string_view(header_bytes, sizeof header_bytes));
        if (!header || header->kind == FrameKind::Answer || header->kind == FrameKind::Failure) {
            return 1;  // not the pool speaking: nothing after it can be trusted
        }
        if (header->kind == FrameKind::Stop) {
            return 0;
        }
        // Counted from the request's first bytes, a little after the pool started its own clock; the
        // solvers' margin covers the difference.
        std::optional<core::CalculationDeadline> deadline;
        if (max_calc) {
            deadline.emplace(*max_calc);
        }
        // Read straight into a block that nothing clears first, and handed over: the calculation lets the
        // text go once it is read.
        core::LargeText text;
        text.size = static_cast<std::size_t>(header->length);
        text.data.reset(static_cast<char*>(core::allocateLarge(text.size)));
        if (!process::read_fully(WORKER_FD, text.data.get(), text.size)) {
            return 1;
        }
        FrameKind kind = FrameKind::Answer;
        std::string reply;
        try {
            reply = protocol::solve(std::move(text)).answer;
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "échec du calcul dans le processus %d : %s\n", static_cast<int>(::getpid()),
                         failure.what());
            kind = FrameKind::Failure;
            reply = fmt::format("erreur serveur : {}", failure.what());
        } catch (...) {
            std::fprintf(stderr, "échec du calcul dans le processus %d : exception inconnue\n",
                         static_cast<int>(::getpid()));
            kind = FrameKind::Failure;
            reply = "erreur serveur : exception inconnue";
        }
        std::fflush(stdout);
        if (!process::sendFrame(WORKER_FD, kind, reply)) {
            return 0;
        }
        // A worker serves requests for the server's whole life: the pages that a large request's many small
        // records took are given back, not kept for a request that may never come, once its reply is gone.
        reply = std::string();
        ::malloc_trim(0);
    }
}

}  // namespace tarvolt::server
