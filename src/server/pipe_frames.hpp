#pragma once
// The frames between the pool and its calculation processes are those of every spawned helper.

#include "process/pipe_frames.hpp"

namespace tarvolt::server {

using process::decode_header;
using process::encode_header;
using process::FRAME_HEADER_BYTES;
using process::FrameHeader;
using process::FrameKind;
using process::MAX_FRAME_BYTES;
using process::readPayload;

}  // namespace tarvolt::server
