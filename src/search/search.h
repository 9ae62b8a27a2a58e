// The search command: the lines of the workspace's text files that match a
// regular expression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "json/command_result.h"
#include "support/file_io.h"

namespace qn {

inline constexpr std::uint64_t MAX_SEARCH_FILE_BYTES = 2097152;
inline constexpr std::uint64_t MAX_SEARCH_FILES = 4000;
inline constexpr std::uint64_t MAX_SEARCH_TOTAL_BYTES = 33554432;
inline constexpr std::size_t MAX_SEARCH_MATCHES = 80;

struct SearchArgs {
  std::string root;
  std::string path = ".";
  std::string pattern;
  bool case_sensitive = true;
  std::optional<std::string> include;  // no include filter when empty
};

// Checks the arguments (empty pattern, root and scope, pattern, include glob,
// in that order), then scans the scope's text files within the fixed limits.
// Trouble with single files only clears "complete" in the result. Files are
// examined, opened and read through `io`.
CommandOutcome run_search(const SearchArgs& args, const FileIo& io = real_file_io());

}  // namespace qn
