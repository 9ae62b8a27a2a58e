// The documents of `ping` and `capabilities`: what a host checks before it
// sends real work.
#pragma once

#include <cstdint>

#include "json/value.h"

namespace qn {

inline constexpr std::uint64_t PROTOCOL_VERSION = 1;

// {"pong":true,"protocolVersion":1}
JsonValue ping_document();

// The commands, limits and policies of this worker.
JsonValue capabilities_document();

}  // namespace qn
