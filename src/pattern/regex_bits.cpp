// Positions are numbered in the order the pattern spells them, so that a
// sequence's steps lead to the next position and a loop of one class to
// itself: most patterns need one or two kinds of step, each a shift of the
// live positions over a few words.
#include "pattern/regex_bits.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "support/utf8.h"

namespace qn::regex {

namespace {

constexpr std::uint64_t MAX_STEPS = std::uint64_t{1} << 22;        // pairs of positions
constexpr std::uint64_t MAX_EVENTS = std::uint64_t{1} << 21;       // class boundaries of all positions
constexpr std::uint64_t MAX_CLASS_WORDS = std::uint64_t{1} << 20;  // words of all class masks
constexpr std::uint32_t MAX_WORDS = BitMatcher::MAX_POSITIONS / 64;

// What can begin and end a match of a piece, and whether it can be empty.
struct Piece {
  bool nullable = true;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> last;
};

class Builder {
 public:
  explicit Builder(const Regex& re) : re_(re) {}

  bool ok = true;
  // Per position: a set index, or a code point when `is_char`.
  struct Position {
    bool is_char;
    std::uint32_t what;
  };
  std::vector<Position> positions;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> steps;

  Piece build(const Node& n) {
    if (!ok) return {};
    switch (n.kind) {
      case Node::Kind::Empty: return {};
      case Node::Kind::Char:
      case Node::Kind::Set: {
        if (positions.size() >= BitMatcher::MAX_POSITIONS) {
          ok = false;
          return {};
        }
        const auto p = static_cast<std::uint32_t>(positions.size());
        positions.push_back({n.kind == Node::Kind::Char, n.kind == Node::Kind::Char ? static_cast<std::uint32_t>(n.cp) : n.set});
        return {false, {p}, {p}};
      }
      case Node::Kind::Concat: {
        Piece out;
        for (const Node& k : n.kids) out = concat(std::move(out), build(k));
        return out;
      }
      case Node::Kind::Alternate: {
        Piece out{false, {}, {}};
        for (const Node& k : n.kids) {
          Piece p = build(k);
          out.nullable = out.nullable || p.nullable;
          out.first.insert(out.first.end(), p.first.begin(), p.first.end());
          out.last.insert(out.last.end(), p.last.begin(), p.last.end());
        }
        return out;
      }
      case Node::Kind::Repeat: return repeat(n);
      default:
        // An assertion inside a branch: not taken.
        ok = false;
        return {};
    }
  }

  Piece concat(Piece a, Piece b) {
    link(a.last, b.first);
    Piece out;
    out.nullable = a.nullable && b.nullable;
    out.first = std::move(a.first);
    if (a.nullable) out.first.insert(out.first.end(), b.first.begin(), b.first.end());
    out.last = std::move(b.last);
    if (b.nullable) out.last.insert(out.last.end(), a.last.begin(), a.last.end());
    return out;
  }

 private:
  void link(const std::vector<std::uint32_t>& from, const std::vector<std::uint32_t>& to) {
    if (static_cast<std::uint64_t>(from.size()) * to.size() + steps.size() > MAX_STEPS) {
      ok = false;
      return;
    }
    for (std::uint32_t f : from) {
      for (std::uint32_t t : to) steps.emplace_back(f, t);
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
      if (n.min == 0) loop.nullable = true;
      return concat(std::move(out), std::move(loop));
    }
    std::vector<Piece> optional;
    for (std::uint32_t i = n.min; i < n.max && ok; ++i) optional.push_back(build(kid));
    if (!ok) return {};
    Piece tail;
    for (auto it = optional.rbegin(); it != optional.rend(); ++it) {
      tail = concat(std::move(*it), std::move(tail));
      tail.nullable = true;
    }
    return concat(std::move(out), std::move(tail));
  }

