// Building the bit-parallel matcher (regex_bits.h): positions from the
// tree, the steps between them grouped by distance, the masks of the
// passes, the carry runs, the class masks; and sets_above, the walk of
// made-up text that tells the route cascade whether an automaton over sets
// of positions would stay small. Positions are numbered in the order the
// pattern spells them, so that a sequence's steps lead to the next
// position and a loop of one class to itself: most patterns need one or
// two kinds of step, each a shift of the live positions over a few words.
//
// Runs once per compile of a pattern routed to this matcher (or tried for
// it); bounded by MAX_STEPS, MAX_EVENTS, MAX_CLASS_WORDS and, for the
// walk, MAX_SET_WORK words (a few milliseconds).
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
#include "support/utf8.h"

namespace qn::regex {

namespace {

constexpr std::uint64_t MAX_STEPS = std::uint64_t{1} << 21;        // pairs of positions
constexpr std::uint64_t MAX_EVENTS = std::uint64_t{1} << 21;       // class boundaries of all positions
constexpr std::uint64_t MAX_CLASS_WORDS = std::uint64_t{1} << 20;  // words of all class masks
constexpr std::size_t MAX_CONDITIONS = 16;                          // ways to begin, end or be empty, per piece and position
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

using bit_words::any_common;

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

using bit_words::ascii_word;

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
    m->alphabet_.interval_class.push_back(it->second);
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
    m->alphabet_.bounds.push_back(at);
    for (; e < events.size() && events[e].first == at; ++e) apply(events[e].second);
  }
  if (!close_interval()) return nullptr;
  m->alphabet_.fill_ascii();
  for (char32_t c = 0; c < 128; ++c) {
    m->ascii_starts_[c] = any_common(&m->accepts_[std::size_t{m->alphabet_.ascii_class[c]} * words], starts.data(), words);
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

std::size_t BitMatcher::footprint() const {
  std::size_t bytes = sizeof(*this) + (4 * std::size_t{words_} + kind_masks_.size() + accepts_.size() + carry_sources_.size() +
                                             carry_run_.size() + carry_targets_.size() + carry_cross_.size()) *
                                                sizeof(std::uint64_t) +
                      extra_offset_.size() * (sizeof(std::int32_t) + sizeof(std::uint32_t)) +
                      alphabet_.heap_bytes() +
                      class_word_.size();
  for (const Jump& j : jumps_) bytes += sizeof(Jump) + j.from.size() * sizeof(std::uint64_t);
  for (const Guarded& g : guarded_) {
    bytes += sizeof(Guarded) + (g.first.size() + g.last.size()) * sizeof(std::uint64_t);
    for (const Jump& j : g.jumps) bytes += sizeof(Jump) + j.from.size() * sizeof(std::uint64_t);
  }
  return bytes;
}

}  // namespace qn::regex
