// The search command: the lines of the workspace's text files that match a
// regular expression.
#pragma once

#include <optional>
#include <string>

#include "json/outcome.h"

namespace qn {

struct SearchArgs {
  std::string root;
  std::string path = ".";
  std::string pattern;
  bool case_sensitive = true;
  std::optional<std::string> include;  // no include filter when empty
};

CommandOutcome run_search(const SearchArgs& args);

}  // namespace qn
