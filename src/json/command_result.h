// What a working command hands back to the dispatcher: a result document with
// its two counters, or a failure message (the dispatcher picks the code).
#pragma once

#include <cstdint>
#include <string>

#include "json/value.h"
#include "support/result.h"

namespace qn {

struct CommandSuccess {
  JsonValue data;
  std::uint64_t files_scanned = 0;
  std::uint64_t bytes_scanned = 0;
};

using CommandOutcome = Result<CommandSuccess, std::string>;

}  // namespace qn
