// The search command: the lines of the workspace's text files that match a
// regular expression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/outcome.h"

namespace qn {

// A file larger than this is passed over without notice.
inline constexpr std::uint64_t MAX_SEARCH_FILE_BYTES = 2097152;
// Files read per request.
inline constexpr std::uint64_t MAX_SEARCH_FILES = 4000;
// Bytes read per request: a file is read only while the total stays within.
inline constexpr std::uint64_t MAX_SEARCH_TOTAL_BYTES = 33554432;
// Match records per request; the scan ends when it is reached.
inline constexpr std::size_t MAX_SEARCH_MATCHES = 80;
// A NUL byte among a file's first this many bytes makes it binary.
inline constexpr std::size_t BINARY_PROBE_BYTES = 8192;
// Characters (scalar values) of a record's text.
inline constexpr std::size_t MATCH_TEXT_MAX_CHARS = 240;

struct SearchArgs {
  std::string root;
  std::string path = ".";
  std::string pattern;
  bool case_sensitive = true;
  std::optional<std::string> include;  // no include filter when empty
};

CommandOutcome run_search(const SearchArgs& args);

// A matching line as a record shows it: leading and trailing Unicode
// White_Space removed, then cut to its first MATCH_TEXT_MAX_CHARS scalar
// values. `line` is valid UTF-8.
std::string match_text(std::string_view line);

}  // namespace qn
