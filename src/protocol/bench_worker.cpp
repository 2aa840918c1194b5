/*
 * Runs as a serial loop that handles one request frame at a time and sends one reply before
 * reading the next. Each task gets a fresh network, so no network is carried over between tasks.
 * An exception while computing becomes a failure reply and the loop goes on.
 */
#include "protocol/bench_worker.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <unistd.h>

#include <fmt/format.h>

#include "bridge/microgrid/parallel.hpp"
#include "core/value.hpp"
#include "core/errors.hpp"
#include "network/network.hpp"
#include "process/pipe_frames.hpp"
#include "process/spawn.hpp"
#include "protocol/request.hpp"
#include "protocol/solve.hpp"

namespace tarvolt::protocol {

namespace {

std::string computeTask(std::string_view payload) {
    const bridge::TestTask task = bridge::decode_task(payload);
    network::Network net;
    net.setProblemType(core::valueText(headerValue(task.root, "solve", core::Value("linearSystem"))));
    const std::string refusal = buildNetwork(net, task.root);
    // The refusal text is thrown so that it reaches the parent as the payload of a Failure frame.
    if (!refusal.empty()) throw core::BridgeError(refusal);
    return bridge::encode_outcome(
        bridge::scenario_isolated(task.code, net, task.root, task.lim, task.t_end, task.dt, task.n_pts));
}

}  // namespace

void rememberSelfExecutable() {
    char target[4096];
    const ssize_t length = ::readlink("/proc/self/exe", target, sizeof target - 1);
    // readlink writes no terminating zero, so the returned length bounds the text.
    if (length > 0) process::setSelfExecutable(std::string(target, static_cast<std::size_t>(length)));
}

bool isBenchWorkerInvocation(int argc, char** argv) {
    return argc >= 2 && std::string_view(argv[1]) == bridge::BENCH_WORKER_FLAG;
}

int benchWorkerMain(int argc, char** argv) {
    // Without a second argument adoptParent gets a null pointer; when it returns false, no frame
    // is read.
    if (!process::adoptParent(argc >= 3 ? argv[2] : nullptr)) return 1;
    // By default, writing to a socket whose other end is closed would kill the process before
    // sendFrame could report failure.
    std::signal(SIGPIPE, SIG_IGN);
    for (;;) {
        const std::optional<process::Frame> frame = process::readFrame(process::CHILD_FD);
        if (!frame || frame->kind == process::FrameKind::Stop) return 0;
        if (frame->kind != process::FrameKind::Request) return 1;  // not the parent speaking
        process::FrameKind kind = process::FrameKind::Answer;
        std::string reply;
        try {
            reply = computeTask(frame->payload);
        } catch (const std::exception& failure) {
            kind = process::FrameKind::Failure;
            reply = failure.what();
        } catch (...) {
            kind = process::FrameKind::Failure;
            reply = "exception inconnue";
        }
        if (!process::sendFrame(process::CHILD_FD, kind, reply)) return 0;
    }
}

}  // namespace tarvolt::protocol
