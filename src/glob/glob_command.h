// The glob command: lists the workspace's files whose path matches a glob.
#pragma once

#include <cstdint>
#include <string>

#include "json/command_result.h"

namespace qn {

// Regular files examined per request; the walk stops at this many.
inline constexpr std::uint64_t MAX_GLOB_FILES = 4000;
// Paths returned per request; further matches are dropped.
inline constexpr std::uint64_t MAX_GLOB_MATCHES = 200;

struct GlobArgs {
  std::string root;
  std::string path = ".";
  std::string pattern = "**/*";
};

CommandOutcome run_glob(const GlobArgs& args);

}  // namespace qn
