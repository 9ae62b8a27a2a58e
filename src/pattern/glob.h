// Glob patterns compiled into a matcher that tests whole paths.
//
// Two dialects share one compiler and one matcher:
//  - host globs (the `glob` command's pattern, the search include filter):
//    `*` and `?` also match "/", `**/` at the start of a component matches any
//    number of directories (none included), `[...]` classes with `!`/`^`
//    negation and ranges, `{a,b}` alternatives (empty branches are no choice),
//    backslash escapes; units are Unicode scalar values.
//  - ignore-file patterns: `*`, `?` and classes never match "/", `**` is
//    special only as a whole component, POSIX `[:name:]` classes, no braces;
//    units are bytes.
//
// Matching simulates every possible position of the pattern at once, so its
// cost is linear in the path length for any pattern (no backtracking).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace qn {

class Glob {
 public:
  // A pattern that matches nothing.
  Glob() = default;

  // A host glob. On failure the text is
  // "error parsing glob '<pattern>': <kind of problem>".
  static Result<Glob, std::string> compile(std::string_view pattern);

  // One ignore-file pattern, already stripped of its `!`, leading `/` and
  // trailing `/` markers. `anchored` says the pattern is matched against the
  // whole path below its directory (it held a "/"): git then compares the
  // literal text before the first wildcard on its own and matches the rest
  // as a pattern of its own, so a `**` right after that text counts as a
  // whole component (`a**/b` matches "a/b" and "ab"); the same is done here
  // so that ignore files mean what they mean to git. On failure the text is
  // the kind of problem only.
  static Result<Glob, std::string> compile_ignore(std::string_view pattern, bool anchored = false);

  // True when the pattern matches the whole of `path`.
  bool matches(std::string_view path) const;

  // The pattern as given to the compiler.
  const std::string& pattern() const { return pattern_; }

  // For tests: forces the general simulation even where a faster strategy
  // was chosen, so both can be compared on the same inputs.
  bool matches_slow(std::string_view path) const;

 private:
  // How a match is decided; everything but General avoids the simulation.
  enum class Strategy : std::uint8_t {
    Never,        // matches nothing (empty pattern, empty alternatives)
    All,          // matches every path
    AllNoSlash,   // every path without "/"
    Exact,        // path == lit_
    Suffix,       // path ends with lit_ (and, if no_slash_, the rest has no "/")
    Prefix,       // path starts with lit_ (same rest rule)
    DirsThenLit,  // path == lit_ or ends with "/" + lit_
    General,
  };

  // One consuming step of the program.
  struct Pos {
    std::uint8_t kind;  // PosKind
    std::uint32_t value;  // the unit for a literal, the class index for a class
  };
  struct Range {
    std::uint32_t lo, hi;
  };
  struct Class {
    std::vector<Range> ranges;
    bool negated = false;
    bool no_slash = false;
  };
  // Thompson program: consuming steps and the jumps between them.
  struct Inst {
    std::uint8_t op;  // InstOp
    std::uint32_t a = 0;
    std::uint32_t b = 0;
  };

  friend class GlobCompiler;

  bool accepts(const Pos& p, std::uint32_t unit) const;
  bool run_bits(std::string_view path) const;
  bool run_pike(std::string_view path) const;
  bool general(std::string_view path) const { return bits_ok_ ? run_bits(path) : run_pike(path); }
  // Next unit of `path` at `i`; advances `i`.
  std::uint32_t next_unit(std::string_view path, std::size_t& i) const;

  std::string pattern_;
  Strategy strategy_ = Strategy::Never;
  bool units_are_bytes_ = false;  // ignore-file dialect
  bool no_slash_ = false;         // the fast strategies' "rest has no /" rule
  std::string lit_;               // literal of the fast strategies

  std::vector<Pos> pos_;
  std::vector<Class> classes_;
  std::vector<Inst> prog_;
  // Bit-parallel form, built when there are at most 63 positions: bit i is
  // position i, bit 63 means "the pattern may end here".
  bool bits_ok_ = false;
  std::uint64_t start_bits_ = 0;
  std::vector<std::uint64_t> follow_;  // per position: positions after it
  std::uint64_t ascii_bits_[128] = {};  // per ASCII unit: positions accepting it
};

}  // namespace qn
