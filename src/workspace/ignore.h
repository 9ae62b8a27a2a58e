// The rules of one ignore file (`.ignore`, `.gitignore` or a repository's
// exclude file), in gitignore syntax, bound to the directory they belong to,
// and the budget that the ignore files of one walk share.
//
// A rule costs little whatever the file holds: a rule repeated later in its
// file is dropped (the later one decides wherever the earlier would), a rule
// without wildcards is a slice of one shared text found by binary search, a
// rule with one star and no other wildcard is a head and a tail compared in
// place, and only the other rules get a compiled glob (a few KiB each). A
// file whose rules would cost more than MAX_IGNORE_BYTES_PER_BYTE times its
// size, plus MAX_IGNORE_FILE_ALLOWANCE, is not used. What one entry's verdict may
// cost is known when a file is parsed: the rules with no literal text to
// find them by, plus the largest set of rules one literal key can select.
// A walk holds the files on its current path within a fixed budget of that
// cost, of memory, and of bytes parsed; a file beyond it is not used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pattern/glob.h"

namespace qn {

enum class IgnoreVerdict { None, Ignore, Include };

// Per walk: bytes of ignore files parsed in all; the estimated memory of the
// rules held at once; the pattern tests one entry may need against them.
// A test of a pattern counts 1 and 1 more for every 32 bytes of it. Real
// repositories stay far below all three: their rules almost all have
// literal text to be found by.
inline constexpr std::size_t MAX_IGNORE_READ_BYTES = 8u << 20;
inline constexpr std::size_t MAX_IGNORE_LIVE_BYTES = 32u << 20;
inline constexpr std::size_t MAX_IGNORE_LIVE_TESTS = 1024;
// Per file: the estimated memory of its rules against its size.
inline constexpr std::size_t MAX_IGNORE_BYTES_PER_BYTE = 8;
inline constexpr std::size_t MAX_IGNORE_FILE_ALLOWANCE = 256u << 10;

// What the ignore files of one walk have used of the limits above.
struct IgnoreBudget {
  std::size_t read_bytes = 0;  // every file parsed or refused, in all
  std::size_t live_bytes = 0;  // the files held now
  std::size_t live_tests = 0;  // the files held now
};

class IgnoreFile {
 public:
  enum class Load {
    Ok,          // parsed (lines that cannot be parsed are left out, see bad_lines)
    OverBudget,  // beyond the walk's budget: holds no rules
    Stopped,     // the request was told to stop while parsing: holds no rules
  };

  // Parses the text of an ignore file whose rules belong to `dir` (a
  // canonical absolute path) and charges it to `budget`: its bytes always,
  // its memory and tests while it is held (release() gives those back).
  IgnoreFile(std::string dir, std::string_view text, IgnoreBudget& budget);
  // The same without a budget (tests, tools).
  IgnoreFile(std::string dir, std::string_view text);

  Load load() const { return load_; }

  // Gives the file's share of the live budget back when the walk leaves it.
  void release(IgnoreBudget& budget) const;

  // The verdict of the last rule that matches `path` (an absolute path below
  // dir()), or None.
  IgnoreVerdict decide(std::string_view path, bool is_dir) const;

  const std::string& dir() const { return dir_; }
  std::size_t bad_lines() const { return bad_lines_; }
  bool empty() const { return rules_.empty(); }
  // Estimated memory of the parsed rules, and the pattern tests one entry's
  // verdict may cost at most.
  std::size_t footprint() const { return footprint_; }
  std::size_t tests() const { return tests_; }

 private:
  enum : std::uint8_t { NEGATED = 1, DIR_ONLY = 2, ANCHORED = 4, LITERAL = 8, STAR = 16 };
  struct Rule {
    std::uint32_t off;        // its pattern in text_
    std::uint32_t len_flags;  // the pattern's length << 8 | the flags above
    std::uint32_t aux;        // STAR: where the star is; a glob: its index in globs_
    std::uint32_t len() const { return len_flags >> 8; }
    std::uint8_t flags() const { return static_cast<std::uint8_t>(len_flags); }
  };
  // Rules that start (or end) with literal text, found by a hash of that
  // text. A hash names candidates only: each is still matched.
  struct Keyed {
    std::uint32_t hash;
    std::uint32_t rule;
    bool operator<(const Keyed& o) const { return hash != o.hash ? hash < o.hash : rule < o.rule; }
  };
  struct KeyIndex {
    std::vector<Keyed> entries;  // sorted
    std::uint64_t lengths = 0;   // bit L - 1: some key is L bytes long
  };

  void parse(std::string_view text, IgnoreBudget* budget);
  std::string_view pattern(const Rule& r) const { return std::string_view(text_).substr(r.off, r.len()); }
  bool rule_matches(std::uint32_t r, std::string_view rel, std::string_view base, bool is_dir) const;
  // Rules of one subject kind that may match `subject`.
  void candidates(std::string_view subject, bool anchored, std::vector<std::uint32_t>& out) const;
  // The last literal rule of one subject kind equal to `subject`, or -1.
  long last_literal(std::string_view subject, bool anchored, bool is_dir) const;

  std::string dir_;
  Load load_ = Load::Ok;
  std::string text_;          // the patterns of the rules, one after another
  std::vector<Rule> rules_;   // in file order, repeats dropped
  std::vector<Glob> globs_;   // the rules with other wildcards, compiled
  std::size_t bad_lines_ = 0;
  std::size_t footprint_ = 0;
  std::size_t tests_ = 0;
  // Literal rules by [anchored], sorted by pattern, then by rule.
  std::vector<std::uint32_t> literals_[2];
  // Star and glob rules: [anchored][0 = literal head, 1 = literal tail].
  KeyIndex index_[2][2];
  std::vector<std::uint32_t> unkeyed_;  // star and glob rules with neither, ascending
  bool indexed_ = false;                // long enough to use the indexes
};

}  // namespace qn
