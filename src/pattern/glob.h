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
// Matching simulates every live position of the pattern at once (no
// backtracking). The compiler keeps the number of live positions small
// whatever the pattern's size: runs of stars and `**/` collapse, the branches
// of an alternative share their common head and tail, and a node with many
// literal continuations dispatches on the next unit through one sorted table.
// Patterns made of literals and one star need no simulation at all, and
// host globs whose alternatives are single units between stars (with a
// head and a tail common to all) are decided by finding the units in
// order, each alternative's shared head once per path. A step
// whose every way to the end consumes an ASCII unit that the rest of the
// path lacks is dropped, so a hopeless branch costs nothing once its missing
// unit is known. Paths that share a directory share its work: a host glob
// keeps the steps live after the last directory it read, and the next path
// below that directory starts from them.
//
// Threads: a compiled Glob is immutable and may be matched from many threads
// at once (copies share the program); everything a match writes, the kept
// directory included, lives in scratch that belongs to the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qn {

struct GlobProgram;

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
  std::string_view pattern() const { return std::string_view(text_).substr(0, pattern_len_); }

  // For tests: compiles the pattern again without any of the compiler's
  // rewrites or shortcuts and runs the plain simulation, so that the fast
  // forms can be compared with the pattern taken literally.
  bool matches_slow(std::string_view path) const;

 private:
  // How a match is decided; everything but General avoids the simulation.
  enum class Strategy : std::uint8_t {
    Never,        // matches nothing (empty alternatives, a class matching nothing)
    Exact,        // path == literal
    HeadTail,     // path == head + (anything, no "/" if no_slash) + tail
    DirsThenLit,  // path == literal or ends with "/" + literal
    General,
  };
  enum Flags : std::uint8_t {
    F_BYTES = 1,     // ignore dialect: units are bytes
    F_ANCHORED = 2,  // ignore dialect: compiled as an anchored pattern
    F_NO_SLASH = 4,  // HeadTail: the middle may not hold "/"
  };

  friend class GlobCompiler;

  bool fast(std::string_view path) const;

  // The pattern text, then the literal of the fast strategies.
  std::string text_;
  std::uint32_t pattern_len_ = 0;
  std::uint32_t head_len_ = 0;  // HeadTail: how much of the literal is the head
  Strategy strategy_ = Strategy::Never;
  std::uint8_t flags_ = 0;
  // The compiled program, General only; shared by copies (it is immutable).
  std::shared_ptr<const GlobProgram> program_;
};

}  // namespace qn
