// Positions are numbered in the order the pattern spells them, so that a
// sequence's steps lead to the next position and a loop of one class to
// itself: most patterns need one or two kinds of step, each a shift of the
// live positions over a few words.
#include "pattern/regex_bits.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>


#include "pattern/invariant.h"
#include "pattern/regex_kernels.h"
#include "support/saturating.h"
#include "support/stop.h"
#include "support/utf8.h"

namespace qn::regex {

namespace {

constexpr std::uint64_t MAX_STEPS = std::uint64_t{1} << 21;        // pairs of positions
constexpr std::uint64_t MAX_EVENTS = std::uint64_t{1} << 21;       // class boundaries of all positions
constexpr std::uint64_t MAX_CLASS_WORDS = std::uint64_t{1} << 20;  // words of all class masks
constexpr std::size_t MAX_CONDITIONS = 16;                          // ways to begin, end or be empty, per piece and position
constexpr std::uint32_t STACK_WORDS = 256;
// Characters (or passes) between two looks at the request's stop flag: a
// character costs at most MAX_WORD_STEPS word operations, so a stop is
// seen within a few milliseconds on the largest pattern, and the look costs
// nothing measurable on the smallest.
constexpr std::uint32_t STOP_LOOK_EVERY = 256;
// The ways assertions can stand between two characters inside a line:
// at a word boundary or not, at the line's start or not. Per way, a pass
// reads next_in, same, first, the guarded last, then one mask per other
// distance of step.
constexpr std::size_t KINDS = 4;
constexpr std::int64_t MAX_PASS_REACH = 64 * 64;  // bits a step of a pass may lead
// A pass costs about this many vector operations per word for its plain
// steps and classes, and one for each other distance; its words stay in
// the nearest cache, so it may take more of them per character than the
// step outside passes (MAX_WORD_STEPS).
constexpr std::uint64_t PASS_WORD_COST = 4;
constexpr std::uint64_t CARRY_COST = 2;  // the runs of chains of skips, in distances
constexpr std::uint64_t MAX_PASS_WORD_STEPS = std::uint64_t{2} * BitMatcher::MAX_WORD_STEPS;
constexpr std::uint64_t JUMP_COST = 8;  // word operations a distance costs besides its words
constexpr std::size_t FAN_IN = 4;       // steps of other distances into one position that make it one test
constexpr std::uint64_t MAX_SET_WORK = std::uint64_t{1} << 26;   // words stepped while counting sets
constexpr std::uint64_t SET_WALK_PER_LIMIT = 4;  // characters walked per set allowed
constexpr int SET_WALK_TRIES = 8;                 // classes tried for one that keeps a position alive

using Cond = std::uint8_t;
constexpr Cond NONE = 0;

Cond kind_conditions(std::size_t kind) {
  return static_cast<Cond>(((kind & 2) != 0 ? BitMatcher::AT_START : 0) |
                           ((kind & 1) != 0 ? BitMatcher::BOUNDARY : BitMatcher::NOT_BOUNDARY));
}

// A position with the assertions passed on the way to or from it.
struct At {
  std::uint32_t pos;
  Cond cond;
  bool operator==(const At&) const = default;
};

bool contradicts(Cond c) {
  return (c & (BitMatcher::BOUNDARY | BitMatcher::NOT_BOUNDARY)) == (BitMatcher::BOUNDARY | BitMatcher::NOT_BOUNDARY);
}

// What can begin and end a match of a piece, and under which conditions
// it matches the empty text (none: it cannot).
struct Piece {
  std::vector<Cond> empty{NONE};
  std::vector<At> first;
  std::vector<At> last;
};

template <typename T>
void add_unique(std::vector<T>& out, const T& v) {
  if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
}

class Builder {
 public:
  bool ok = true;
  std::uint32_t max_positions = BitMatcher::MAX_POSITIONS;
  // Per position: a set index, or a code point when `is_char`.
  struct Position {
    bool is_char;
    std::uint32_t what;
  };
  std::vector<Position> positions;
  using Step = BitStep;
  std::vector<Step> steps;

  Piece build(const Node& n) {
    if (!ok) return {};
    switch (n.kind) {
      case Node::Kind::Empty: return {};
      case Node::Kind::Char:
      case Node::Kind::Set: {
        if (positions.size() >= max_positions) {
          ok = false;
          return {};
        }
        const auto p = static_cast<std::uint32_t>(positions.size());
        positions.push_back({n.kind == Node::Kind::Char, n.kind == Node::Kind::Char ? static_cast<std::uint32_t>(n.cp) : n.set});
        return {{}, {{p, NONE}}, {{p, NONE}}};
      }
      case Node::Kind::LineStart: return {{BitMatcher::AT_START}, {}, {}};
      case Node::Kind::LineEnd: return {{BitMatcher::AT_END}, {}, {}};
      case Node::Kind::WordBoundary: return {{BitMatcher::BOUNDARY}, {}, {}};
      case Node::Kind::NotWordBoundary: return {{BitMatcher::NOT_BOUNDARY}, {}, {}};
      case Node::Kind::Concat: {
        Piece out;
        for (const Node& k : n.kids) out = concat(std::move(out), build(k));
        return out;
      }
      case Node::Kind::Alternate: {
        Piece out{{}, {}, {}};
        for (const Node& k : n.kids) {
          Piece p = build(k);
          for (Cond c : p.empty) add_unique(out.empty, c);
          out.first.insert(out.first.end(), p.first.begin(), p.first.end());
          out.last.insert(out.last.end(), p.last.begin(), p.last.end());
        }
        return out;
      }
      case Node::Kind::Repeat: return repeat(n);
    }
    return {};
  }

