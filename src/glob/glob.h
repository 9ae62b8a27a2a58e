// The glob command: lists the workspace's files whose path matches a glob.
#pragma once

#include <string>

#include "json/outcome.h"

namespace qn {

struct GlobArgs {
  std::string root;
  std::string path = ".";
  std::string pattern = "**/*";
};

CommandOutcome run_glob(const GlobArgs& args);

}  // namespace qn
