// Positions are numbered in the order the pattern spells them, so that a
// sequence's steps lead to the next position and a loop of one class to
// itself: most patterns need one or two kinds of step, each a shift of the
// live positions over a few words.
#include "pattern/regex_bits.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "support/saturating.h"
#include "support/utf8.h"

namespace qn::regex {

namespace {

constexpr std::uint64_t MAX_STEPS = std::uint64_t{1} << 21;        // pairs of positions
constexpr std::uint64_t MAX_EVENTS = std::uint64_t{1} << 21;       // class boundaries of all positions
constexpr std::uint64_t MAX_CLASS_WORDS = std::uint64_t{1} << 20;  // words of all class masks
constexpr std::size_t MAX_CONDITIONS = 16;                          // ways to begin, end or be empty, per piece and position
constexpr std::uint32_t STACK_WORDS = 256;
constexpr std::uint64_t JUMP_COST = 8;  // word operations a distance costs besides its words
constexpr std::size_t FAN_IN = 4;       // steps of other distances into one position that make it one test
constexpr std::uint64_t MAX_SET_WORK = std::uint64_t{1} << 26;   // words stepped while counting sets
constexpr std::uint64_t SET_WALK_PER_LIMIT = 4;  // characters walked per set allowed
constexpr int SET_WALK_TRIES = 8;                 // classes tried for one that keeps a position alive

using Cond = std::uint8_t;
constexpr Cond NONE = 0;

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
  struct Step {
    std::uint32_t from;
    std::uint32_t to;
    Cond cond;
  };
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

}  // namespace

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
  std::map<Cond, std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> ends;  // first, last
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
      if (cost > MAX_WORD_STEPS) return nullptr;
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
    if (cost > MAX_WORD_STEPS) return nullptr;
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
  if (cost > MAX_WORD_STEPS) return nullptr;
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

void BitMatcher::take(const Jump& j, const std::uint64_t* live, std::uint64_t* out, std::uint32_t words) {
  const std::uint64_t* from = j.from.data();
  if (j.into) {
    for (std::uint32_t w = j.lo; w <= j.hi; ++w) {
      if ((live[w] & from[w - j.lo]) != 0) {
        out[j.target / 64] |= std::uint64_t{1} << (j.target % 64);
        return;
      }
    }
  } else if (j.distance >= 0) {
    const auto q = static_cast<std::uint32_t>(j.distance / 64);
    const auto r = static_cast<unsigned>(j.distance % 64);
    for (std::uint32_t w = j.lo; w <= j.hi; ++w) {
      const std::uint64_t t = live[w] & from[w - j.lo];
      if (t == 0) continue;
      if (w + q < words) out[w + q] |= t << r;
      if (r != 0 && w + q + 1 < words) out[w + q + 1] |= t >> (64 - r);
    }
  } else {
    const auto q = static_cast<std::uint32_t>(-j.distance / 64);
    const auto r = static_cast<unsigned>(-j.distance % 64);
    for (std::uint32_t w = j.lo; w <= j.hi; ++w) {
      const std::uint64_t t = live[w] & from[w - j.lo];
      if (t == 0) continue;
      if (w >= q) out[w - q] |= t >> r;
      if (r != 0 && w >= q + 1) out[w - q - 1] |= t << (64 - r);
    }
  }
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
  return interval_class_[k];
}

std::size_t BitMatcher::footprint() const {
  std::size_t bytes = sizeof(*this) + (4 * std::size_t{words_} + accepts_.size()) * sizeof(std::uint64_t) +
                      bounds_.size() * sizeof(char32_t) + interval_class_.size() * sizeof(std::uint32_t) +
                      class_word_.size();
  for (const Jump& j : jumps_) bytes += sizeof(Jump) + j.from.size() * sizeof(std::uint64_t);
  for (const Guarded& g : guarded_) {
    bytes += sizeof(Guarded) + (g.first.size() + g.last.size()) * sizeof(std::uint64_t);
    for (const Jump& j : g.jumps) bytes += sizeof(Jump) + j.from.size() * sizeof(std::uint64_t);
  }
  return bytes;
}

namespace {

// What a step reads besides the live positions: per word, those with a
// step to the next position and to themselves, the first and the last.
struct PlainSteps {
  const std::uint64_t* to_next;
  const std::uint64_t* to_same;
  const std::uint64_t* first;
  const std::uint64_t* last;
};

// One character's step over every position: the live ones move along
// their plain steps (to the next position, to themselves), join the first
// positions and those `other` steps reached, and keep the ones whose class
// holds the character. Returns whether any is alive, and sets `ended`
// when a match ends there. Reads `live`, writes `out` (never the same).
template <bool OTHER>
[[gnu::always_inline]] inline bool step_words(const PlainSteps& steps, const std::uint64_t* __restrict live,
                                              std::uint64_t* __restrict out, const std::uint64_t* __restrict other,
                                              const std::uint64_t* __restrict accepts, std::uint32_t words,
                                              bool& ended) {
  const std::uint64_t* __restrict to_next = steps.to_next;
  const std::uint64_t* __restrict to_same = steps.to_same;
  const std::uint64_t* __restrict first = steps.first;
  const std::uint64_t* __restrict last = steps.last;
  std::uint64_t alive = 0, end = 0;
  {
    std::uint64_t v = first[0] | ((live[0] & to_next[0]) << 1) | (live[0] & to_same[0]);
    if (OTHER) v |= other[0];
    v &= accepts[0];
    out[0] = v;
    alive |= v;
    end |= v & last[0];
  }
  for (std::uint32_t w = 1; w < words; ++w) {
    std::uint64_t v = first[w] | ((live[w] & to_next[w]) << 1) | ((live[w - 1] & to_next[w - 1]) >> 63) |
                      (live[w] & to_same[w]);
    if (OTHER) v |= other[w];
    v &= accepts[w];
    out[w] = v;
    alive |= v;
    end |= v & last[w];
  }
  ended = end != 0;
  return alive != 0;
}

// The same, built for wider vector units too. Picked once, on first use,
// by asking the processor: not by the loader's indirect functions, which
// run before a sanitizer's runtime is ready.
using StepFn = bool (*)(const PlainSteps&, const std::uint64_t*, std::uint64_t*, const std::uint64_t*,
                        const std::uint64_t*, std::uint32_t, bool&);
template <bool OTHER>
[[gnu::target("avx512f")]] bool step_avx512(const PlainSteps& steps, const std::uint64_t* live, std::uint64_t* out,
                                           const std::uint64_t* other, const std::uint64_t* accepts,
                                           std::uint32_t words, bool& ended) {
  return step_words<OTHER>(steps, live, out, other, accepts, words, ended);
}
template <bool OTHER>
[[gnu::target("avx2")]] bool step_avx2(const PlainSteps& steps, const std::uint64_t* live, std::uint64_t* out,
                                       const std::uint64_t* other, const std::uint64_t* accepts, std::uint32_t words,
                                       bool& ended) {
  return step_words<OTHER>(steps, live, out, other, accepts, words, ended);
}
template <bool OTHER>
bool step_baseline(const PlainSteps& steps, const std::uint64_t* live, std::uint64_t* out, const std::uint64_t* other,
                   const std::uint64_t* accepts, std::uint32_t words, bool& ended) {
  return step_words<OTHER>(steps, live, out, other, accepts, words, ended);
}

struct StepFns {
  StepFn plain;
  StepFn other;
};

const StepFns& step_fns() {
  static const StepFns fns = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return StepFns{step_avx512<false>, step_avx512<true>};
    if (__builtin_cpu_supports("avx2")) return StepFns{step_avx2<false>, step_avx2<true>};
    return StepFns{step_baseline<false>, step_baseline<true>};
  }();
  return fns;
}

}  // namespace

bool BitMatcher::is_match(std::string_view line) const {
  if (always_) return true;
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
  const StepFns& fns = step_fns();
  const PlainSteps plain{to_next_.data(), to_same_.data(), first_.data(), last_.data()};
  // Skipping characters while nothing is alive would skip the places where
  // an empty match's conditions may hold.
  const bool may_skip = empty_.empty();
  bool any = false;
  bool prev_word = false;
  const std::size_t n = line.size();
  std::size_t i = 0;
  for (;;) {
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
      const auto byte = static_cast<unsigned char>(line[i]);
      if (byte < 0x80) {
        cls = ascii_class_[byte];
      } else {
        char32_t c = 0;
        if (!utf8_decode(line, i, c, len)) c = 0xFFFD;
        cls = class_of(c);
      }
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