  Piece concat(Piece a, Piece b) {
    link(a.last, b.first);
    Piece out{{}, std::move(a.first), std::move(b.last)};
    // What passes through an empty part joins the other part's ends; the
    // two parts hold different positions, so only the joining entries can
    // repeat each other.
    auto join = [](std::vector<At>& into, const std::vector<Cond>& through, const std::vector<At>& ends) {
      std::vector<At> joined;
      for (Cond c : through) {
        for (const At& e : ends) {
          if (!contradicts(c | e.cond)) joined.push_back({e.pos, static_cast<Cond>(c | e.cond)});
        }
      }
      auto key = [](const At& x) { return (std::uint64_t{x.pos} << 8) | x.cond; };
      std::sort(joined.begin(), joined.end(), [&](const At& x, const At& y) { return key(x) < key(y); });
      joined.erase(std::unique(joined.begin(), joined.end()), joined.end());
      into.insert(into.end(), joined.begin(), joined.end());
    };
    join(out.first, a.empty, b.first);
    join(out.last, b.empty, a.last);
    for (Cond ca : a.empty) {
      for (Cond cb : b.empty) {
        if (!contradicts(ca | cb)) add_unique(out.empty, static_cast<Cond>(ca | cb));
      }
    }
    if (out.empty.size() > MAX_CONDITIONS) ok = false;
    return out;
  }

 private:
  void link(const std::vector<At>& from, const std::vector<At>& to) {
    if (static_cast<std::uint64_t>(from.size()) * to.size() + steps.size() > MAX_STEPS) {
      ok = false;
      return;
    }
    for (const At& f : from) {
      for (const At& t : to) {
        if (!contradicts(f.cond | t.cond)) steps.push_back({f.pos, t.pos, static_cast<Cond>(f.cond | t.cond)});
      }
    }
  }

  // x{n,m} as n copies then m - n nested optional ones, x(x(x)?)?, and
  // x{n,} as n - 1 copies then one that loops: copies in the order they
  // are spelt, so the steps between them lead to the next position.
  Piece repeat(const Node& n) {
    const Node& kid = n.kids[0];
    if (n.max == 0) return {};
    const std::uint32_t fixed = n.max == NO_MAX ? (n.min == 0 ? 0 : n.min - 1) : n.min;
    Piece out;
    for (std::uint32_t i = 0; i < fixed && ok; ++i) out = concat(std::move(out), build(kid));
    if (!ok) return {};
    if (n.max == NO_MAX) {
      Piece loop = build(kid);
      link(loop.last, loop.first);
      if (n.min == 0) add_unique(loop.empty, NONE);
      return concat(std::move(out), std::move(loop));
    }
    std::vector<Piece> optional;
    for (std::uint32_t i = n.min; i < n.max && ok; ++i) optional.push_back(build(kid));
    if (!ok) return {};
    Piece tail;
    for (auto it = optional.rbegin(); it != optional.rend(); ++it) {
      tail = concat(std::move(*it), std::move(tail));
      add_unique(tail.empty, NONE);
    }
    return concat(std::move(out), std::move(tail));
  }
};

void set_bit(std::vector<std::uint64_t>& bits, std::uint32_t p) { bits[p / 64] |= std::uint64_t{1} << (p % 64); }

bool any_common(const std::uint64_t* a, const std::uint64_t* b, std::uint32_t words) {
  std::uint64_t any = 0;
  for (std::uint32_t w = 0; w < words; ++w) any |= a[w] & b[w];
  return any != 0;
}

// The positions a piece has with its counts written out (saturating).
std::uint64_t positions_of(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Char:
    case Node::Kind::Set: return 1;
    case Node::Kind::Concat:
    case Node::Kind::Alternate: {
      std::uint64_t total = 0;
      for (const Node& k : n.kids) total = saturating_add(total, positions_of(k));
      return total;
    }
    case Node::Kind::Repeat:
      return saturating_mul(positions_of(n.kids[0]), n.max == NO_MAX ? std::max<std::uint32_t>(n.min, 1) : n.max);
    default: return 0;
  }
}

bool ascii_word(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Skips over optional groups one after another (x(?:ab)?(?:cde)?y) lead
// from each position before a group to the first position of every later
// group up to the one that must follow: steps of as many distances as
// there are groups' lengths, more with each branch of other lengths. Such
// a chain is a run of positions that an addition crosses in one go: with
// the run's bits set in `run`, adding the live sources of the run carries
// from the lowest one to the bit after the run, and the bits the carry
// enters are the positions some live source skips to. The carry enters
// every bit between, so a position may be a source only if it steps to
// every one of the chain's targets above it, and runs are kept apart by
// their targets (a carry must stop at the bit after its run). Runs reach
// at most 63 bits, so a carry leaves a word only from the run that holds
// its top bit, when a source of that run in the word is live, and enters
// the next word at bit 0 without leaving it: `cross`, per word, holds
// the sources in the word before of the run that crosses into it.
struct CarryRuns {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> steps;  // (from, to) the runs take, sorted
  std::vector<std::uint32_t> sources, run, targets;           // positions
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cross;  // (source, first position of the next word)
};

CarryRuns carry_runs(const std::vector<BitStep>& steps) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> forward;  // unconditional, 1 to 63 ahead
  for (const BitStep& st : steps) {
    if (st.cond == NONE && st.to > st.from && st.to - st.from <= 63) forward.emplace_back(st.from, st.to);
  }
  std::sort(forward.begin(), forward.end());
  forward.erase(std::unique(forward.begin(), forward.end()), forward.end());
  auto targets_of = [&](std::uint32_t from) {
    const auto lo = std::lower_bound(forward.begin(), forward.end(), std::pair<std::uint32_t, std::uint32_t>{from, 0});
    auto hi = lo;
    while (hi != forward.end() && hi->first == from) ++hi;
    return std::pair{lo, hi};
  };
  CarryRuns out;
  std::vector<std::uint32_t> chain, from_targets;
  std::uint32_t free_from = 0;
  for (auto it = forward.begin(); it != forward.end();) {
    const std::uint32_t s = it->first;
    const auto [lo, hi] = targets_of(s);
    it = hi;
    const std::uint32_t t = std::prev(hi)->second;
    if (s < free_from || t - s < 2) continue;
    // A carry crosses at most one word boundary, into bit 0 of the next.
    QN_PATTERN_INVARIANT(t - s <= 63);
    chain.clear();
    for (auto k = lo; k != hi; ++k) chain.push_back(k->second);
    std::vector<std::uint32_t> run_sources{s};
    for (std::uint32_t p = s + 1; p < t; ++p) {
      const auto [plo, phi] = targets_of(p);
      from_targets.clear();
      for (auto k = plo; k != phi; ++k) from_targets.push_back(k->second);
      const auto above = std::upper_bound(chain.begin(), chain.end(), p);
      if (std::includes(from_targets.begin(), from_targets.end(), above, chain.end())) run_sources.push_back(p);
    }
    for (const std::uint32_t p : run_sources) {
      for (auto e = std::upper_bound(chain.begin(), chain.end(), p); e != chain.end(); ++e) out.steps.emplace_back(p, *e);
    }
    for (std::uint32_t p = s; p < t; ++p) out.run.push_back(p);
    const std::uint32_t next_word = (s / 64 + 1) * 64;
    for (const std::uint32_t p : run_sources) {
      if (t - 1 >= next_word - 1 && p < next_word) out.cross.emplace_back(p, next_word);
    }
    out.sources.insert(out.sources.end(), run_sources.begin(), run_sources.end());
    out.targets.insert(out.targets.end(), chain.begin(), chain.end());
    free_from = t + 1;
  }
  std::sort(out.steps.begin(), out.steps.end());
  return out;
}

}  // namespace

