// An exact matcher for one line, used where the engine cannot decide alone:
// Unicode word boundaries on lines that are not pure ASCII, and patterns
// whose engine program would take too long to build or whose counts would
// outgrow the engine's states. A Thompson NFA over
// scalar values, run as a lazily built DFA: each (state, character class)
// step is computed once from the NFA and then looked up, so long lines and
// large repetitions cost about one lookup per character. Characters that
// no class, literal or word test of the pattern tells apart share one
// class, so a step learnt for one letter serves them all. The state cache
// is bounded; when full it starts over, which keeps memory fixed and the
// time no worse than simulating the NFA directly.
//
// A large count of one character class (a{3000}, \w{1500}) is one
// instruction holding a counting set rather than a copy per count: the
// threads inside it differ only in how many characters they have taken, and
// they all take the same ones, so one sorted list of the positions where
// they entered stands for all of them (count = position - entry). A
// character of the class keeps them all, any other character ends them all,
// entries older than the maximum drop off the front, and the exit is open
// while the oldest entry is at least the minimum back. The learnt states
// hold no ages and no open exits, so they do not grow with the counts or
// multiply with counts side by side: a step is learnt once, or once per
// set of open exits when an exit's continuation can take the character;
// the lists themselves belong to one call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pattern/regex_alphabet.h"
#include "pattern/regex_ast.h"
#include "support/thread_annotations.h"

namespace qn::regex {

class Nfa {
 public:
  // Counts of one character class above this are kept as counting sets;
  // smaller ones are spelt out as copies, whose states the cache learns
  // once and then only looks up. Tests lower it to reach the counting sets
  // with small counts, or raise it to compare them with the copies.
  static constexpr std::uint32_t COUNT_ABOVE = 32;

  explicit Nfa(const Regex& re, std::uint32_t count_above = COUNT_ABOVE);

  // Whether the pattern matches anywhere in `line` (UTF-8; an ill-formed
  // sequence reads as U+FFFD). Safe to call from several threads at once
  // (the search scan does): calls share the state cache and take turns on
  // its mutex; the counting sets live in the call.
  bool is_match(std::string_view line) const QN_EXCLUDES(mu_);

  // The same, giving up (nullopt) once the call has learnt more than
  // `max_learnt` steps: where the states met are new at nearly every
  // character, learning them costs more than a matcher without states.
  std::optional<bool> is_match_within(std::string_view line, std::size_t max_learnt) const QN_EXCLUDES(mu_);

  // Bytes of the program, its sets and classes, and the most its state
  // cache keeps.
  std::size_t footprint() const;

 private:
  struct Inst {
    enum class Op : std::uint8_t { Char, Set, Split, Assert, Match, Enter, Count };
    Op op;
    Node::Kind assertion;  // Assert
    // Char: code point; Set: set index; Split: second branch; Enter and
    // Count: the counter
    std::uint32_t arg;
    std::uint32_t next;  // Enter: its Count; Count: where the repetition exits to
  };

  // A counted repetition of one class, min >= 1 (x{0,m} is x{1,m} or
  // nothing). Enter adds an entry at the position before the character;
  // Count takes the characters and opens the exit.
  struct Counter {
    bool is_set;
    std::uint32_t what;  // code point or set index
    std::uint32_t min;
    std::uint32_t max;  // may be NO_MAX
    std::uint32_t count_pc;  // its Count instruction
  };
  // At most this many counters, one bit each in a state; further large
  // counts are spelt out.
  static constexpr std::size_t MAX_COUNTERS = 64;

  // Threads waiting before a character, and what is known about the
  // character before them.
  struct State {
    std::vector<std::uint32_t> kernel;  // sorted pcs
    bool prev_word;
    bool at_start;
    std::uint64_t entered = 0;  // counters entered by the step that led here
    std::uint64_t live = 0;     // counters whose Count is in the kernel
  };

