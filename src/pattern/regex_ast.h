// The syntax tree of a parsed regular expression. Classes are already
// explicit code-point sets (case folding applied where the pattern asked for
// it), groups are gone (captures are never reported), and counted
// repetitions are kept as counts: later stages decide how to spell them.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "pattern/unicode_sets.h"

namespace qn::regex {

constexpr std::uint32_t NO_MAX = std::numeric_limits<std::uint32_t>::max();

struct Node {
  enum class Kind : std::uint8_t {
    Empty,            // matches the empty string
    Char,             // one scalar value: `cp`
    Set,              // any member of sets[set]
    LineStart,        // ^ and \A: start of the line
    LineEnd,          // $ and \z: end of the line
    WordBoundary,     // \b with Unicode word characters
    NotWordBoundary,  // \B
    Concat,
    Alternate,
    Repeat,  // kids[0] between min and max times (max may be NO_MAX)
  };
  Kind kind = Kind::Empty;
  bool greedy = true;     // Repeat only; never changes whether a line matches
  char32_t cp = 0;        // Char
  std::uint32_t set = 0;  // Set
  std::uint32_t min = 0;  // Repeat
  std::uint32_t max = 0;  // Repeat
  std::uint16_t height = 0;  // levels of groups and repetitions below and at this node
  std::vector<Node> kids;
};

struct Regex {
  Node root;
  std::vector<unicode::CodeSet> sets;
  bool has_word_boundary = false;
  bool has_line_start = false;
  bool has_line_end = false;
};

}  // namespace qn::regex