// Each way the assertions can stand between two characters (one way when
// the pattern has none) gets its own masks, so that a pass steps through
// assertions like through plain steps; each distance other than the next
// position and the same one gets a mask of the positions it leads into.
void BitMatcher::build_passes(const std::vector<BitStep>& steps, const BitEnds& ends) {
  const std::uint32_t words = words_;
  if (!empty_.empty()) return;
  CarryRuns runs = carry_runs(steps);
  auto carried = [&runs](const BitStep& st) {
    return std::binary_search(runs.steps.begin(), runs.steps.end(), std::pair{st.from, st.to});
  };
  // The distances left when the runs take their steps, and when they do
  // not; a run costs about as much as two distances.
  std::vector<bool> seen(2 * MAX_PASS_REACH + 1), seen_left(2 * MAX_PASS_REACH + 1);
  bool conditions = false;
  for (const BitStep& st : steps) {
    const std::int64_t d = std::int64_t{st.to} - std::int64_t{st.from};
    conditions = conditions || st.cond != NONE;
    if (d == 0 || d == 1) continue;
    if (d > MAX_PASS_REACH || d < -MAX_PASS_REACH) return;
    seen[static_cast<std::size_t>(d + MAX_PASS_REACH)] = true;
    if (!carried(st)) seen_left[static_cast<std::size_t>(d + MAX_PASS_REACH)] = true;
  }
  std::vector<std::int64_t> distances, all_distances;
  for (std::int64_t d = -MAX_PASS_REACH; d <= MAX_PASS_REACH; ++d) {
    if (seen[static_cast<std::size_t>(d + MAX_PASS_REACH)]) all_distances.push_back(d);
    if (seen_left[static_cast<std::size_t>(d + MAX_PASS_REACH)]) distances.push_back(d);
  }
  if (distances.size() + CARRY_COST > all_distances.size()) {
    runs = CarryRuns{};
    distances.swap(all_distances);
  }
  const std::uint64_t carry_cost = runs.steps.empty() ? 0 : CARRY_COST;
  if (distances.size() > MAX_PASS_DISTANCES) return;
  if ((PASS_WORD_COST + carry_cost + distances.size()) * std::uint64_t{words} > MAX_PASS_WORD_STEPS) return;
  pass_cost_ = static_cast<std::uint32_t>((PASS_WORD_COST + carry_cost + distances.size()) * words);
  if (!runs.steps.empty()) {
    for (auto* bits : {&carry_sources_, &carry_run_, &carry_targets_, &carry_cross_}) bits->assign(words, 0);
    for (const std::uint32_t p : runs.sources) set_bit(carry_sources_, p);
    for (const std::uint32_t p : runs.run) set_bit(carry_run_, p);
    for (const std::uint32_t p : runs.targets) set_bit(carry_targets_, p);
    // A target may be the first position of the word after the last.
    for (const auto& [p, next_word] : runs.cross) {
      if (next_word / 64 < words) carry_cross_[next_word / 64] |= std::uint64_t{1} << (p % 64);
    }
  }
  for (const auto& [c, e] : ends) conditions = conditions || c != NONE;
  passes_ = true;
  several_ = true;
  for (const std::int64_t d : distances) {
    const std::int64_t q = (d >= 0 ? d : -d) / 64, r = (d >= 0 ? d : -d) % 64;
    std::int64_t offset = 0, shift = 0;
    if (d > 0) {
      offset = -q;  // word w takes word w - q << r and w - q - 1 >> (64 - r)
      shift = r;
    } else {
      offset = r == 0 ? q : q + 1;  // word w takes word w + q >> r and w + q + 1 << (64 - r)
      shift = r == 0 ? 0 : 64 - r;
    }
    // Within a pass of several characters, only the word before a block is
    // kept between characters.
    several_ = several_ && d >= 2 && d <= 63;
    pad_before_ = std::max(pad_before_, static_cast<std::uint32_t>(std::max<std::int64_t>(1 - offset, 1)));
    pad_after_ = std::max(pad_after_, static_cast<std::uint32_t>(std::max<std::int64_t>(offset, 0)));
    extra_offset_.push_back(static_cast<std::int32_t>(offset));
    extra_shift_.push_back(static_cast<std::uint32_t>(shift));
  }
  // The live words are padded as far as every extra reaches, and a pass
  // of several characters keeps only the word before a block.
  QN_PATTERN_INVARIANT(extra_offset_.size() <= MAX_PASS_DISTANCES);
  for (std::size_t e = 0; e < extra_offset_.size(); ++e) {
    QN_PATTERN_INVARIANT(std::int64_t{pad_before_} >= 1 - std::int64_t{extra_offset_[e]});
    QN_PATTERN_INVARIANT(std::int64_t{pad_after_} >= extra_offset_[e]);
    QN_PATTERN_INVARIANT(extra_shift_[e] < 64);
    QN_PATTERN_INVARIANT(!several_ || (extra_offset_[e] == 0 && extra_shift_[e] >= 2));
  }
  kind_arrays_ = 4 + distances.size();
  const std::size_t kinds = conditions ? KINDS : 1;
  kind_masks_.assign(kinds * kind_arrays_ * words, 0);
  every_next_ = true;
  std::vector<std::uint64_t> to_next(words);
  for (std::size_t h = 0; h < kinds; ++h) {
    std::uint64_t* next_in = &kind_masks_[(h * kind_arrays_ + 0) * words];
    std::uint64_t* same = &kind_masks_[(h * kind_arrays_ + 1) * words];
    std::uint64_t* first = &kind_masks_[(h * kind_arrays_ + 2) * words];
    std::uint64_t* guarded_last = &kind_masks_[(h * kind_arrays_ + 3) * words];
    std::fill(to_next.begin(), to_next.end(), 0);
    const Cond holds = kinds == 1 ? NONE : kind_conditions(h);
    auto set = [](std::uint64_t* bits, std::uint32_t p) { bits[p / 64] |= std::uint64_t{1} << (p % 64); };
    for (const BitStep& st : steps) {
      if ((st.cond & holds) != st.cond) continue;
      const std::int64_t d = std::int64_t{st.to} - std::int64_t{st.from};
      // Steps to the next position stay there too, though a run may take
      // them, so that a pattern whose every position is entered from the
      // one before keeps the pass that needs no mask for it.
      if (d > 1 && carried(st)) continue;
      if (d == 0) {
        set(same, st.from);
      } else if (d == 1) {
        set(to_next.data(), st.from);
      } else {
        const auto e = static_cast<std::size_t>(std::lower_bound(distances.begin(), distances.end(), d) - distances.begin());
        set(&kind_masks_[(h * kind_arrays_ + 4 + e) * words], st.to);
      }
    }
    for (const auto& [c, e] : ends) {
      if ((c & holds) != c) continue;
      for (std::uint32_t w = 0; w < words; ++w) first[w] |= e.first[w];
      if (c == NONE) continue;  // last_ holds those, after any character
      for (std::uint32_t w = 0; w < words; ++w) guarded_last[w] |= e.second[w];
    }
    for (std::uint32_t w = 0; w < words; ++w) {
      next_in[w] = (to_next[w] << 1) | (w > 0 ? to_next[w - 1] >> 63 : 0);
      any_same_ = any_same_ || same[w] != 0;
      guarded_last_ = guarded_last_ || guarded_last[w] != 0;
      // Bits past the last position hold no class, so they never live.
      const std::uint32_t used = std::min<std::uint32_t>(64, positions_ - w * 64);
      const std::uint64_t mask = used == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << used) - 1;
      every_next_ = every_next_ && ((next_in[w] | first[w]) & mask) == mask;
    }
  }
}

