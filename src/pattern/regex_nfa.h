// An exact matcher for one line, used where the engine cannot decide alone:
// Unicode word boundaries on lines that are not pure ASCII. A Thompson NFA
// over scalar values, simulated breadth-first, so its time is linear in the
// line for a given pattern (the program is bounded by the size limit).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pattern/regex_ast.h"

namespace qn::regex {

class Nfa {
 public:
  explicit Nfa(const Regex& re);

  // Whether the pattern matches anywhere in `line` (UTF-8; an ill-formed
  // sequence reads as U+FFFD).
  bool is_match(std::string_view line) const;

 private:
  struct Inst {
    enum class Op : std::uint8_t { Char, Set, Split, Assert, Match };
    Op op;
    Node::Kind assertion;  // Assert
    std::uint32_t arg;     // Char: code point; Set: set index; Split: second branch
    std::uint32_t next;
  };

  std::uint32_t compile(const Node& n, std::uint32_t next);
  std::uint32_t add(Inst inst);

  std::vector<Inst> prog_;
  std::vector<unicode::CodeSet> sets_;
  std::uint32_t start_ = 0;
};

}  // namespace qn::regex
