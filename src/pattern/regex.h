// The compiled search pattern: our own regular-expression syntax, checked
// and lowered by this module, matched by RE2 with Unicode data from ICU,
// or, where RE2's automaton would not stay small, by matchers of our own.
//
// Two ways to match, with identical results:
//  - is_match_line: one line (no line feed) on its own;
//  - for_each_matching_line: every line of a text buffer, found with one
//    pass over the buffer plus exact checks of candidate lines only.
// Lines are what the search scan reads: a line ends at a line feed, a
// carriage return directly before the line feed is not part of the line,
// and a final piece after the last line feed is a line when not empty.
//
// Sharing: a compiled matcher is immutable and its const methods may be
// called from many threads at once. The search scan does exactly that: one
// matcher serves every pool thread. The engines it holds match without
// changing shared state visible to the caller, and the one piece of state
// that does change, the exact matcher's state cache (regex_nfa.h, used for
// Unicode word boundaries and for the patterns kept from RE2), is guarded by
// its own mutex, so calls that need it take turns. Removing that mutex makes
// the scan race. The exact matcher's counting sets belong to one call and
// are not shared. The bit-parallel matcher (regex_bits.h) is immutable; its
// live positions belong to the call (on the stack, or in scratch of the
// calling thread), and the one flag that hands a pattern's lines to it for
// good is atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace re2 {
class RE2;
}

namespace qn {

namespace regex {
class Nfa;
class BitMatcher;
}

// One matching line of a buffer. `begin`/`end` are byte offsets of the
// line's text (end excludes the line feed and a carriage return before it).
struct LineMatch {
  std::uint64_t number;  // 1-based
  std::size_t begin;
  std::size_t end;
};

class SearchMatcher {
 public:
  // The largest engine program (in instructions) built for the exact
  // pattern; larger patterns are searched through a superset and decided by
  // the matcher of our own. Tests lower it to reach that path with small
  // patterns.
  static constexpr std::uint64_t MAX_ENGINE_PROGRAM = 20000;
  // The largest total of counts of one character class the engine gets to
  // see (each with the counts around it multiplied in, summed over the
  // pattern, since they can all be alive at once): its states grow with it
  // (a{3000} holds up to 3000 threads, which outgrow its memory budget), so
  // a pattern with a larger one is searched through a superset with smaller
  // counts and decided by the matcher of our own, which keeps such a count
  // as one counter. Up to here the engine is the faster of the two even on
  // text built against it; tests lower it to reach the counters with small
  // counts.
  static constexpr std::uint32_t MAX_ENGINE_COUNT = 1000;
  // The most states the engine's automaton may need for the pattern's
  // counts and loops: the ages of counts of different classes multiplied
  // (`[^A]{30}#|[^B]{30}#|...` has 31 per branch), times the orders that
  // loops of different classes put the search's attempts in
  // (`[^A]*#|[^B]*#|...`). Text that walks through more of them than its
  // memory holds makes the engine simulate every thread at every byte,
  // thousands of them for such a pattern. A pattern beyond it is searched
  // through a superset with smaller counts (and, if need be, its loops
  // over any character of the line) and decided by the matcher of our own,
  // which keeps counts as counters and needs no order among attempts.
  static constexpr std::uint64_t MAX_ENGINE_STATES = 1 << 14;
  // The most sets of the pattern's positions alive at once that the
  // engine's automaton may need (thirty branches `[^A][^B][^C]...`, each
  // leaving out the letters in a different order, have any subset of
  // their positions alive: the engine meets a new set at nearly every
  // character and then simulates every thread). A pattern beyond it is
  // matched by the bit-parallel matcher of our own (regex_bits.h) alone,
  // whose cost per character does not depend on the text, when that
  // matcher takes it. The sets are only counted when the pattern has
  // enough positions of overlapping classes to make them many.
  static constexpr std::uint64_t MAX_ENGINE_SETS = 1 << 10;

  // The limits that route a pattern past the engine (regex_strategy.h);
  // tests lower them to reach the other routes with small patterns.
  struct Limits {
    std::uint64_t program = MAX_ENGINE_PROGRAM;
    std::uint32_t count = MAX_ENGINE_COUNT;
    std::uint64_t states = MAX_ENGINE_STATES;
    std::uint64_t sets = MAX_ENGINE_SETS;
  };

  // Compiles `pattern`. On failure the error is the description the host
  // sees after "regex tidak valid: " (a "regex parse error:" block, or the
  // size-limit sentence). With QORVANE_NATIVE_DEBUG_ROUTE set in the
  // environment, writes the route chosen to standard error.
  static Result<SearchMatcher, std::string> compile(std::string_view pattern, bool case_sensitive,
                                                    const Limits& limits);
  static Result<SearchMatcher, std::string> compile(std::string_view pattern, bool case_sensitive) {
    return compile(pattern, case_sensitive, Limits{});
  }

  SearchMatcher(SearchMatcher&&) noexcept;
  SearchMatcher& operator=(SearchMatcher&&) noexcept;
  SearchMatcher(const SearchMatcher&) = delete;
  SearchMatcher& operator=(const SearchMatcher&) = delete;
  ~SearchMatcher();

  // Whether the pattern matches anywhere in `line` (valid UTF-8, no line
  // feed; including an empty part of it).
  bool is_match_line(std::string_view line) const;

  // Calls `on_match` for each matching line of `text` (valid UTF-8) in
  // order, until it returns false. Returns false when stopped early.
  bool for_each_matching_line(std::string_view text,
                              const std::function<bool(const LineMatch&)>& on_match) const;

  // Bytes the compiled form holds (patterns, programs, sets), not counting
  // what the engines learn while matching: each engine's state cache has a
  // fixed bound of its own.
  std::size_t footprint() const;

  // The route the pattern took (regex_strategy.h), and why.
  std::string_view route_name() const;
  std::string_view route_reason() const;

  // The RE2 patterns in use (for tests and diagnostics); the line pattern is
  // empty when the lines are decided by the matcher of our own.
  const std::string& line_pattern() const;
  const std::string& buffer_pattern() const;

 private:
  struct Impl;
  explicit SearchMatcher(std::unique_ptr<Impl> impl);
  static Result<SearchMatcher, std::string> build(std::string_view pattern, bool case_sensitive, const Limits& limits);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qn