std::unique_ptr<BitMatcher> BitMatcher::build(const Regex& re, std::uint32_t max_positions) {
  if (positions_of(re.root) > std::min(max_positions, MAX_POSITIONS)) return nullptr;
  std::unique_ptr<BitMatcher> m(new BitMatcher());
  Builder b;
  b.max_positions = std::min(max_positions, MAX_POSITIONS);
  const Piece whole = b.build(re.root);
  if (!b.ok) return nullptr;

  const auto count = static_cast<std::uint32_t>(b.positions.size());
  m->positions_ = count;
  m->words_ = std::max<std::uint32_t>(1, (count + 63) / 64);
  const std::uint32_t words = m->words_;
  m->word_tests_ = re.has_word_boundary;
  for (Cond c : whole.empty) {
    if (c == NONE) m->always_ = true;
    m->empty_.push_back(c);
  }
  if (m->always_) return m;

  // First and last positions by condition.
  BitEnds ends;  // first, last
  auto end_masks = [&](Cond c) -> auto& {
    auto& e = ends[c];
    if (e.first.empty()) {
      e.first.assign(words, 0);
      e.second.assign(words, 0);
    }
    return e;
  };
  for (const At& f : whole.first) set_bit(end_masks(f.cond).first, f.pos);
  for (const At& l : whole.last) set_bit(end_masks(l.cond).second, l.pos);
  std::vector<std::uint64_t> starts(words, 0);  // every first position, whatever its condition
  for (const auto& [c, e] : ends) {
    for (std::uint32_t w = 0; w < words; ++w) starts[w] |= e.first[w];
  }

  // Each word costs a few operations for the next position, the same one,
  // the first and last positions and the class; other steps one per word
  // they span and a few for each distance, plus clearing.
  std::uint64_t cost = 4 * std::uint64_t{words};
  m->to_next_.assign(words, 0);
  m->to_same_.assign(words, 0);
  m->first_.assign(words, 0);
  m->last_.assign(words, 0);
  if (auto it = ends.find(NONE); it != ends.end()) {
    m->first_ = it->second.first;
    m->last_ = it->second.second;
  }
  bool far = false;
  auto add_jump = [&](Cond cond, Jump j) {
    if (cond == NONE) {
      m->jumps_.push_back(std::move(j));
    } else {
      auto g = std::find_if(m->guarded_.begin(), m->guarded_.end(), [&](const Guarded& x) { return x.condition == cond; });
      if (g == m->guarded_.end()) g = m->guarded_.insert(m->guarded_.end(), Guarded{cond, {}, {}, {}});
      g->jumps.push_back(std::move(j));
    }
  };
  auto from_words = [](const std::vector<Builder::Step>& steps, std::size_t i, std::size_t end, Jump& j) {
    j.lo = steps[i].from / 64;
    j.hi = steps[end - 1].from / 64;
    j.from.assign(j.hi - j.lo + 1, 0);
    for (std::size_t k = i; k < end; ++k) j.from[steps[k].from / 64 - j.lo] |= std::uint64_t{1} << (steps[k].from % 64);
  };
  auto distance_of = [](const Builder::Step& st) {
    return static_cast<std::int64_t>(st.to) - static_cast<std::int64_t>(st.from);
  };
  m->build_passes(b.steps, ends);
  // A position many steps lead into from other distances (what follows a
  // count's optional copies) is one test of its sources, not a distance
  // for each of them.
  std::sort(b.steps.begin(), b.steps.end(), [](const Builder::Step& x, const Builder::Step& y) {
    if (x.cond != y.cond) return x.cond < y.cond;
    if (x.to != y.to) return x.to < y.to;
    return x.from < y.from;
  });
  auto plain = [&](const Builder::Step& st) { return st.cond == NONE && (distance_of(st) == 0 || distance_of(st) == 1); };
  std::vector<Builder::Step> rest;
  for (std::size_t i = 0; i < b.steps.size();) {
    std::size_t end = i, others = 0;
    for (; end < b.steps.size() && b.steps[end].cond == b.steps[i].cond && b.steps[end].to == b.steps[i].to; ++end) {
      others += plain(b.steps[end]) ? 0 : 1;
    }
    if (others < FAN_IN) {
      rest.insert(rest.end(), b.steps.begin() + static_cast<std::ptrdiff_t>(i), b.steps.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      std::vector<Builder::Step> sources;
      for (std::size_t k = i; k < end; ++k) (plain(b.steps[k]) ? rest : sources).push_back(b.steps[k]);
      Jump j{0, 0, 0, {}, true, b.steps[i].to};
      from_words(sources, 0, sources.size(), j);
      cost += j.from.size() + JUMP_COST;
      if (cost > MAX_WORD_STEPS && !m->passes_) return nullptr;
      far = true;
      add_jump(b.steps[i].cond, std::move(j));
    }
    i = end;
  }
  b.steps.swap(rest);
  // The other steps by condition and distance; each distance other than the
  // two plain ones keeps only the words its steps start from.
  std::sort(b.steps.begin(), b.steps.end(), [&](const Builder::Step& x, const Builder::Step& y) {
    if (x.cond != y.cond) return x.cond < y.cond;
    if (distance_of(x) != distance_of(y)) return distance_of(x) < distance_of(y);
    return x.from < y.from;
  });
  for (std::size_t i = 0; i < b.steps.size();) {
    const Cond cond = b.steps[i].cond;
    const std::int64_t distance = distance_of(b.steps[i]);
    std::size_t end = i;
    while (end < b.steps.size() && b.steps[end].cond == cond && distance_of(b.steps[end]) == distance) ++end;
    if (cond == NONE && (distance == 0 || distance == 1)) {
      for (std::size_t k = i; k < end; ++k) set_bit(distance == 1 ? m->to_next_ : m->to_same_, b.steps[k].from);
      i = end;
      continue;
    }
    Jump j{distance, 0, 0, {}};
    from_words(b.steps, i, end, j);
    cost += j.from.size() + JUMP_COST;
    if (cost > MAX_WORD_STEPS && !m->passes_) return nullptr;
    far = true;
    add_jump(cond, std::move(j));
    i = end;
  }
  for (auto& [condition, e] : ends) {
    const Cond cond = condition;
    if (cond == NONE) continue;
    auto g = std::find_if(m->guarded_.begin(), m->guarded_.end(), [&](const Guarded& x) { return x.condition == cond; });
    if (g == m->guarded_.end()) g = m->guarded_.insert(m->guarded_.end(), Guarded{cond, {}, {}, {}});
    g->first = std::move(e.first);
    g->last = std::move(e.second);
    cost += 2 * std::uint64_t{words};
    far = true;
  }
  if (far) cost += words;
  // The step outside passes is bounded here; a pass was bounded when its
  // masks were built.
  if (m->passes_) {
    cost = m->pass_cost_;
  } else if (cost > MAX_WORD_STEPS) {
    return nullptr;
  }
  m->word_steps_ = static_cast<std::uint32_t>(cost);

  // Classes: sweep the boundaries of what positions accept (and of the
  // word characters, where a step asks for a word boundary), keeping which
  // positions hold the current interval; intervals held by the same
  // positions share a class. Positions of one character or one set are one
  // group, so a class written ten thousand times (one set, once simplify
  // has made equal classes one) is swept once.
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<const unicode::CodeSet*> group_set;  // null: a character
  std::vector<char32_t> group_char;
  {
    std::vector<std::uint32_t> of_set(re.sets.size(), UINT32_MAX);
    std::unordered_map<std::uint32_t, std::uint32_t> of_char;
    for (std::uint32_t p = 0; p < count; ++p) {
      const Builder::Position& pos = b.positions[p];
      std::uint32_t& group = pos.is_char ? of_char.try_emplace(pos.what, UINT32_MAX).first->second : of_set[pos.what];
      if (group == UINT32_MAX) {
        group = static_cast<std::uint32_t>(groups.size());
        groups.emplace_back();
        group_set.push_back(pos.is_char ? nullptr : &re.sets[pos.what]);
        group_char.push_back(pos.is_char ? static_cast<char32_t>(pos.what) : 0);
      }
      groups[group].push_back(p);
    }
  }
  std::vector<std::pair<char32_t, std::int64_t>> events;  // (value, group + 1 starting, -(group + 1) ending)
  const auto word_marker = static_cast<std::int64_t>(groups.size()) + 1;
  auto add = [&](char32_t lo, char32_t hi, std::int64_t id) {
    events.emplace_back(lo, id);
    if (hi < unicode::MAX_SCALAR) events.emplace_back(hi + 1, -id);
  };
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto id = static_cast<std::int64_t>(g) + 1;
    if (group_set[g] == nullptr) {
      add(group_char[g], group_char[g], id);
    } else {
      if (events.size() + 2 * group_set[g]->size() > MAX_EVENTS) return nullptr;
      for (const unicode::Range& r : *group_set[g]) add(r.lo, r.hi, id);
    }
  }
  if (m->word_tests_) {
    for (const unicode::Range& r : unicode::word_set()) add(r.lo, r.hi, word_marker);
  }
  std::sort(events.begin(), events.end());
  std::vector<std::uint64_t> current(words, 0);
  bool in_word = false;
  std::unordered_map<std::string, std::uint32_t> class_ids;
  auto close_interval = [&]() {
    std::string key(reinterpret_cast<const char*>(current.data()), words * sizeof(std::uint64_t));
    key.push_back(in_word ? 1 : 0);
    auto [it, added] = class_ids.emplace(std::move(key), static_cast<std::uint32_t>(class_ids.size()));
    if (added) {
      if (m->accepts_.size() + words > MAX_CLASS_WORDS) return false;
      m->accepts_.insert(m->accepts_.end(), current.begin(), current.end());
      m->class_word_.push_back(in_word ? 1 : 0);
    }
    m->interval_class_.push_back(it->second);
    return true;
  };
  auto apply = [&](std::int64_t v) {
    const auto id = v > 0 ? v : -v;
    if (id == word_marker) {
      in_word = v > 0;
      return;
    }
    for (std::uint32_t p : groups[static_cast<std::size_t>(id - 1)]) {
      const std::uint64_t bit = std::uint64_t{1} << (p % 64);
      if (v > 0) {
        current[p / 64] |= bit;
      } else {
        current[p / 64] &= ~bit;
      }
    }
  };
  std::size_t e = 0;
  while (e < events.size() && events[e].first == 0) apply(events[e++].second);
  while (e < events.size()) {
    if (!close_interval()) return nullptr;
    const char32_t at = events[e].first;
    m->bounds_.push_back(at);
    for (; e < events.size() && events[e].first == at; ++e) apply(events[e].second);
  }
  if (!close_interval()) return nullptr;
  for (char32_t c = 0; c < 128; ++c) {
    m->ascii_class_[c] = m->class_of(c);
    m->ascii_starts_[c] = any_common(&m->accepts_[std::size_t{m->ascii_class_[c]} * words], starts.data(), words);
  }
  return m;
}

