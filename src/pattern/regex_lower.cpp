// Lowering a parsed pattern for the engines: the size estimate (our own
// 10 MiB rule), RE2 spelling (emit_re2: only constructs RE2 accepts, every
// class explicit), the cost models the route is chosen by
// (engine_program_size, total_class_count, engine_states,
// position_overlap, max_match_bytes), and the wide superset for patterns
// the engine cannot take exactly (emit_wide_re2). The rewrites are in
// regex_rewrite.cpp, what every match must contain in regex_required.cpp.
//
// Runs once per compile; each model is linear in the tree (the wide
// superset may spell it a few times over, smaller each time).
#include "pattern/regex_lower.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "support/saturating.h"
#include "support/utf8.h"

namespace qn::regex {

namespace {

using unicode::CodeSet;

// Costs in bytes of the compiled form: one instruction per step, and a
// class pays for each of its ranges.
constexpr std::uint64_t INST = 16;
constexpr std::uint64_t PER_RANGE = 8;

std::uint64_t node_size(const Regex& re, const Node& n) {
  switch (n.kind) {
    case Node::Kind::Empty: return 0;
    case Node::Kind::Char: return INST;
    case Node::Kind::Set: return INST + PER_RANGE * re.sets[n.set].size();
    case Node::Kind::LineStart:
    case Node::Kind::LineEnd:
    case Node::Kind::WordBoundary:
    case Node::Kind::NotWordBoundary: return INST;
    case Node::Kind::Concat: {
      std::uint64_t s = 0;
      for (const Node& k : n.kids) s = saturating_add(s, node_size(re, k));
      return s;
    }
    case Node::Kind::Alternate: {
      std::uint64_t s = INST * (n.kids.size() - 1);
      for (const Node& k : n.kids) s = saturating_add(s, node_size(re, k));
      return s;
    }
    case Node::Kind::Repeat: {
      // Every copy costs at least one instruction, so repeating an empty
      // group a billion times is as large as it looks.
      const std::uint64_t sub = std::max(node_size(re, n.kids[0]), INST);
      if (n.max == NO_MAX) {
        return saturating_add(saturating_mul(std::max<std::uint64_t>(n.min, 1), sub), INST);
      }
      return saturating_add(saturating_mul(n.max, sub), saturating_mul(n.max - n.min, INST));
    }
  }
  return 0;
}

void append_hex(std::string& out, char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
  out += buf;
}

// A scalar value as an RE2 atom outside a class.
void append_char(std::string& out, char32_t cp) {
  if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) {
    out.push_back(static_cast<char>(cp));
  } else if (cp > 0x7F) {
    utf8_append(out, cp);
  } else if (cp > 0x20 && cp < 0x7F) {
    out.push_back('\\');
    out.push_back(static_cast<char>(cp));
  } else {
    append_hex(out, cp);
  }
}

constexpr const char* NEVER = "[^\\x00-\\x{10FFFF}]";

// An ASCII letter's case orbit ({a, A}, or with the Kelvin or long-s sign)
// is spelled as RE2's own case-insensitive letter, which RE2's prefix search
// can use; RE2 folds with the same Unicode simple folding.
bool ascii_fold_letter(const CodeSet& s, char& letter) {
  if (s.size() < 2 || s.size() > 3) return false;
  if (!(s[0].lo == s[0].hi && s[0].lo >= 'A' && s[0].lo <= 'Z')) return false;
  const char32_t upper = s[0].lo;
  const char32_t lower = upper + 32;
  CodeSet want{{upper, upper}, {lower, lower}};
  if (upper == 'K') want.push_back({0x212A, 0x212A});
  if (upper == 'S') want.push_back({0x17F, 0x17F});
  if (s != want) return false;
  letter = static_cast<char>(lower);
  return true;
}

void append_set(std::string& out, const CodeSet& raw) {
  // No line holds a line feed, so no class needs it; leaving it out keeps
  // buffer-wide matches inside one line.
  const CodeSet s = unicode::set_difference(raw, CodeSet{{'\n', '\n'}});
  if (s.empty()) {
    out += NEVER;
    return;
  }
  if (s.size() == 1 && s[0].lo == s[0].hi) {
    append_char(out, s[0].lo);
    return;
  }
  char letter = 0;
  if (ascii_fold_letter(s, letter)) {
    out += "(?i:";
    out.push_back(letter);
    out += ")";
    return;
  }
  out.push_back('[');
  for (const unicode::Range& r : s) {
    append_hex(out, r.lo);
    if (r.hi != r.lo) {
      out.push_back('-');
      append_hex(out, r.hi);
    }
  }
  out.push_back(']');
}

// Instructions of the UTF-8 byte automaton for code points lo..hi, all of
// one encoded length `len`: each maximal run that shares its leading bytes
// becomes one sequence of `len` byte ranges, plus a branch to reach it.
std::uint64_t utf8_sequences_cost(char32_t lo, char32_t hi, unsigned len) {
  for (unsigned i = 1; i < len; ++i) {
    const char32_t m = (char32_t{1} << (6 * i)) - 1;
    if ((lo & ~m) != (hi & ~m)) {
      if ((lo & m) != 0) return utf8_sequences_cost(lo, lo | m, len) + utf8_sequences_cost((lo | m) + 1, hi, len);
      if ((hi & m) != m) return utf8_sequences_cost(lo, (hi & ~m) - 1, len) + utf8_sequences_cost(hi & ~m, hi, len);
    }
  }
  return len + 1;
}

std::uint64_t utf8_range_cost(char32_t lo, char32_t hi) {
  static constexpr char32_t LAST[] = {0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
  std::uint64_t cost = 0;
  for (unsigned len = 1; len <= 4 && lo <= hi; ++len) {
    if (lo > LAST[len - 1]) continue;
    const char32_t top = std::min(hi, LAST[len - 1]);
    cost += len == 1 ? 1 : utf8_sequences_cost(lo, top, len);
    lo = top + 1;
  }
  return cost;
}

std::uint64_t set_program_cost(const CodeSet& s) {
  std::uint64_t cost = 1;
  for (const unicode::Range& r : s) cost += utf8_range_cost(r.lo, r.hi);
  return cost;
}

// A class as the wide pattern spells it: the ASCII members, and every
// non-ASCII character when it has any. Exact on ASCII text.
CodeSet widened(const CodeSet& s) {
  CodeSet out = unicode::set_intersection(s, CodeSet{{0, 0x7F}});
  if (!s.empty() && s.back().hi > 0x7F) {
    out.push_back({0x80, unicode::MAX_SCALAR});
    unicode::normalize(out);
  }
  return out;
}

// Sets whose exact automaton costs more than this are widened.
constexpr std::uint64_t WIDEN_ABOVE = 24;

// Counted repetitions of at most `cap` copies are kept; larger ones become
// x{min(n, cap),}. NO_MAX keeps them all.
struct Shape {
  bool wide = false;
  std::uint32_t cap = NO_MAX;
  // Loops of one class (x*, x+, x{n,}) loop over any character of the line
  // instead: x{n}[^\n]*.
  bool merge_loops = false;
};

bool one_character(const Node& n) { return n.kind == Node::Kind::Char || n.kind == Node::Kind::Set; }

bool relaxed(const Node& n, const Shape& shape) {
  const std::uint32_t top = n.max == NO_MAX ? n.min : n.max;
  return shape.cap != NO_MAX && top > shape.cap;
}

std::uint64_t program_size(const Regex& re, const Node& n, const Shape& shape,
                           std::vector<std::uint64_t>& set_cost) {
  switch (n.kind) {
    case Node::Kind::Empty: return 0;
    case Node::Kind::Char: return n.cp < 0x80 ? 1 : n.cp < 0x800 ? 2 : n.cp < 0x10000 ? 3 : 4;
    case Node::Kind::Set: {
      std::uint64_t& c = set_cost[n.set];
      if (c == 0) {
        c = set_program_cost(re.sets[n.set]);
        if (shape.wide && c > WIDEN_ABOVE) c = set_program_cost(widened(re.sets[n.set]));
      }
      return c;
    }
    case Node::Kind::LineStart:
    case Node::Kind::LineEnd:
    case Node::Kind::WordBoundary:
    case Node::Kind::NotWordBoundary: return 2;
    case Node::Kind::Concat: {
      std::uint64_t s = 0;
      for (const Node& k : n.kids) s = saturating_add(s, program_size(re, k, shape, set_cost));
      return s;
    }
    case Node::Kind::Alternate: {
      std::uint64_t s = n.kids.size();
      for (const Node& k : n.kids) s = saturating_add(s, program_size(re, k, shape, set_cost));
      return s;
    }
    case Node::Kind::Repeat: {
      const std::uint64_t sub = std::max<std::uint64_t>(program_size(re, n.kids[0], shape, set_cost), 1);
      if (n.max == NO_MAX || relaxed(n, shape)) {
        const std::uint64_t copies = std::min(n.min, shape.cap);
        return saturating_add(saturating_mul(copies + 1, sub), 1);
      }
      return saturating_add(saturating_mul(n.max, sub), n.max - n.min);
    }
  }
  return 0;
}

bool any_relaxed(const Node& n, const Shape& shape) {
  if (n.kind == Node::Kind::Repeat && relaxed(n, shape)) return true;
  return std::any_of(n.kids.begin(), n.kids.end(), [&](const Node& k) { return any_relaxed(k, shape); });
}

// The cost of each set is kept in `set_cost` across calls that all spell
// sets alike (all wide or none): a pattern of many branches holds tens of
// thousands of sets, and the search for a superset's cap asks about twenty
// times.
std::uint64_t program_size(const Regex& re, const Shape& shape, std::vector<std::uint64_t>& set_cost) {
  set_cost.resize(re.sets.size(), 0);
  return program_size(re, re.root, shape, set_cost);
}

class Emitter {
 public:
  Emitter(const Regex& re, EmitMode mode, Shape shape = {}) : re_(re), mode_(mode), shape_(shape) {}

  // `budget`: RE2 refuses nested counted repetitions whose counts multiply
  // past 1000; the budget is what is left of that product here.
  void emit(const Node& n, std::uint32_t budget) {
    switch (n.kind) {
      case Node::Kind::Empty: out_ += "(?:)"; return;
      case Node::Kind::Char:
        if (n.cp == '\n') {
          out_ += NEVER;
        } else {
          append_char(out_, n.cp);
        }
        return;
      case Node::Kind::Set:
        if (widen(n.set)) {
          append_set(out_, widened(re_.sets[n.set]));
        } else {
          append_set(out_, re_.sets[n.set]);
        }
        return;
      case Node::Kind::LineStart: out_ += mode_ == EmitMode::Line ? "\\A" : "(?m:^)"; return;
      case Node::Kind::LineEnd:
        if (mode_ == EmitMode::Line) {
          out_ += "\\z";
        } else if (mode_ == EmitMode::BufferWithoutCr) {
          out_ += "(?m:$)";
        } else if (re_.has_line_start) {
          // In the buffer the end of a CRLF line sits before the carriage
          // return; consuming it would make a following ^ fail on an empty
          // line, so with start anchors about the end is left to the check.
          out_ += "(?:)";
        } else {
          out_ += "(?:\\r?(?m:$))";
        }
        return;
      case Node::Kind::WordBoundary: out_ += mode_ == EmitMode::Line ? "\\b" : "(?:)"; return;
      case Node::Kind::NotWordBoundary: out_ += mode_ == EmitMode::Line ? "\\B" : "(?:)"; return;
      case Node::Kind::Concat:
        out_ += "(?:";
        for (const Node& k : n.kids) emit(k, budget);
        out_ += ")";
        return;
      case Node::Kind::Alternate:
        out_ += "(?:";
        for (std::size_t i = 0; i < n.kids.size(); ++i) {
          if (i) out_ += '|';
          emit(n.kids[i], budget);
        }
        out_ += ")";
        return;
      case Node::Kind::Repeat: emit_repeat(n, budget); return;
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void group(const Node& sub, std::uint32_t budget) {
    out_ += "(?:";
    emit(sub, budget);
    out_ += ")";
  }

  void counted(const Node& sub, std::uint32_t min, std::uint32_t max, bool greedy, std::uint32_t budget) {
    group(sub, max > 0 ? budget / max : budget);
    out_ += '{';
    out_ += std::to_string(min);
    if (max != min) {
      out_ += ',';
      out_ += std::to_string(max);
    }
    out_ += '}';
    if (!greedy) out_ += '?';
  }

  bool widen(std::uint32_t set) {
    if (!shape_.wide) return false;
    if (widen_.empty()) widen_.assign(re_.sets.size(), -1);
    if (widen_[set] < 0) widen_[set] = set_program_cost(re_.sets[set]) > WIDEN_ABOVE ? 1 : 0;
    return widen_[set] != 0;
  }

  void emit_repeat(const Node& n, std::uint32_t budget) {
    if (shape_.merge_loops && one_character(n.kids[0]) && (n.max == NO_MAX || relaxed(n, shape_))) {
      // Every line with a match of x{n,} holds one of x{k}[^\n]*, k <= n.
      const std::uint32_t k = relaxed(n, shape_) ? std::min(n.min, shape_.cap) : n.min;
      if (k > 0) emit_counts(n.kids[0], k, k, n.greedy, budget);
      out_ += "[^\\n]*";
    } else if (relaxed(n, shape_) && std::min(n.min, shape_.cap) == 0) {
      // Nothing of the count is kept: any run of the line will do. Loops
      // of different classes in branches side by side end at different
      // characters, and the engine's states would have to order the
      // branches by where each loop last ended (`[^A]*#|[^B]*#|...`):
      // one class for them all keeps its states few.
      out_ += "[^\\n]*";
    } else if (relaxed(n, shape_)) {
      // Every line with a match of x{n,m} holds a match of x{k,}, k <= n.
      emit_counts(n.kids[0], std::min(n.min, shape_.cap), NO_MAX, n.greedy, budget);
    } else {
      emit_counts(n.kids[0], n.min, n.max, n.greedy, budget);
    }
  }

  // The counts to spell, which need not be the node's own.
  struct Counts {
    std::uint32_t min, max;
    bool greedy;
  };

  void emit_counts(const Node& sub, std::uint32_t min, std::uint32_t max, bool greedy, std::uint32_t budget) {
    const Counts n{min, max, greedy};
    const std::uint32_t lazy_mark = n.greedy ? 0 : 1;
    if (n.max == 0) {
      out_ += "(?:)";
      return;
    }
    if (n.max == NO_MAX && n.min <= 1) {
      group(sub, budget);  // star and plus are not counted repetitions to RE2
      out_ += n.min == 0 ? "*" : "+";
      if (lazy_mark) out_ += '?';
      return;
    }
    if (n.min == 0 && n.max == 1) {
      group(sub, budget);
      out_ += lazy_mark ? "??" : "?";
      return;
    }
    const std::uint32_t top = n.max == NO_MAX ? n.min : n.max;
    if (top <= budget) {
      if (n.max == NO_MAX) {
        group(sub, budget / n.min);
        out_ += '{' + std::to_string(n.min) + ",}";
        if (lazy_mark) out_ += '?';
      } else {
        counted(sub, n.min, n.max, n.greedy, budget);
      }
      return;
    }
    // Too many for one counted repetition: a line matches x{n,m} exactly
    // when it matches x{a}x{b}... with the a's summing to n followed by
    // x{0,c}... with the c's summing to m-n, so the count is split into
    // pieces the budget allows. Which match is chosen differs; whether a
    // line matches does not.
    const std::uint32_t chunk = budget;  // at least 1
    out_ += "(?:";
    for (std::uint32_t left = n.min; left > 0;) {
      const std::uint32_t k = std::min(left, chunk);
      if (k == 1) {
        group(sub, budget);
      } else {
        counted(sub, k, k, n.greedy, budget);
      }
      left -= k;
    }
    if (n.max == NO_MAX) {
      group(sub, budget);
      out_ += '*';
    } else {
      for (std::uint32_t left = n.max - n.min; left > 0;) {
        const std::uint32_t k = std::min(left, chunk);
        if (k == 1) {
          group(sub, budget);
          out_ += '?';
        } else {
          counted(sub, 0, k, n.greedy, budget);
        }
        left -= k;
      }
    }
    out_ += ")";
  }

  const Regex& re_;
  EmitMode mode_;
  Shape shape_;
  std::vector<signed char> widen_;  // per set: -1 not yet known
  std::string out_;
};

}  // namespace

std::uint64_t compiled_size(const Regex& re) { return node_size(re, re.root); }

std::string emit_re2(const Regex& re, EmitMode mode) {
  Emitter e(re, mode);
  e.emit(re.root, 1000);
  return e.take();
}

std::uint64_t engine_program_size(const Regex& re) {
  std::vector<std::uint64_t> set_cost;
  return program_size(re, Shape{}, set_cost);
}

namespace {

// The threads repetitions of one class can hold at one position in the
// engine: each one's count times the counts of the repetitions around it (as
// `shape` spells them), summed over every such repetition, since they can
// all be alive at once (`[^A]{700}#|[^B]{700}#|...` over text where each
// letter is rare keeps every branch's threads).
std::uint64_t class_count_total(const Node& n, const Shape& shape, std::uint64_t around) {
  std::uint64_t total = 0;
  if (n.kind == Node::Kind::Repeat) {
    const std::uint32_t top = n.max == NO_MAX ? n.min : n.max;
    const std::uint32_t copies = relaxed(n, shape) ? std::min(n.min, shape.cap) : top;
    around = saturating_mul(around, std::max<std::uint32_t>(copies, 1));
    if (one_character(n.kids[0])) total = around;
  }
  for (const Node& k : n.kids) total = saturating_add(total, class_count_total(k, shape, around));
  return total;
}

// How many states the engine's lazily built automaton may need for the
// pattern's counts, as `shape` spells them. A count of a class can be at
// any of its copies + 1 ages; counts of the same class share the age of
// the current run of it, however many copies of them a repetition makes,
// and so do counts of classes of one or a few characters (a run of one of
// them is no run of another unless they share a character). Counts of
// different larger classes, side by side in a sequence or in different
// branches (`[^A]{30}#|[^B]{30}#`), each run on their own, so their ages
// multiply. Text that walks through more states than the automaton's
// memory holds makes the engine fall back to simulating every thread at
// every byte; a product of ages stays far below that budget only when it
// is small.
constexpr std::uint64_t SMALL_CLASS = 4;  // code points

void count_ages(const Regex& re, const Node& n, const Shape& shape,
                std::vector<std::pair<const CodeSet*, std::uint64_t>>& large, std::uint64_t& small) {
  if (n.kind == Node::Kind::Repeat && one_character(n.kids[0])) {
    const std::uint32_t top = n.max == NO_MAX ? n.min : n.max;
    const std::uint64_t ages = std::uint64_t{relaxed(n, shape) ? std::min(n.min, shape.cap) : top} + 1;
    const Node& sub = n.kids[0];
    std::uint64_t members = 1;
    if (sub.kind == Node::Kind::Set) {
      members = 0;
      for (const unicode::Range& r : re.sets[sub.set]) members += r.hi - r.lo + 1;
    }
    if (members <= SMALL_CLASS) {
      small = std::max(small, ages);
    } else {
      large.emplace_back(&re.sets[sub.set], ages);
    }
  }
  for (const Node& k : n.kids) count_ages(re, k, shape, large, small);
}

std::uint64_t count_states(const Regex& re, const Shape& shape) {
  std::vector<std::pair<const CodeSet*, std::uint64_t>> large;
  std::uint64_t out = 1;
  count_ages(re, re.root, shape, large, out);
  auto less = [](const CodeSet* a, const CodeSet* b) {
    return std::lexicographical_compare(a->begin(), a->end(), b->begin(), b->end(),
                                        [](const unicode::Range& x, const unicode::Range& y) {
                                          return x.lo != y.lo ? x.lo < y.lo : x.hi < y.hi;
                                        });
  };
  std::sort(large.begin(), large.end(), [&](const auto& a, const auto& b) { return less(a.first, b.first); });
  for (std::size_t i = 0; i < large.size();) {
    std::uint64_t ages = large[i].second;
    std::size_t j = i + 1;
    for (; j < large.size() && *large[j].first == *large[i].first; ++j) ages = std::max(ages, large[j].second);
    out = saturating_mul(out, ages);
    i = j;
  }
  return out;
}

// Loops of one class, as `shape` spells them, added to `out` as one key per
// class (LINE_LOOP for any character of the line).
constexpr std::uint64_t LINE_LOOP = std::uint64_t{1} << 33;
void loop_classes(const Node& n, const Shape& shape, std::vector<std::uint64_t>& out) {
  if (n.kind == Node::Kind::Repeat && (n.max == NO_MAX || relaxed(n, shape))) {
    const Node& sub = n.kids[0];
    const bool line = (relaxed(n, shape) && std::min(n.min, shape.cap) == 0) || shape.merge_loops;
    if (one_character(sub)) {
      out.push_back(line ? LINE_LOOP : sub.kind == Node::Kind::Char ? sub.cp : (std::uint64_t{1} << 32) + sub.set);
    } else if (line) {
      out.push_back(LINE_LOOP);
    }
  }
  for (const Node& k : n.kids) loop_classes(k, shape, out);
}

// The states of the counts (count_states) times the orders the loops of
// different classes can be in: the engine's automaton keeps the threads of
// a search in the order their attempts began, and a loop keeps an attempt
// alive until a character outside its class, so loops of different classes
// (`[^A]*#|[^B]*#|...`) reorder the attempts at every such character.
std::uint64_t engine_states(const Regex& re, const Shape& shape) {
  std::vector<std::uint64_t> loops;
  loop_classes(re.root, shape, loops);
  std::sort(loops.begin(), loops.end());
  const auto kinds = static_cast<std::uint64_t>(std::unique(loops.begin(), loops.end()) - loops.begin());
  std::uint64_t orders = 1;
  for (std::uint64_t k = 2; k <= kinds && orders != std::numeric_limits<std::uint64_t>::max(); ++k) {
    orders = saturating_mul(orders, k);
  }
  return saturating_mul(count_states(re, shape), orders);
}

bool fits(const Regex& re, const Shape& shape, const EngineLimits& limits, std::vector<std::uint64_t>& set_cost) {
  return program_size(re, shape, set_cost) <= limits.program && class_count_total(re.root, shape, 1) <= limits.count &&
         engine_states(re, shape) <= limits.states;
}

}  // namespace

namespace {

std::uint64_t max_bytes(const Node& n) {
  constexpr std::uint64_t UNBOUNDED = std::numeric_limits<std::uint64_t>::max();
  switch (n.kind) {
    case Node::Kind::Char: return n.cp < 0x80 ? 1 : n.cp < 0x800 ? 2 : n.cp < 0x10000 ? 3 : 4;
    case Node::Kind::Set: return 4;
    case Node::Kind::LineEnd: return 1;  // the carriage return the buffer pattern allows before it
    case Node::Kind::Empty:
    case Node::Kind::LineStart:
    case Node::Kind::WordBoundary:
    case Node::Kind::NotWordBoundary: return 0;
    case Node::Kind::Concat: {
      std::uint64_t sum = 0;
      for (const Node& k : n.kids) sum = saturating_add(sum, max_bytes(k));
      return sum;
    }
    case Node::Kind::Alternate: {
      std::uint64_t most = 0;
      for (const Node& k : n.kids) most = std::max(most, max_bytes(k));
      return most;
    }
    case Node::Kind::Repeat: {
      const std::uint64_t one = max_bytes(n.kids[0]);
      if (one == 0) return 0;
      return n.max == NO_MAX ? UNBOUNDED : saturating_mul(one, n.max);
    }
  }
  return UNBOUNDED;
}

}  // namespace

std::uint64_t max_match_bytes(const Regex& re) { return max_bytes(re.root); }

std::uint64_t total_class_count(const Regex& re) { return class_count_total(re.root, Shape{}, 1); }

std::uint64_t engine_states(const Regex& re) { return engine_states(re, Shape{}); }

namespace {

// The sets of the plain positions, by index.
void plain_positions(const Regex& re, const Node& n, std::vector<std::uint32_t>& out) {
  if (n.kind == Node::Kind::Set) {
    std::uint64_t members = 0;
    for (const unicode::Range& r : re.sets[n.set]) members += r.hi - r.lo + 1;
    if (members > SMALL_CLASS) out.push_back(n.set);
    return;
  }
  if (n.kind == Node::Kind::Repeat && one_character(n.kids[0])) return;
  for (const Node& k : n.kids) plain_positions(re, k, out);
}

}  // namespace

std::uint32_t position_overlap(const Regex& re) {
  std::vector<std::uint32_t> sets;
  plain_positions(re, re.root, sets);
  // A class written many times is swept once, with its number of copies
  // (simplify has made equal classes one set).
  std::vector<std::int64_t> copies(re.sets.size(), 0);
  for (std::uint32_t s : sets) ++copies[s];
  std::vector<std::pair<char32_t, std::int64_t>> events;
  for (std::size_t s = 0; s < copies.size(); ++s) {
    if (copies[s] == 0) continue;
    for (const unicode::Range& r : re.sets[s]) {
      events.emplace_back(r.lo, copies[s]);
      events.emplace_back(r.hi + 1, -copies[s]);
    }
  }
  // Ends before starts at one value: a range ending there does not meet
  // one starting there.
  std::sort(events.begin(), events.end());
  std::int64_t depth = 0, most = 0;
  for (const auto& [at, delta] : events) {
    depth += delta;
    most = std::max(most, depth);
  }
  return static_cast<std::uint32_t>(std::min<std::int64_t>(most, std::numeric_limits<std::uint32_t>::max()));
}

namespace {

// Tens of thousands of small branches (`^[^h]*j{2,3}[^d]+x|...`) fit no
// superset spelt branch by branch: the engine would compile and simulate a
// program of hundreds of thousands of instructions. Once their loops stand
// for any character of the line, most branches are equal or share their
// beginnings and ends, so the superset is built as a tree of its own and
// reduced like the pattern (equal branches once, shared beginnings once,
// ends trimmed) before it is spelt.
class WideTree {
 public:
  WideTree(const Regex& re, const Shape& shape) : re_(re), shape_(shape) {
    out_.has_word_boundary = re.has_word_boundary;
    out_.has_line_start = re.has_line_start;
    out_.has_line_end = re.has_line_end;
    out_.sets.reserve(re.sets.size() + 1);
    for (const CodeSet& s : re.sets) out_.sets.push_back(set_program_cost(s) > WIDEN_ABOVE ? widened(s) : s);
    any_ = static_cast<std::uint32_t>(out_.sets.size());
    out_.sets.push_back(CodeSet{{0, '\n' - 1}, {'\n' + 1, unicode::MAX_SCALAR}});
  }

  Regex take() {
    out_.root = copy(re_.root);
    return std::move(out_);
  }

 private:
  // Any run of the line's characters.
  Node any_run() const {
    Node set;
    set.kind = Node::Kind::Set;
    set.set = any_;
    Node n;
    n.kind = Node::Kind::Repeat;
    n.min = 0;
    n.max = NO_MAX;
    n.height = 1;
    n.kids.push_back(std::move(set));
    return n;
  }

  bool is_any_run(const Node& n) const {
    return n.kind == Node::Kind::Repeat && n.min == 0 && n.max == NO_MAX && n.kids[0].kind == Node::Kind::Set &&
           n.kids[0].set == any_;
  }

  static Node counted(Node&& sub, std::uint32_t min, std::uint32_t max, std::uint16_t height) {
    Node n;
    n.kind = Node::Kind::Repeat;
    n.min = min;
    n.max = max;
    n.height = height;
    n.kids.push_back(std::move(sub));
    return n;
  }

  Node copy(const Node& n) {
    switch (n.kind) {
      case Node::Kind::Concat: {
        // Nested sequences are one, and an anchor next to a run of any
        // characters is dropped: `^[^\n]*R` finds a line wherever `R` does.
        Node out;
        out.kind = Node::Kind::Concat;
        out.height = n.height;
        for (const Node& k : n.kids) {
          Node c = copy(k);
          if (c.kind == Node::Kind::Concat) {
            for (Node& cc : c.kids) append(out.kids, std::move(cc));
          } else if (c.kind != Node::Kind::Empty) {
            append(out.kids, std::move(c));
          }
        }
        if (out.kids.empty()) return Node{};
        if (out.kids.size() == 1) {
          Node only = std::move(out.kids[0]);
          return only;
        }
        return out;
      }
      case Node::Kind::Alternate: {
        Node out;
        out.kind = Node::Kind::Alternate;
        out.height = n.height;
        out.kids.reserve(n.kids.size());
        bool runs_first = true;
        for (const Node& k : n.kids) {
          out.kids.push_back(copy(k));
          const Node& c = out.kids.back();
          runs_first = runs_first && (is_any_run(c) || (c.kind == Node::Kind::Concat && is_any_run(c.kids[0])));
        }
        if (!runs_first) return out;
        // Every branch begins with a run: one run before them all, so that
        // an anchor before the alternation meets it.
        for (Node& k : out.kids) {
          if (is_any_run(k)) {
            k = Node{};
          } else if (k.kids.size() == 2) {
            Node second = std::move(k.kids[1]);
            k = std::move(second);
          } else {
            k.kids.erase(k.kids.begin());
          }
        }
        Node seq;
        seq.kind = Node::Kind::Concat;
        seq.height = n.height;
        seq.kids.push_back(any_run());
        seq.kids.push_back(std::move(out));
        return seq;
      }
      case Node::Kind::Repeat: return copy_repeat(n);
      // The buffer search leaves word boundaries to the exact matcher;
      // without them, the runs around them meet.
      case Node::Kind::WordBoundary:
      case Node::Kind::NotWordBoundary: return Node{};
      default: return n;
    }
  }

  void append(std::vector<Node>& seq, Node&& n) const {
    if (!seq.empty()) {
      const Node& last = seq.back();
      if (is_any_run(n) && (is_any_run(last) || last.kind == Node::Kind::LineStart)) {
        seq.back() = std::move(n);
        return;
      }
      if (n.kind == Node::Kind::LineEnd && is_any_run(last)) return;
    }
    seq.push_back(std::move(n));
  }

  // As the wide spelling treats a repetition, except that a loop of one
  // class keeps none of its copies: it is any run of the line.
  Node copy_repeat(const Node& n) {
    const bool relax = relaxed(n, shape_);
    const std::uint32_t keep = relax ? std::min(n.min, shape_.cap) : n.min;
    if ((n.max == NO_MAX && one_character(n.kids[0])) || (relax && keep == 0)) return any_run();
    Node sub = copy(n.kids[0]);
    if (relax || n.max == NO_MAX) {
      if (!one_character(n.kids[0])) return counted(std::move(sub), keep, NO_MAX, n.height);
      Node seq;
      seq.kind = Node::Kind::Concat;
      seq.height = n.height;
      seq.kids.push_back(counted(std::move(sub), keep, keep, n.height));
      seq.kids.push_back(any_run());
      return seq;
    }
    return counted(std::move(sub), n.min, n.max, n.height);
  }

  const Regex& re_;
  Shape shape_;
  Regex out_;
  std::uint32_t any_ = 0;
};

// The superset's own tree, reduced as the pattern is: its ends trimmed,
// equal branches once, shared beginnings once.
Regex reduced_wide(const Regex& re, std::uint32_t cap) {
  Regex tree = WideTree(re, Shape{true, cap, true}).take();
  simplify(tree);
  factor(tree);
  return tree;
}

// Whether leaving out every count changes the superset beyond leaving out
// those above the limit: a loop of one class is a run either way.
bool has_counts(const Node& n) {
  if (n.kind == Node::Kind::Repeat && !(n.max == NO_MAX && one_character(n.kids[0])) &&
      (n.max == NO_MAX ? n.min : n.max) > 0) {
    return true;
  }
  return std::any_of(n.kids.begin(), n.kids.end(), has_counts);
}

void spell_wide(const Regex& re, const Shape& shape, WidePattern& out) {
  Emitter buffer(re, EmitMode::Buffer, shape);
  buffer.emit(re.root, 1000);
  out.buffer = buffer.take();
  Emitter buffer_lf(re, EmitMode::BufferWithoutCr, shape);
  buffer_lf.emit(re.root, 1000);
  out.buffer_lf = buffer_lf.take();
}

}  // namespace

WidePattern emit_wide_re2(const Regex& re, const EngineLimits& limits) {
  Shape shape{true, NO_MAX};
  std::vector<std::uint64_t> set_cost;  // every shape here is wide
  // The largest cap that fits, sizes and states growing with the cap; the
  // loops are merged only when no cap is enough without.
  // None when no cap fits.
  auto largest_cap = [&](bool merge) -> std::optional<std::uint32_t> {
    // Nothing fits when no count at all does: tens of thousands of
    // branches take one look, not a search of twenty.
    if (!fits(re, Shape{true, 0, merge}, limits, set_cost)) return std::nullopt;
    std::uint32_t lo = 0, hi = 1000;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo + 1) / 2;
      if (fits(re, Shape{true, mid, merge}, limits, set_cost)) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    return lo;
  };
  bool fitted = fits(re, shape, limits, set_cost);
  if (!fitted) {
    // Each look walks the whole pattern: one that has failed is not asked
    // again.
    if (const auto cap = largest_cap(false)) {
      shape.cap = *cap;
      fitted = true;
    } else if (const auto merged = largest_cap(true)) {
      shape = Shape{true, *merged, true};
      fitted = true;
    }
  }
  WidePattern out;
  if (!fitted) {
    // Spelt branch by branch, nothing fits: the superset as a tree of its
    // own, reduced, with counts kept up to the limit where that fits and
    // none otherwise. When even that does not fit, its program would cost
    // more to build and to run than the lines it turns away (tens of
    // thousands of branches of literals and loops, which any line of text
    // nearly matches): every line is a candidate.
    out.counts_relaxed = true;
    const std::uint32_t keep = static_cast<std::uint32_t>(std::min<std::uint64_t>(limits.count, NO_MAX - 1));
    for (const std::uint32_t cap : {keep, std::uint32_t{0}}) {
      if (cap == 0 && !has_counts(re.root)) break;
      Regex tree = reduced_wide(re, cap);
      std::vector<std::uint64_t> tree_cost;
      if (fits(tree, Shape{true, NO_MAX}, limits, tree_cost)) {
        spell_wide(tree, Shape{true, NO_MAX}, out);
        return out;
      }
      // Each attempt costs about as much as grouping the pattern's
      // branches did: a tree far over the budget is left to the exact
      // matcher rather than tried again without its counts.
      if (program_size(tree, Shape{true, NO_MAX}, tree_cost) > saturating_mul(limits.program, 4)) break;
    }
    out.buffer = out.buffer_lf = "(?:)";
    return out;
  }
  out.counts_relaxed = any_relaxed(re.root, shape) || shape.merge_loops;
  spell_wide(re, shape, out);
  return out;
}


}  // namespace qn::regex
