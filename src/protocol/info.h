// The documents of `ping` and `capabilities`: what a host checks before it
// sends real work.
#pragma once

#include <cstdint>

#include "json/value.h"

namespace qn {

inline constexpr std::uint64_t PROTOCOL_VERSION = 1;

// This worker's release, the build's project version ("0.1.0"): the answer
// of `version`, and of `--version` on the command line.
inline constexpr const char* WORKER_VERSION = QN_WORKER_VERSION;

// {"pong":true,"protocolVersion":1}
JsonValue ping_document();

// The commands, limits and policies of this worker.
JsonValue capabilities_document();

// {"extensions":["timeoutMs","cancel"],"protocolVersion":1,"version":"0.1.0"}:
// the release and the opt-in additions to the protocol it understands. An
// older worker answers UNKNOWN_COMMAND, which tells a host to use none.
JsonValue version_document();

}  // namespace qn