bool BitMatcher::sets_above(std::uint64_t limit) const {
  if (always_) return false;
  const std::uint32_t words = words_;
  const std::size_t classes = accepts_.size() / words;
  // Text is made up as the walk goes: a character of a random class, tried
  // up to a few times for one that keeps a position alive, so that sets
  // behind a literal are reached too. Only the sets' hashes are kept.
  const std::uint64_t steps = std::min<std::uint64_t>(SET_WALK_PER_LIMIT * limit + 64, MAX_SET_WORK / words);
  if (steps <= limit) return true;
  // Every first position, and every step, whatever its condition.
  std::vector<std::uint64_t> first = first_;
  std::vector<const Jump*> jumps;
  for (const Jump& j : jumps_) jumps.push_back(&j);
  for (const Guarded& g : guarded_) {
    for (std::uint32_t w = 0; w < g.first.size(); ++w) first[w] |= g.first[w];
    for (const Jump& j : g.jumps) jumps.push_back(&j);
  }
  struct Key {
    std::uint64_t a, b;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return static_cast<std::size_t>(k.a); }
  };
  std::unordered_set<Key, KeyHash> seen;
  // Each word mixed with its place on its own, then summed: no chain of
  // multiplications from one word to the next.
  auto key = [&](const std::uint64_t* v) {
    Key k{0, 0};
    for (std::uint32_t w = 0; w < words; ++w) {
      std::uint64_t x = v[w] + (std::uint64_t{w} + 1) * 0x9E3779B97F4A7C15ULL;
      x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
      x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
      k.a += x ^ (x >> 31);
      k.b ^= x;
    }
    return k;
  };
  std::vector<std::uint64_t> live(words, 0), reach(words), next(words);
  seen.insert(key(live.data()));
  std::uint64_t random = 0x9E3779B97F4A7C15ULL;
  for (std::uint64_t s = 0; s < steps; ++s) {
    std::uint64_t carry = 0;
    for (std::uint32_t w = 0; w < words; ++w) {
      const std::uint64_t t = live[w] & to_next_[w];
      reach[w] = first[w] | (t << 1) | carry | (live[w] & to_same_[w]);
      carry = t >> 63;
    }
    for (const Jump* j : jumps) take(*j, live.data(), reach.data(), words);
    std::uint64_t alive = 0;
    for (int tries = 0; tries < SET_WALK_TRIES && alive == 0; ++tries) {
      random ^= random << 13;
      random ^= random >> 7;
      random ^= random << 17;
      const std::uint64_t* accepts = &accepts_[(random % classes) * words];
      for (std::uint32_t w = 0; w < words; ++w) {
        next[w] = reach[w] & accepts[w];
        alive |= next[w];
      }
    }
    if (seen.insert(key(next.data())).second && seen.size() > limit) return true;
    live.swap(next);
  }
  return false;
}

