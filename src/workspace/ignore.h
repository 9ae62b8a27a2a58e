// The rules of one ignore file (`.ignore`, `.gitignore` or a repository's
// exclude file), in gitignore syntax, bound to the directory they belong to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pattern/glob.h"

namespace qn {

enum class IgnoreVerdict { None, Ignore, Include };

struct IgnoreRule {
  Glob glob;
  bool negated = false;    // "!": re-includes
  bool dir_only = false;   // trailing "/": directories only
  bool anchored = false;   // holds a "/": matched against the path below the directory
};

class IgnoreFile {
 public:
  // Parses the text of an ignore file whose rules belong to `dir` (a
  // canonical absolute path). Lines that cannot be parsed are left out and
  // counted in bad_lines().
  IgnoreFile(std::string dir, std::string_view text);

  // The verdict of the last rule that matches `path` (an absolute path below
  // dir()), or None.
  IgnoreVerdict decide(std::string_view path, bool is_dir) const;

  const std::string& dir() const { return dir_; }
  std::size_t bad_lines() const { return bad_lines_; }
  bool empty() const { return rules_.empty(); }

 private:
  std::string dir_;
  std::vector<IgnoreRule> rules_;
  std::size_t bad_lines_ = 0;
};

}  // namespace qn
