// Syntax tree to engine pattern. Estimates the compiled size (our own limit,
// independent of the engine), spells the tree as an RE2 pattern using only
// constructs RE2 accepts (explicit classes, repetition counts within RE2's
// limits), and finds a literal every match must contain.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pattern/regex_ast.h"
#include "pattern/regex_literal.h"

namespace qn::regex {

constexpr std::uint64_t MAX_COMPILED_BYTES = 10485760;

// Estimated size in bytes of the compiled form; saturates, so a huge count
// cannot overflow it.
std::uint64_t compiled_size(const Regex& re);

// Rewrites the tree into an equivalent one that is cheaper to match:
// neighbours in a sequence that repeat one class become one count
// ([^A][^A]a{2}a+ is [^A]{2}a{3,}), and a counted repetition of a counted
// repetition of one character class, such as (?:\D{3,29}){2,42}, becomes
// one count of the class (\D{6,1218}) when the lengths it allows have no
// gaps. A repetition at either end of the pattern keeps only what a match
// needs (a line holds a match of x*y exactly when it holds y), and equal
// classes share one set. Run after the size check: the limit applies to the
// pattern as written.
void simplify(Regex& re);

// Groups the branches of large alternations by their shared beginnings
// (keeping equal branches once), so that the engine's program for them is
// small. A list of plain words keeps its shape. Run after simplify; the
// bit-parallel matcher is built before it, since a group's branches are
// reached by steps of many different lengths there.
void factor(Regex& re);

enum class EmitMode {
  // Matched against one line at a time: anchors are the line's ends, word
  // boundaries are RE2's ASCII ones (used only on ASCII lines).
  Line,
  // Searched over a whole buffer: anchors become line anchors that allow a
  // carriage return before the line feed, word boundaries are dropped. Every
  // line that matches Line contains a match of this; the converse need not
  // hold, so hits are verified.
  Buffer,
  // As Buffer, for a buffer that holds no carriage return: every line ends
  // at a line feed or the buffer's end, so end anchors are exact too.
  BufferWithoutCr,
};

std::string emit_re2(const Regex& re, EmitMode mode);

// Estimated number of instructions of the engine's program for the pattern
// as emit_re2 spells it: every class becomes a UTF-8 byte automaton there,
// and every counted copy is a copy of it. The engine compiles at roughly a
// microsecond per instruction, so this decides whether it gets the exact
// pattern or only a smaller superset of it.
std::uint64_t engine_program_size(const Regex& re);

// The count of each repetition of one character class (the minimum when
// there is no maximum) times the counts of the repetitions around it, summed
// over all of them: the engine's states grow with it.
std::uint64_t total_class_count(const Regex& re);

// The most bytes one match of the buffer pattern (EmitMode::Buffer) can
// span, or UINT64_MAX when a loop makes it unbounded: a line may be
// searched in slices that overlap by this much.
std::uint64_t max_match_bytes(const Regex& re);

// The product of the ages the pattern's counts can be at side by side (a
// count of a class x{n,m} has m + 1; counts of one class, or of classes of
// a few characters, share one age), times the orders its loops of
// different classes can put the search's attempts in (k! for k classes): a
// bound on what the engine's automaton may have to learn for them.
std::uint64_t engine_states(const Regex& re);

// The most positions of larger classes (more than a few characters) that
// one character can stand at, not counting a class repeated by a count or a
// loop (its ages are in engine_states): the engine's automaton may meet
// any subset of such positions alive at once (`[^A][^B][^C]...`), about 2
// to this power of states.
std::uint32_t position_overlap(const Regex& re);

// What the engine is given: an estimated program of at most `program`
// instructions, counts of one class totalling at most `count` (as
// total_class_count measures them) and at most `states` (as engine_states
// measures them).
struct EngineLimits {
  std::uint64_t program;
  std::uint64_t count;
  std::uint64_t states;
};

// A smaller pattern for the buffer search, matching every line the exact
// pattern matches (and perhaps more), within `limits` when it can be done.
// Large classes keep their ASCII members exactly and stand for any
// non-ASCII character; counted repetitions that break a limit keep a
// smaller minimum and lose their maximum, and when that is not enough the
// loops of one class loop over any character of the line. When that is
// still too large, the superset is reduced as a tree of its own (its loops
// runs of any character, equal branches and shared beginnings once); when
// even that does not fit, it is the empty pattern, which lets every line
// through.
struct WidePattern {
  std::string buffer;         // for any buffer (as EmitMode::Buffer)
  std::string buffer_lf;      // for a buffer without carriage returns
  bool counts_relaxed = false;  // false: a hit made of ASCII bytes only is a match
};
WidePattern emit_wide_re2(const Regex& re, const EngineLimits& limits);

// Byte strings of which one occurs inside every match, ASCII letters
// possibly in either case (empty when none is known). Mostly one string;
// several for an alternation such as foo|bar.
std::vector<std::vector<LiteralByte>> required_literals(const Regex& re);

// A run of consecutive characters every match must contain, each from
// the union of the run's classes, as bytes: the ASCII members, and whether
// any member is outside ASCII.
struct RequiredRun {
  std::array<bool, 128> ascii{};
  bool non_ascii = false;
  unsigned length = 0;
};

// Candidate runs (for example three digits for \d{3,}).
std::vector<RequiredRun> required_runs(const Regex& re);

// True when the pattern is one such string, or an alternation of them,
// without assertions: a line matches exactly when it contains one.
bool is_plain_literal(const Regex& re);

// The strings of such a pattern, one per alternative (none when it is not
// one).
std::vector<std::vector<LiteralByte>> plain_literals(const Regex& re);

}  // namespace qn::regex