std::uint32_t BitMatcher::class_of(char32_t c) const {
  const auto k = static_cast<std::size_t>(std::upper_bound(bounds_.begin(), bounds_.end(), c) - bounds_.begin());
  QN_PATTERN_INVARIANT(k < interval_class_.size() && std::size_t{interval_class_[k] + 1} * words_ <= accepts_.size());
  return interval_class_[k];
}

std::uint32_t BitMatcher::class_at(std::string_view line, std::size_t i, std::size_t& len) const {
  const auto byte = static_cast<unsigned char>(line[i]);
  len = 1;
  if (byte < 0x80) return ascii_class_[byte];
  char32_t c = 0;
  if (!utf8_decode(line, i, c, len)) c = 0xFFFD;
  return class_of(c);
}

std::size_t BitMatcher::footprint() const {
  std::size_t bytes = sizeof(*this) + (4 * std::size_t{words_} + kind_masks_.size() + accepts_.size() + carry_sources_.size() +
                                             carry_run_.size() + carry_targets_.size() + carry_cross_.size()) *
                                                sizeof(std::uint64_t) +
                      extra_offset_.size() * (sizeof(std::int32_t) + sizeof(std::uint32_t)) +
                      bounds_.size() * sizeof(char32_t) + interval_class_.size() * sizeof(std::uint32_t) +
                      class_word_.size();
  for (const Jump& j : jumps_) bytes += sizeof(Jump) + j.from.size() * sizeof(std::uint64_t);
  for (const Guarded& g : guarded_) {
    bytes += sizeof(Guarded) + (g.first.size() + g.last.size()) * sizeof(std::uint64_t);
    for (const Jump& j : g.jumps) bytes += sizeof(Jump) + j.from.size() * sizeof(std::uint64_t);
  }
  return bytes;
}

