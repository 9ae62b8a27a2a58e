// The rules of one ignore file (`.ignore`, `.gitignore` or a repository's
// exclude file), in gitignore syntax, bound to the directory they belong to.
#pragma once

#include <cstdint>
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
  // Rules whose pattern starts (or ends) with literal text, found by a hash of
  // that text, so that a path is tested against the rules that can match it
  // and not against every rule of a long file. A hash names candidates only:
  // each is still matched.
  struct KeyIndex {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;  // (hash, rule), sorted
    std::uint64_t lengths = 0;  // bit L - 1: some key is L bytes long
  };
  void build_index();
  // Which rules a candidate lookup is for: those matched against the base
  // name, or the anchored ones, matched against the whole relative path.
  enum class RuleAnchor { Unanchored, Anchored };
  void candidates(std::string_view subject, RuleAnchor anchor, std::vector<std::uint32_t>& out) const;

  std::string dir_;
  std::vector<IgnoreRule> rules_;
  std::size_t bad_lines_ = 0;
  // [anchored][0 = literal head, 1 = literal tail]
  KeyIndex index_[2][2];
  std::vector<std::uint32_t> unkeyed_;  // rules with neither, ascending
};

}  // namespace qn