  // A step from a state on a class with the given exits open (only those
  // that change where the step leads).
  struct ExitStep {
    std::uint64_t step;  // state * classes + class
    std::uint64_t exits;
    bool operator==(const ExitStep&) const = default;
  };
  struct ExitStepHash {
    std::size_t operator()(const ExitStep& v) const {
      return static_cast<std::size_t>((v.exits ^ (v.step * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL >> 5);
    }
  };

  struct Cache {
    std::vector<State> states;
    std::unordered_map<std::string, std::int32_t> index;
    std::unordered_map<std::uint64_t, std::int32_t> steps;  // (state, class) -> state
    // Which exits are open is not part of a state: twenty counts in
    // separate branches open and close their exits on their own, and
    // states that held them would be learnt anew at nearly every
    // character. A step whose result depends on open exits (an exit's
    // continuation takes the class, or matches) is marked NEEDS_EXITS in
    // the table, and `exit_steps` holds its results for the exits seen.
    std::unordered_map<ExitStep, std::int32_t, ExitStepHash> exit_steps;
    // Per class, once known: the exits that matter to a step on it.
    std::vector<std::uint64_t> exit_matters;
    std::vector<std::uint8_t> exit_matters_known;
    std::vector<std::int32_t> table;  // state * classes + class -> state
    std::size_t kernel_pcs = 0;
    // Scratch for one step, sized to the program.
    std::vector<std::uint32_t> dense, sparse, stack;
    std::vector<std::uint32_t> seen;  // visited when its value is seen_generation
    std::uint32_t seen_generation = 0;
    // Membership of the step's character in each set, valid where
    // set_seen holds the step's generation.
    std::vector<std::uint32_t> set_seen;
    std::vector<std::uint8_t> set_in;
    std::uint32_t generation = 0;
  };

  // The character class of `c` (END has its own), and the interval it
  // lies in.
  std::uint32_t class_of(char32_t c) const;
  // A learnt step, or UNKNOWN; and learning one.
  std::int32_t known_step(std::int32_t state, std::uint32_t cls) const QN_REQUIRES(mu_);
  void learn_step(std::int32_t state, std::uint32_t cls, std::int32_t next) const QN_REQUIRES(mu_);

  std::uint32_t compile(const Node& n, std::uint32_t next);
  std::uint32_t add(Inst inst);
  std::int32_t intern(State s) const QN_REQUIRES(mu_);
  // The counts of one call: their sets, the counters live in them, those
  // entered at every character of late (their newest entry is then the
  // character before the last one taken), and the characters taken.
  class CountingSet;
  struct Counting {
    std::vector<CountingSet> sets;
    std::uint64_t live = 0;
    std::uint64_t streaming = 0;
    std::uint64_t taken = 0;
  };
  // After a step to `next` that took one more character: brings the
  // counting sets up to date, touching only counters whose entering
  // changed.
  void count(std::int32_t next, Counting& c) const QN_REQUIRES(mu_);
  // Which of the counters in `mask` have their exit open now.
  std::uint64_t open_exits(std::uint64_t mask, Counting& c) const QN_REQUIRES(mu_);
  // The step with `exits` open, and the exits whose being open can change
  // such a step's result.
  std::int32_t step(std::int32_t state, std::uint32_t cls, std::uint64_t exits) const QN_REQUIRES(mu_);
  std::uint64_t exits_that_matter(std::uint32_t cls) const QN_REQUIRES(mu_);
  // Learns the step from `state` on `cls`: its result, or NEEDS_EXITS
  // when that depends on open exits; then the step with the exits open now.
  std::int32_t learn(std::int32_t state, std::uint32_t cls) const QN_REQUIRES(mu_);
  std::int32_t exit_step(std::int32_t state, std::uint32_t cls, Counting& c) const QN_REQUIRES(mu_);
  bool full() const QN_REQUIRES(mu_);
  void reset_cache() const QN_REQUIRES(mu_);

  std::vector<Inst> prog_;
  std::vector<unicode::CodeSet> sets_;
  std::vector<Counter> counters_;
  std::uint64_t bounded_ = 0;  // counters with a maximum
  std::uint32_t count_above_;
  std::uint32_t start_ = 0;
  bool word_tests_ = false;  // the program holds \b or \B
  // The classes of characters (regex_alphabet.h): intervals every test of
  // the program answers alike share one; END has a class of its own, the
  // last.
  Alphabet alphabet_;
  std::vector<char32_t> class_rep_;  // a member of each class; END last
  std::uint32_t classes_ = 0;        // END included
  // Up to this many classes the steps are kept in a table, one row per
  // state; beyond it in a hash map.
  static constexpr std::uint32_t MAX_TABLE_CLASSES = 256;
  mutable Mutex mu_;
  mutable Cache cache_ QN_GUARDED_BY(mu_);
};

}  // namespace qn::regex