void BitMatcher::take(const Jump& j, const std::uint64_t* live, std::uint64_t* out, std::uint32_t words) {
  const std::uint64_t* from = j.from.data();
  if (j.into) {
    for (std::uint32_t w = j.lo; w <= j.hi; ++w) {
      if ((live[w] & from[w - j.lo]) != 0) {
        out[j.target / 64] |= std::uint64_t{1} << (j.target % 64);
        return;
      }
    }
    return;
  }
  // Written from the side of the words the steps lead into, the middle
  // words by loops of vector operations with no test per word.
  // S(w) = live[w] & from[w - lo] for w in [lo, hi], else 0.
  const Kernels& fns = kernels();
  const std::int64_t lo = j.lo, hi = j.hi, last_word = std::int64_t{words} - 1;
  const std::int64_t q = (j.distance >= 0 ? j.distance : -j.distance) / 64;
  const unsigned r = static_cast<unsigned>((j.distance >= 0 ? j.distance : -j.distance) % 64);
  auto S = [&](std::int64_t w) { return live[w] & from[w - lo]; };
  auto count = [](std::int64_t begin, std::int64_t end) { return static_cast<std::size_t>(std::max<std::int64_t>(end - begin + 1, 0)); };
  if (j.distance >= 0) {
    // Word t takes S(t - q) << r and S(t - q - 1) >> (64 - r).
    const std::int64_t end = std::min(hi + q, last_word);
    if (r == 0) {
      if (lo + q <= end) fns.or_masked(out + lo + q, live + lo, from, count(lo + q, end));
      return;
    }
    if (lo + q > last_word) return;
    out[lo + q] |= S(lo) << r;
    if (lo + q + 1 <= end) fns.or_shifted(out + lo + q + 1, live + lo + 1, from + 1, count(lo + q + 1, end), r);
    if (hi + q + 1 <= last_word) out[hi + q + 1] |= S(hi) >> (64 - r);
  } else {
    // Word t takes S(t + q) >> r and S(t + q + 1) << (64 - r).
    const std::int64_t begin = std::max<std::int64_t>(lo - q, 0);
    if (r == 0) {
      if (begin <= hi - q) fns.or_masked(out + begin, live + begin + q, from + (begin + q - lo), count(begin, hi - q));
      return;
    }
    if (lo - q - 1 >= 0) out[lo - q - 1] |= S(lo) << (64 - r);
    if (begin <= hi - q - 1) {
      fns.or_shifted(out + begin, live + begin + q + 1, from + (begin + q + 1 - lo), count(begin, hi - q - 1), 64 - r);
    }
    if (hi - q >= 0) out[hi - q] |= S(hi) >> r;
  }
}

bool BitMatcher::is_match_in_passes(std::string_view line, bool tiles_allowed) const {
  const std::uint32_t words = words_;
  // Live positions, each array between zero words as far as the steps
  // reach beyond it.
  const std::size_t span = pad_before_ + std::size_t{words} + pad_after_;
  std::uint64_t stack[2 * (STACK_WORDS + 2)];
  thread_local std::vector<std::uint64_t> heap;
  std::uint64_t* base = stack;
  if (2 * span > std::size(stack)) {
    heap.resize(2 * span);
    base = heap.data();
  }
  std::fill(base, base + 2 * span, 0);
  std::uint64_t* live = base + pad_before_;
  std::uint64_t* spare = live + span;
  std::uint64_t scratch[(PASS_CHARS - 1) * (BLOCK_WORDS + 1)];
  PassStep steps[PASS_CHARS];
  const bool carry = !carry_run_.empty();
  const PassExtras extras{extra_offset_.data(),
                          extra_shift_.data(),
                          extra_offset_.size(),
                          words,
                          carry ? carry_sources_.data() : nullptr,
                          carry ? carry_run_.data() : nullptr,
                          carry ? carry_targets_.data() : nullptr,
                          carry ? carry_cross_.data() : nullptr};
  const int form = carry ? (extras.count == 0 ? CARRY_ONLY : ANY_EXTRAS)
                         : static_cast<int>(std::min<std::size_t>(extras.count, ANY_EXTRAS));
  const std::size_t index = pass_index(any_same_, every_next_, guarded_last_, form);
  QN_PATTERN_INVARIANT(form <= CARRY_ONLY && index < PASS_TABLE);
  QN_PATTERN_INVARIANT(kind_masks_.size() % (kind_arrays_ * std::size_t{words}) == 0);
  const Kernels& fns = kernels();
  const PassFn pass = fns.pass[index];
  auto kind_mask = [this, words](std::size_t kind, std::size_t array) {
    return &kind_masks_[(kind * kind_arrays_ + array) * words];
  };
  const bool one_kind = kind_masks_.size() == kind_arrays_ * std::size_t{words};
  const TileFn tiles = several_ && tiles_allowed ? fns.tiles[2 * index + (one_kind ? 1 : 0)] : nullptr;
  const std::uint32_t most_chars = several_ ? PASS_CHARS : 1;
  const std::size_t n = line.size();
  std::size_t i = 0;
  bool any = false;
  bool prev_word = false;
  // Characters per pass: one after a skip, doubling while positions stay
  // alive, so text that rarely starts a match costs no more than before.
  std::uint32_t chars = 1;
  std::uint32_t look = 0;
  for (;;) {
    // Stopped: any answer will do, the caller drops it.
    if (++look == STOP_LOOK_EVERY) {
      look = 0;
      if (stop_requested()) return false;
    }
    if (!any && i > 0) {
      const std::size_t from = i;
      while (i < n && static_cast<unsigned char>(line[i]) < 0x80 && !ascii_starts_[static_cast<unsigned char>(line[i])]) ++i;
      if (i > from) prev_word = ascii_word(static_cast<unsigned char>(line[i - 1]));
      chars = 1;
    } else {
      chars = std::min(most_chars, 2 * chars);
    }
    std::uint32_t k = 0;
    for (; k < chars && i < n; ++k) {
      std::size_t len = 1;
      const std::uint32_t cls = class_at(line, i, len);
      const bool word = word_tests_ && class_word_[cls] != 0;
      const std::size_t kind = one_kind ? 0 : (i == 0 ? 2 : 0) + (prev_word != word ? 1 : 0);
      steps[k] = PassStep{kind_mask(kind, 0), kind_mask(kind, 1), kind_mask(kind, 2), kind_mask(kind, 3),
                          &accepts_[std::size_t{cls} * words], kind_mask(kind, 4)};
      prev_word = word;
      i += len;
    }
    if (k == 0) break;
#if defined(QN_PATTERN_CHECKS)
    // The steps read the padding as the positions beyond the pattern's
    // ends: it must stay zero, whatever was written to the words between.
    for (std::uint32_t w = 1; w <= pad_before_; ++w) QN_PATTERN_INVARIANT(live[-std::int64_t{w}] == 0);
    for (std::uint32_t w = 0; w < pad_after_; ++w) QN_PATTERN_INVARIANT(live[words + w] == 0);
#endif
    bool ended = false;
    if (k == PASS_CHARS && tiles != nullptr) {
      any = tiles(steps, extras, last_.data(), live, spare, words, ended);
    } else {
      any = pass(steps, k, extras, last_.data(), live, spare, words, scratch, ended);
    }
    if (ended) return true;
    std::swap(live, spare);
  }
  // After the last character: last positions whose assertions hold at the
  // line's end.
  const Cond holds = static_cast<Cond>(AT_END | (n == 0 ? AT_START : 0) | (prev_word ? BOUNDARY : NOT_BOUNDARY));
  for (const Guarded& g : guarded_) {
    if (!g.last.empty() && (g.condition & holds) == g.condition && any_common(live, g.last.data(), words)) return true;
  }
  return false;
}

