// The glob command: lists the workspace's files whose path matches a glob.
#pragma once

#include <cstddef>
#include <string>

#include "json/outcome.h"

namespace qn {

// A listing examines at most MAX_GLOB_FILES files and returns at most
// MAX_GLOB_MATCHES paths.
inline constexpr std::size_t MAX_GLOB_FILES = 4000;
inline constexpr std::size_t MAX_GLOB_MATCHES = 200;

struct GlobArgs {
  std::string root;
  std::string path = ".";
  std::string pattern = "**/*";
};

CommandOutcome run_glob(const GlobArgs& args);

}  // namespace qn
