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
// steps take many different distances costs more per character (save
// skips over optional groups one after another, which one addition per
// word takes whatever their lengths); build() refuses a pattern whose
// cost per character would be large. A step that
// passes assertions (^, $, \b, \B) is kept with them and taken only where
// they hold, between the character before and the one after.
//
// Immutable once built: is_match keeps its state on the stack, so any
// number of threads may call it at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "pattern/invariant.h"
#include "pattern/regex_alphabet.h"
#include "pattern/regex_ast.h"

namespace qn::regex {

// What build() works from, between its steps: a step between two
// positions taken where the assertions `cond` hold, and the first and
// last positions by their assertions.
struct BitStep {
  std::uint32_t from;
  std::uint32_t to;
  std::uint8_t cond;
};
using BitEnds = std::map<std::uint8_t, std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>>;

// Word helpers the building and the running of the matcher share.
namespace bit_words {
inline bool any_common(const std::uint64_t* a, const std::uint64_t* b, std::uint32_t words) {
  std::uint64_t any = 0;
  for (std::uint32_t w = 0; w < words; ++w) any |= a[w] & b[w];
  return any != 0;
}
inline bool ascii_word(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
}  // namespace bit_words

class BitMatcher {
 public:
  // At most this many positions, and at most this many word operations
  // per character (a step of 64 positions of one kind is one) outside
  // passes; a pass, whose words stay in the nearest cache, may take twice
  // as many.
  static constexpr std::uint32_t MAX_POSITIONS = 1 << 18;
  static constexpr std::uint32_t MAX_WORD_STEPS = 1 << 14;

  // Null when the pattern is not one this matcher takes, or has more than
  // `max_positions`.
  static std::unique_ptr<BitMatcher> build(const Regex& re, std::uint32_t max_positions = MAX_POSITIONS);

  // Whether the pattern matches anywhere in `line` (UTF-8; an ill-formed
  // sequence reads as U+FFFD).
  bool is_match(std::string_view line) const;
  // The same answer without the steps of eight words through several
  // characters held in registers, which run only where the processor has
  // their instructions: so that tests reach the steps that run elsewhere.
  bool is_match_by_blocks(std::string_view line) const;

  std::uint32_t positions() const { return positions_; }
  // Word operations per character, as build() counts them.
  std::uint32_t word_steps() const { return word_steps_; }
  // Whether chains of skips over optional groups are stepped by additions.
  bool carries() const { return !carry_run_.empty(); }

  // Whether text made up at random (favouring characters that keep a
  // position alive) meets more than `limit` different sets of live
  // positions, within a fixed amount of work (beyond which the answer is
  // yes); assertions are taken to hold everywhere. An automaton over such
  // sets, like the engine's, needs a state for each one text can meet.
  // Deterministic: the same pattern always gets the same answer.
  bool sets_above(std::uint64_t limit) const;
  std::size_t footprint() const;

  // Assertions a step passes, as bits: they must all hold where it is
  // taken.
  enum Condition : std::uint8_t { AT_START = 1, AT_END = 2, BOUNDARY = 4, NOT_BOUNDARY = 8 };

 private:
  // Steps to positions `distance` further on (negative: back), from the
  // positions in `from`, which holds words [lo, hi]; or, when `into` is
  // set, from any of them to the one position `target` (the exits of a
  // count's optional copies all lead to what follows it, each from its own
  // distance).
  struct Jump {
    std::int64_t distance;
    std::uint32_t lo;
    std::uint32_t hi;
    std::vector<std::uint64_t> from;
    bool into = false;
    std::uint32_t target = 0;
  };
  // Steps, first and last positions that hold only where `condition`
  // does.
  struct Guarded {
    std::uint8_t condition;
    std::vector<Jump> jumps;
    std::vector<std::uint64_t> first;
    std::vector<std::uint64_t> last;  // a match ends after them when the condition holds after
  };

  BitMatcher() = default;
  // The class of the character at byte `i` of `line`, and its length.
  std::uint32_t class_at(std::string_view line, std::size_t i, std::size_t& len) const {
    const std::uint32_t cls = alphabet_.class_at(line, i, len);
    QN_PATTERN_INVARIANT(std::size_t{cls + 1} * words_ <= accepts_.size());
    return cls;
  }
  // Ors into `out` the positions the steps of `j` lead to from `live`.
  static void take(const Jump& j, const std::uint64_t* live, std::uint64_t* out, std::uint32_t words);
  // is_match for a pattern with no empty match and steps of few
  // distances, assertions on them or not: a character's step over all
  // positions in one pass of vector operations, several characters a pass
  // where the steps lead at most a word ahead.
  bool is_match_in_passes(std::string_view line, bool tiles_allowed) const;
  void build_passes(const std::vector<BitStep>& steps, const BitEnds& ends);

  std::uint32_t positions_ = 0;
  std::uint32_t words_ = 1;
  std::uint32_t word_steps_ = 0;
  bool always_ = false;  // the pattern matches the empty text anywhere
  // Conditions under which it matches the empty text (where one holds).
  std::vector<std::uint8_t> empty_;
  // Positions with a step to the next position, and to themselves; those a
  // match may begin at (at any character) and end at (after any
  // character). Kept apart, so that the step over them is a loop the
  // compiler turns into vector operations.
  std::vector<std::uint64_t> to_next_, to_same_, first_, last_;
  // For is_match_in_passes (when passes_), per way the assertions can
  // stand between two characters (one way when the pattern has none):
  // the positions entered from the one before, those with a step to
  // themselves, the first ones, and the last ones of guarded ends.
  bool passes_ = false;
  bool several_ = false;  // several characters a pass
  // Per distance other than the plain ones: word w is entered from
  // x[w] << shift | x[w - 1] >> (64 - shift), x = live + offset (x[w]
  // alone when shift is 0); the live words are padded for the reach.
  std::vector<std::int32_t> extra_offset_;
  std::vector<std::uint32_t> extra_shift_;
  std::uint32_t pad_before_ = 1, pad_after_ = 0;
  // Chains of skips over optional groups, taken by one addition per word
  // (see carry_runs): the positions the carry starts from, those it
  // crosses, those it leads into, and per word the sources in the word
  // before whose carry crosses into it. Empty when the pattern has none
  // worth it.
  std::vector<std::uint64_t> carry_sources_, carry_run_, carry_targets_, carry_cross_;
  std::uint32_t pass_cost_ = 0;  // word operations per character of a pass
  std::size_t kind_arrays_ = 4;  // masks per way: next_in, same, first, guarded last, one per extra
  std::vector<std::uint64_t> kind_masks_;
  bool any_same_ = false;      // a position steps to itself, in some way
  bool every_next_ = false;    // in every way, each position is first or entered from the one before
  bool guarded_last_ = false;  // a match may end only where assertions hold
  std::vector<Jump> jumps_;  // unconditional steps of other distances
  std::vector<Guarded> guarded_;
  bool word_tests_ = false;
  std::vector<std::uint8_t> class_word_;  // per class: its characters are word characters
  // Per character class, the positions whose class holds it.
  std::vector<std::uint64_t> accepts_;
  // The classes of characters (regex_alphabet.h); accepts_ holds a mask
  // per class.
  Alphabet alphabet_;
  // ASCII characters at which a match may begin, for skipping while no
  // position is alive.
  bool ascii_starts_[128] = {};
};

}  // namespace qn::regex