bool BitMatcher::is_match_by_blocks(std::string_view line) const {
  return passes_ ? is_match_in_passes(line, false) : is_match(line);
}

bool BitMatcher::is_match(std::string_view line) const {
  if (always_) return true;
  if (passes_) return is_match_in_passes(line, true);
  const std::uint32_t words = words_;
  // Live positions (two arrays, stepped from one into the other) and those
  // reached by steps other than the plain ones.
  std::uint64_t stack[3 * STACK_WORDS];
  thread_local std::vector<std::uint64_t> heap;
  std::uint64_t* live = stack;
  if (words > STACK_WORDS) {
    heap.resize(3 * std::size_t{words});
    live = heap.data();
  }
  std::uint64_t* spare = live + words;
  std::uint64_t* other = spare + words;
  std::fill(live, live + words, 0);
  const bool far = !jumps_.empty() || !guarded_.empty();
  const Kernels& fns = kernels();
  const PlainSteps plain{to_next_.data(), to_same_.data(), first_.data(), last_.data()};
  // Skipping characters while nothing is alive would skip the places where
  // an empty match's conditions may hold.
  const bool may_skip = empty_.empty();
  bool any = false;
  bool prev_word = false;
  const std::size_t n = line.size();
  std::size_t i = 0;
  std::uint32_t look = 0;
  for (;;) {
    if (++look == STOP_LOOK_EVERY) {
      look = 0;
      if (stop_requested()) return false;
    }
    if (!any && i > 0 && may_skip) {
      // Nothing alive: skip to a character a match may begin at.
      const std::size_t from = i;
      while (i < n && static_cast<unsigned char>(line[i]) < 0x80 && !ascii_starts_[static_cast<unsigned char>(line[i])]) ++i;
      if (i > from) prev_word = ascii_word(static_cast<unsigned char>(line[i - 1]));
    }
    std::uint32_t cls = 0;
    std::size_t len = 1;
    bool word = false;
    const bool at_end = i >= n;
    if (!at_end) {
      cls = class_at(line, i, len);
      word = word_tests_ && class_word_[cls] != 0;
    }
    // The conditions that hold between the character before and this one.
    Cond holds = 0;
    if (i == 0) holds |= AT_START;
    if (at_end) holds |= AT_END;
    holds |= prev_word != word ? BOUNDARY : NOT_BOUNDARY;
    auto met = [holds](Cond c) { return (c & holds) == c; };
    for (Cond c : empty_) {
      if (met(c)) return true;
    }
    if (any) {
      for (const Guarded& g : guarded_) {
        if (!g.last.empty() && met(g.condition) && any_common(live, g.last.data(), words)) return true;
      }
    }
    if (at_end) return false;
    if (far) {
      std::fill(other, other + words, 0);
      if (any) {
        for (const Jump& j : jumps_) take(j, live, other, words);
      }
      for (const Guarded& g : guarded_) {
        if (!met(g.condition)) continue;
        if (any) {
          for (const Jump& j : g.jumps) take(j, live, other, words);
        }
        if (!g.first.empty()) {
          for (std::uint32_t w = 0; w < words; ++w) other[w] |= g.first[w];
        }
      }
    }
    const std::uint64_t* accepts = &accepts_[std::size_t{cls} * words];
    bool ended = false;
    any = (far ? fns.other : fns.plain)(plain, live, spare, other, accepts, words, ended);
    if (ended) return true;
    std::swap(live, spare);
    prev_word = word;
    i += len;
  }
}

}  // namespace qn::regex
