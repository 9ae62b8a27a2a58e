// An exact matcher for one line that steps every position of the pattern
// at once: one bit per character or class the pattern holds (counts
// written out as copies), a word operation per 64 of them per character.
//
// It is for patterns whose positions are alive independently of each
// other, such as thirty branches of thirty different classes: any subset of
// them can be alive at a character, so an automaton over sets of them (the
// engine's, or the lazily built one of regex_nfa.h) meets a new set at
// nearly every character and ends up simulating every thread one by one.
// Here the cost of a character is fixed by the pattern's size, whatever
// the text: the positions a character may be in, shifted along the
// pattern's steps, masked by the positions whose class holds it.
//
// Steps between positions are grouped by how far they lead (the next
// position, the same one, or any other distance), so a pattern whose
// steps take many different distances costs more per character; build()
// refuses a pattern whose cost per character would be large, and one with
// an assertion other than ^ at the start or $ at the end of a branch.
//
// Immutable once built: is_match keeps its state on the stack, so any
// number of threads may call it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "pattern/regex_ast.h"

namespace qn::regex {

class BitMatcher {
 public:
  // At most this many positions, and at most this many word operations
  // per character (a step of 64 positions of one kind is one).
  static constexpr std::uint32_t MAX_POSITIONS = 8192;
  static constexpr std::uint32_t MAX_WORD_STEPS = 640;

  // Null when the pattern is not one this matcher takes.
  static std::unique_ptr<BitMatcher> build(const Regex& re);

  // Whether the pattern matches anywhere in `line` (UTF-8; an ill-formed
  // sequence reads as U+FFFD).
  bool is_match(std::string_view line) const;

  std::uint32_t positions() const { return positions_; }
  // Word operations per character, as build() counts them against
  // MAX_WORD_STEPS.
  std::uint32_t word_steps() const { return word_steps_; }
  std::size_t footprint() const;

 private:
  // Per word of positions: those with a step to the next position, those
  // that loop to themselves, those a match may begin at (at any
  // character) and end at (after any character); read together for each
  // character.
  struct Row {
    std::uint64_t to_next = 0;
    std::uint64_t to_same = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  // Steps to positions `distance` further on (negative: back), from the
  // positions in `from`, within words [lo, hi].
  struct Jump {
    std::int64_t distance;
    std::uint32_t lo;
    std::uint32_t hi;
    std::vector<std::uint64_t> from;
  };

  BitMatcher() = default;
  std::uint32_t class_of(char32_t c) const;

  std::uint32_t positions_ = 0;
  std::uint32_t words_ = 1;
  std::uint32_t word_steps_ = 0;
  bool always_ = false;      // a branch matches the empty text anywhere
  bool empty_line_ = false;  // a branch anchored at both ends matches an empty line
  std::vector<Row> rows_;
  // Positions a match may begin at only at the line's first character, and
  // end at only at the line's end.
  std::vector<std::uint64_t> first_at_start_, last_at_end_;
  std::vector<Jump> jumps_;  // other distances
  // Per character class, the positions whose class holds it.
  std::vector<std::uint64_t> accepts_;
  // Interval k holds the scalar values from bounds_[k-1] (0 for k = 0) up
  // to below bounds_[k]; all of it is in one class.
  std::vector<char32_t> bounds_;
  std::vector<std::uint32_t> interval_class_;
  std::uint32_t ascii_class_[128] = {};
  // ASCII characters at which a match may begin, for skipping while no
  // position is alive.
  bool ascii_starts_[128] = {};
};

}  // namespace qn::regex
