// An exact matcher for one line, used where the engine cannot decide alone:
// Unicode word boundaries on lines that are not pure ASCII. A Thompson NFA
// over scalar values, run as a lazily built DFA: each (state, character)
// step is computed once from the NFA and then looked up, so long lines and
// large repetitions cost about one lookup per character. The state cache
// is bounded; when full it starts over, which keeps memory fixed and the
// time no worse than simulating the NFA directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pattern/regex_ast.h"
#include "support/thread_annotations.h"

namespace qn::regex {

class Nfa {
 public:
  explicit Nfa(const Regex& re);

  // Whether the pattern matches anywhere in `line` (UTF-8; an ill-formed
  // sequence reads as U+FFFD). Safe to call from several threads at once
  // (the search scan does): calls share the state cache and take turns on
  // its mutex.
  bool is_match(std::string_view line) const QN_EXCLUDES(mu_);

 private:
  struct Inst {
    enum class Op : std::uint8_t { Char, Set, Split, Assert, Match };
    Op op;
    Node::Kind assertion;  // Assert
    std::uint32_t arg;     // Char: code point; Set: set index; Split: second branch
    std::uint32_t next;
  };

  // Threads waiting before a character, and what is known about the
  // character before them.
  struct State {
    std::vector<std::uint32_t> kernel;  // sorted pcs
    bool prev_word;
    bool at_start;
  };

  struct Cache {
    std::vector<State> states;
    std::unordered_map<std::string, std::int32_t> index;
    std::unordered_map<std::uint64_t, std::int32_t> steps;  // (state, char) -> state
    std::size_t kernel_pcs = 0;
    // Scratch for one step, sized to the program.
    std::vector<std::uint32_t> dense, sparse, stack;
  };

  std::uint32_t compile(const Node& n, std::uint32_t next);
  std::uint32_t add(Inst inst);
  std::int32_t intern(State s) const QN_REQUIRES(mu_);
  std::int32_t step(std::int32_t state, char32_t c) const QN_REQUIRES(mu_);
  void reset_cache() const QN_REQUIRES(mu_);

  std::vector<Inst> prog_;
  std::vector<unicode::CodeSet> sets_;
  std::uint32_t start_ = 0;
  mutable Mutex mu_;
  mutable Cache cache_ QN_GUARDED_BY(mu_);
};

}  // namespace qn::regex