  const Regex& re_;
};

bool is_assertion(Node::Kind k) {
  return k == Node::Kind::LineStart || k == Node::Kind::LineEnd || k == Node::Kind::WordBoundary ||
         k == Node::Kind::NotWordBoundary;
}

void set_bit(std::vector<std::uint64_t>& bits, std::uint32_t p) { bits[p / 64] |= std::uint64_t{1} << (p % 64); }

bool any_common(const std::uint64_t* a, const std::uint64_t* b, std::uint32_t words) {
  std::uint64_t any = 0;
  for (std::uint32_t w = 0; w < words; ++w) any |= a[w] & b[w];
  return any != 0;
}

}  // namespace

std::unique_ptr<BitMatcher> BitMatcher::build(const Regex& re) {
  std::unique_ptr<BitMatcher> m(new BitMatcher());
  Builder b(re);
  std::vector<const Node*> branches;
  if (re.root.kind == Node::Kind::Alternate) {
    for (const Node& k : re.root.kids) branches.push_back(&k);
  } else {
    branches.push_back(&re.root);
  }
  // Each branch with its anchors taken off: ^ first and $ last are kept as
  // where its positions may begin and end; any other assertion is refused.
  struct Ends {
    Piece piece;
    bool at_start;
    bool at_end;
  };
  std::vector<Ends> ends;
  for (const Node* branch : branches) {
    std::vector<const Node*> kids;
    if (branch->kind == Node::Kind::Concat) {
      for (const Node& k : branch->kids) kids.push_back(&k);
    } else {
      kids.push_back(branch);
    }
    Ends e{{}, false, false};
    if (!kids.empty() && kids.front()->kind == Node::Kind::LineStart) {
      e.at_start = true;
      kids.erase(kids.begin());
    }
    if (!kids.empty() && kids.back()->kind == Node::Kind::LineEnd) {
      e.at_end = true;
      kids.pop_back();
    }
    for (const Node* k : kids) {
      if (is_assertion(k->kind)) return nullptr;
      e.piece = b.concat(std::move(e.piece), b.build(*k));
      if (!b.ok) return nullptr;
    }
    ends.push_back(std::move(e));
  }

  const auto count = static_cast<std::uint32_t>(b.positions.size());
  m->positions_ = count;
  m->words_ = std::max<std::uint32_t>(1, (count + 63) / 64);
  const std::uint32_t words = m->words_;
  std::vector<std::uint64_t> first(words, 0), last(words, 0);
  m->first_at_start_.assign(words, 0);
  m->last_at_end_.assign(words, 0);
  for (const Ends& e : ends) {
    if (e.piece.nullable) {
      if (e.at_start && e.at_end) {
        m->empty_line_ = true;
      } else {
        m->always_ = true;
      }
    }
    for (std::uint32_t p : e.piece.first) set_bit(e.at_start ? m->first_at_start_ : first, p);
    for (std::uint32_t p : e.piece.last) set_bit(e.at_end ? m->last_at_end_ : last, p);
  }

  // Steps by distance.
  std::map<std::int64_t, std::vector<std::uint64_t>> by_distance;
  for (const auto& [from, to] : b.steps) {
    auto& bits = by_distance[static_cast<std::int64_t>(to) - static_cast<std::int64_t>(from)];
    if (bits.empty()) bits.assign(words, 0);
    set_bit(bits, from);
  }
  auto span = [&](const std::vector<std::uint64_t>& bits, std::uint32_t& lo, std::uint32_t& hi) {
    lo = words;
    hi = 0;
    for (std::uint32_t w = 0; w < words; ++w) {
      if (bits[w] != 0) {
        lo = std::min(lo, w);
        hi = w;
      }
    }
    return lo <= hi ? hi - lo + 1 : 0;
  };
  m->rows_.resize(words);
  for (std::uint32_t w = 0; w < words; ++w) {
    m->rows_[w].first = first[w];
    m->rows_[w].last = last[w];
  }
  // Each word costs a few operations for the next position, the same one,
  // the first and last positions and the class; other distances one per
  // word they span, plus clearing.
  std::uint64_t cost = 4 * std::uint64_t{words};
  for (auto& [distance, from] : by_distance) {
    if (distance == 0 || distance == 1) {
      for (std::uint32_t w = 0; w < words; ++w) (distance == 1 ? m->rows_[w].to_next : m->rows_[w].to_same) = from[w];
      continue;
    }
    Jump j{distance, 0, 0, std::move(from)};
    cost += span(j.from, j.lo, j.hi);
    m->jumps_.push_back(std::move(j));
  }
  if (!m->jumps_.empty()) cost += words;
  if (cost > MAX_WORD_STEPS) return nullptr;
  m->word_steps_ = static_cast<std::uint32_t>(cost);

  // Classes: sweep the boundaries of every position's set, keeping which
  // positions hold the current interval; intervals held by the same
  // positions share a class.
  std::vector<std::pair<char32_t, std::int64_t>> events;  // (value, position + 1 starting, -(position + 1) ending)
  for (std::uint32_t p = 0; p < count; ++p) {
    const Builder::Position& pos = b.positions[p];
    auto add = [&](char32_t lo, char32_t hi) {
      events.emplace_back(lo, static_cast<std::int64_t>(p) + 1);
      if (hi < unicode::MAX_SCALAR) events.emplace_back(hi + 1, -(static_cast<std::int64_t>(p) + 1));
    };
    if (pos.is_char) {
      add(pos.what, pos.what);
    } else {
      if (events.size() + 2 * re.sets[pos.what].size() > MAX_EVENTS) return nullptr;
      for (const unicode::Range& r : re.sets[pos.what]) add(r.lo, r.hi);
    }
  }
  std::sort(events.begin(), events.end());
  std::vector<std::uint64_t> current(words, 0);
  std::unordered_map<std::string, std::uint32_t> class_ids;
  auto close_interval = [&]() {
    std::string key(reinterpret_cast<const char*>(current.data()), words * sizeof(std::uint64_t));
    auto [it, added] = class_ids.emplace(std::move(key), static_cast<std::uint32_t>(class_ids.size()));
    if (added) {
      if (m->accepts_.size() + words > MAX_CLASS_WORDS) return false;
      m->accepts_.insert(m->accepts_.end(), current.begin(), current.end());
    }
    m->interval_class_.push_back(it->second);
    return true;
  };
  std::size_t e = 0;
  while (e < events.size() && events[e].first == 0) {
    const std::int64_t v = events[e++].second;
    current[(v - 1) / 64] |= std::uint64_t{1} << ((v - 1) % 64);
  }
  while (e < events.size()) {
    if (!close_interval()) return nullptr;
    const char32_t at = events[e].first;
    m->bounds_.push_back(at);
    for (; e < events.size() && events[e].first == at; ++e) {
      const std::int64_t v = events[e].second;
      const std::uint64_t p = static_cast<std::uint64_t>(v > 0 ? v : -v) - 1;
      const std::uint64_t bit = std::uint64_t{1} << (p % 64);
      if (v > 0) {
        current[p / 64] |= bit;
      } else {
        current[p / 64] &= ~bit;
      }
    }
  }
  if (!close_interval()) return nullptr;
  for (char32_t c = 0; c < 128; ++c) {
    m->ascii_class_[c] = m->class_of(c);
    m->ascii_starts_[c] = any_common(&m->accepts_[std::size_t{m->ascii_class_[c]} * words], first.data(), words);
  }
  return m;
}

std::uint32_t BitMatcher::class_of(char32_t c) const {
  const auto k = static_cast<std::size_t>(std::upper_bound(bounds_.begin(), bounds_.end(), c) - bounds_.begin());
  return interval_class_[k];
}

std::size_t BitMatcher::footprint() const {
  std::size_t bytes = sizeof(*this) + rows_.size() * sizeof(Row) +
                      (accepts_.size() + 2 * std::size_t{words_}) * sizeof(std::uint64_t) +
                      bounds_.size() * sizeof(char32_t) + interval_class_.size() * sizeof(std::uint32_t);
  for (const Jump& j : jumps_) bytes += sizeof(Jump) + j.from.size() * sizeof(std::uint64_t);
  return bytes;
}

bool BitMatcher::is_match(std::string_view line) const {
  if (always_) return true;
  if (line.empty()) return empty_line_;
  const std::uint32_t words = words_;
  const Row* rows = rows_.data();
  std::uint64_t live[MAX_WORDS] = {};
  std::uint64_t other[MAX_WORDS];  // reached by steps of other distances
  bool any = false;
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    if (!any && i > 0) {
      // Nothing alive: skip to a character a match may begin at.
      while (i < n && static_cast<unsigned char>(line[i]) < 0x80 && !ascii_starts_[static_cast<unsigned char>(line[i])]) ++i;
      if (i == n) break;
    }
    const auto byte = static_cast<unsigned char>(line[i]);
    std::uint32_t cls;
    std::size_t len = 1;
    if (byte < 0x80) {
      cls = ascii_class_[byte];
    } else {
      char32_t c = 0;
      if (!utf8_decode(line, i, c, len)) c = 0xFFFD;
      cls = class_of(c);
    }
    const bool far = any && !jumps_.empty();
    if (far) {
      std::fill(other, other + words, 0);
      for (const Jump& j : jumps_) {
        const std::uint64_t* from = j.from.data();
        if (j.distance > 0) {
          const auto q = static_cast<std::uint32_t>(j.distance / 64);
          const auto r = static_cast<unsigned>(j.distance % 64);
          for (std::uint32_t w = j.lo; w <= j.hi; ++w) {
            const std::uint64_t t = live[w] & from[w];
            if (t == 0) continue;
            if (w + q < words) other[w + q] |= t << r;
            if (r != 0 && w + q + 1 < words) other[w + q + 1] |= t >> (64 - r);
          }
        } else {
          const auto q = static_cast<std::uint32_t>(-j.distance / 64);
          const auto r = static_cast<unsigned>(-j.distance % 64);
          for (std::uint32_t w = j.lo; w <= j.hi; ++w) {
            const std::uint64_t t = live[w] & from[w];
            if (t == 0) continue;
            if (w >= q) other[w - q] |= t >> r;
            if (r != 0 && w >= q + 1) other[w - q - 1] |= t << (64 - r);
          }
        }
      }
    }
    const std::uint64_t* accepts = &accepts_[std::size_t{cls} * words];
    const std::uint64_t* at_start = i == 0 ? first_at_start_.data() : nullptr;
    std::uint64_t carry = 0;
    std::uint64_t alive = 0;
    std::uint64_t ended = 0;
    for (std::uint32_t w = 0; w < words; ++w) {
      const Row& row = rows[w];
      const std::uint64_t l = live[w];
      const std::uint64_t t = l & row.to_next;
      std::uint64_t v = row.first | (t << 1) | carry | (l & row.to_same);
      carry = t >> 63;
      if (far) v |= other[w];
      if (at_start != nullptr) v |= at_start[w];
      v &= accepts[w];
      live[w] = v;
      alive |= v;
      ended |= v & row.last;
    }
    if (ended != 0) return true;
    any = alive != 0;
    i += len;
  }
  return any && any_common(live, last_at_end_.data(), words);
}

}  // namespace qn::regex
