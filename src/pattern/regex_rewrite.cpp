// The rewrites of a parsed pattern that keep what it matches and make it
// cheaper to match: simplify (neighbours that repeat one class become one
// count, counts of counts of one class become one count, needless loops
// at the pattern's ends are dropped, equal sets shared) and factor (the
// branches of large alternations grouped by their shared beginnings, so the
// engine's program for them is small).
//
// Runs once per compile, simplify before the route is chosen, factor where
// the route needs it (regex_strategy.cpp); linear in the tree but for the
// sorting of branches in factor.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pattern/regex_lower.h"

namespace qn::regex {

namespace {

using unicode::CodeSet;

bool one_character(const Node& n) { return n.kind == Node::Kind::Char || n.kind == Node::Kind::Set; }


// x{a,b} repeated c to d times allows the lengths k*a..k*b for each k from c
// to d. Consecutive ranges touch when (k+1)*a <= k*b + 1, easiest for the
// largest k, so checking the smallest k covers them all; k = 0 allows only
// the empty string.
void merge_counts(Node& n) {
  for (Node& k : n.kids) merge_counts(k);
  if (n.kind != Node::Kind::Repeat) return;
  Node& inner = n.kids[0];
  if (inner.kind != Node::Kind::Repeat || !one_character(inner.kids[0])) return;
  const std::uint64_t a = inner.min, c = n.min;
  const std::uint64_t b = inner.max, d = n.max;
  if (d != c) {
    const bool touching = c == 0 ? a <= 1 : b == NO_MAX || c * (b - a) + 1 >= a;
    if (!touching) return;
  }
  std::uint64_t max = NO_MAX;
  if (d == 0) {
    max = 0;
  } else if (b != NO_MAX && d != NO_MAX) {
    max = b * d;
    if (max >= NO_MAX) return;
  }
  const std::uint64_t min = a * c;
  if (min >= NO_MAX) return;
  Node merged = std::move(inner);
  merged.min = static_cast<std::uint32_t>(min);
  merged.max = static_cast<std::uint32_t>(max);
  merged.height = n.height;
  n = std::move(merged);
}

// The character a node repeats, and how often, when it is one character
// class or a count of one.
struct Run {
  const Node* atom = nullptr;
  std::uint64_t min = 0;
  std::uint64_t max = 0;  // NO_MAX: no maximum
};

Run run_of(const Node& n) {
  if (one_character(n)) return {&n, 1, 1};
  if (n.kind == Node::Kind::Repeat && one_character(n.kids[0])) return {&n.kids[0], n.min, n.max};
  return {};
}

bool same_character(const Regex& re, const Node& a, const Node& b) {
  if (a.kind != b.kind) return false;
  return a.kind == Node::Kind::Char ? a.cp == b.cp : a.set == b.set || re.sets[a.set] == re.sets[b.set];
}

// Neighbours in a sequence that repeat one class become one count
// (`[^A][^A][^A]` is `[^A]{3}`, `a{2}a+` is `a{3,}`): the same lines match,
// and the count is then seen for what it is when deciding how to search.
void merge_runs(const Regex& re, Node& n) {
  for (Node& k : n.kids) merge_runs(re, k);
  if (n.kind != Node::Kind::Concat || n.kids.size() < 2) return;
  std::vector<Node> kids;
  kids.reserve(n.kids.size());
  for (Node& k : n.kids) {
    if (!kids.empty()) {
      const Run prev = run_of(kids.back());
      const Run next = run_of(k);
      if (prev.atom != nullptr && next.atom != nullptr && same_character(re, *prev.atom, *next.atom)) {
        const std::uint64_t min = prev.min + next.min;
        const std::uint64_t max = prev.max == NO_MAX || next.max == NO_MAX ? NO_MAX : prev.max + next.max;
        if (min < NO_MAX && (max == NO_MAX || max < NO_MAX)) {
          Node merged;
          merged.kind = Node::Kind::Repeat;
          merged.min = static_cast<std::uint32_t>(min);
          merged.max = static_cast<std::uint32_t>(max);
          merged.height = std::max<std::uint16_t>(kids.back().height, std::max<std::uint16_t>(k.height, 1));
          merged.kids.push_back(*prev.atom);
          kids.back() = std::move(merged);
          continue;
        }
      }
    }
    kids.push_back(std::move(k));
  }
  n.kids = std::move(kids);
}

// Whether a line matches is all that is asked, never where: a repetition
// at the very start or end of the pattern can give up what it need not
// take. A match of x{n,m}R holds a match of x{n}R at its end, and one of
// x*R a match of R; the same at the end of the pattern. Assertions stop
// the trimming, since they look at the line around them.
void trim_repeat(Node& n) {
  if (n.kind != Node::Kind::Repeat) return;
  if (n.min == 0) {
    n = Node{};
  } else if (n.min == 1) {
    Node kid = std::move(n.kids[0]);
    n = std::move(kid);
  } else {
    n.max = n.min;
  }
}

void trim_ends(Node& n, bool front, bool back) {
  switch (n.kind) {
    case Node::Kind::Repeat: {
      // x* becomes nothing, x+ becomes x, x{n,m} keeps n; what x+ leaves
      // may have ends of its own to trim.
      trim_repeat(n);
      if (n.kind != Node::Kind::Repeat) trim_ends(n, front, back);
      return;
    }
    case Node::Kind::Alternate:
      for (Node& k : n.kids) trim_ends(k, front, back);
      return;
    case Node::Kind::Concat: {
      std::size_t lo = 0, hi = n.kids.size();
      while (front && lo < hi && n.kids[lo].kind == Node::Kind::Repeat && n.kids[lo].min == 0) ++lo;
      while (back && lo < hi && n.kids[hi - 1].kind == Node::Kind::Repeat && n.kids[hi - 1].min == 0) --hi;
      if (lo == hi) {
        n = Node{};
        return;
      }
      if (lo > 0 || hi < n.kids.size()) {
        std::vector<Node> kids(std::make_move_iterator(n.kids.begin() + static_cast<std::ptrdiff_t>(lo)),
                               std::make_move_iterator(n.kids.begin() + static_cast<std::ptrdiff_t>(hi)));
        n.kids = std::move(kids);
      }
      if (n.kids.size() == 1) {
        Node only = std::move(n.kids[0]);
        n = std::move(only);
        trim_ends(n, front, back);
        return;
      }
      if (front) trim_ends(n.kids.front(), true, false);
      if (back) trim_ends(n.kids.back(), false, true);
      return;
    }
    default: return;
  }
}

// A class's members as bytes, to find equal classes by.
std::string set_key(const CodeSet& set) {
  std::string key(set.size() * sizeof(unicode::Range), '\0');
  if (!set.empty()) std::memcpy(key.data(), set.data(), key.size());
  return key;
}

// Keeps only the classes the tree still uses, each once: the parser makes
// a class per occurrence (80,000 for 40,000 branches of two classes), and
// the exact matcher works out its character classes from every one.
void compact_sets(Regex& re) {
  std::vector<unicode::CodeSet> kept;
  std::unordered_map<std::string, std::uint32_t> index;  // members -> kept
  std::vector<std::uint32_t> renumber(re.sets.size(), std::numeric_limits<std::uint32_t>::max());
  std::vector<Node*> stack{&re.root};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (n->kind == Node::Kind::Set) {
      std::uint32_t& to = renumber[n->set];
      if (to == std::numeric_limits<std::uint32_t>::max()) {
        auto [it, fresh] = index.emplace(set_key(re.sets[n->set]), static_cast<std::uint32_t>(kept.size()));
        if (fresh) kept.push_back(std::move(re.sets[n->set]));
        to = it->second;
      }
      n->set = to;
    }
    for (Node& k : n->kids) stack.push_back(&k);
  }
  re.sets = std::move(kept);
}

// Alternations of many branches (tens of thousands of `[^a]*b{2,3}[^c]+d`)
// put a thread per branch into every engine state. Branches that begin
// alike are searched once up to where they part (`ab(?:c|d)` for
// `abc|abd`), equal branches once, and branches of one character become one
// class: the same lines match, since the order of branches never decides
// whether a line does. Classes are compared by number, so each must be
// kept once (compact_sets) before.
class Factorer {
 public:
  explicit Factorer(Regex& re) : re_(re) {
    for (std::uint32_t i = 0; i < re_.sets.size(); ++i) set_index_.emplace(set_key(re_.sets[i]), i);
  }

  void run(Node& n) {
    for (Node& k : n.kids) run(k);
    if (n.kind == Node::Kind::Alternate) factor(n, 0);
  }

 private:
  // Below this many branches the engine's own factoring of neighbours is
  // enough, and ordinary patterns keep their spelling.
  static constexpr std::size_t MIN_BRANCHES = 8;
  // Branch points nested deeper than this are left flat, so a chain of
  // prefixes (`a|ab|abc|...`) cannot nest groups past the engine's limit.
  static constexpr unsigned MAX_DEPTH = 24;

  // `depth`: the branch points this alternation lies below, 0 for one of
  // the pattern's own (which keeps its spelling when it is small).
  void factor(Node& n, unsigned depth) {
    std::vector<Node> branches;
    branches.reserve(n.kids.size());
    flatten(std::move(n), branches);
    if (depth == 0 && branches.size() < MIN_BRANCHES) {
      n.kind = Node::Kind::Alternate;
      n.kids = std::move(branches);
      return;
    }
    std::vector<Node> out = depth >= MAX_DEPTH ? std::move(branches) : group(std::move(branches), depth);
    merge_characters(out);
    if (out.size() == 1) {
      n = std::move(out[0]);
      return;
    }
    n = Node{};
    n.kind = Node::Kind::Alternate;
    n.kids = std::move(out);
    for (const Node& k : n.kids) n.height = std::max(n.height, k.height);
  }

  static void flatten(Node&& n, std::vector<Node>& out) {
    if (n.kind != Node::Kind::Alternate) {
      out.push_back(std::move(n));
      return;
    }
    for (Node& k : n.kids) flatten(std::move(k), out);
  }

  // The items of a branch as a sequence.
  static std::vector<Node> items(Node&& n) {
    std::vector<Node> out;
    if (n.kind == Node::Kind::Concat) {
      out = std::move(n.kids);
    } else if (n.kind != Node::Kind::Empty) {
      out.push_back(std::move(n));
    }
    return out;
  }

  static Node sequence(std::vector<Node>&& items) {
    if (items.empty()) return Node{};
    if (items.size() == 1) return std::move(items[0]);
    Node n;
    n.kind = Node::Kind::Concat;
    for (const Node& k : items) n.height = std::max(n.height, k.height);
    n.kids = std::move(items);
    return n;
  }

  std::vector<Node> group(std::vector<Node>&& branches, unsigned depth) {
    std::vector<std::vector<Node>> all;
    all.reserve(branches.size());
    for (Node& b : branches) all.push_back(items(std::move(b)));
    // Groups by first item, in order of first appearance; equal empty
    // branches are one.
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_hash;  // -> groups
    bool empty_seen = false;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].empty()) {
        if (!empty_seen) groups.push_back({i});
        empty_seen = true;
        continue;
      }
      std::vector<std::size_t>& candidates = by_hash[hash(all[i][0])];
      bool placed = false;
      for (std::size_t g : candidates) {
        if (same(all[groups[g][0]][0], all[i][0])) {
          groups[g].push_back(i);
          placed = true;
          break;
        }
      }
      if (!placed) {
        candidates.push_back(groups.size());
        groups.push_back({i});
      }
    }
    std::vector<Node> out;
    out.reserve(groups.size());
    for (const std::vector<std::size_t>& g : groups) {
      std::vector<Node>& head = all[g[0]];
      if (g.size() == 1) {
        out.push_back(sequence(std::move(head)));
        continue;
      }
      // The longest prefix every branch of the group shares.
      std::size_t common = 1;
      for (;; ++common) {
        bool shared = common < head.size();
        for (std::size_t k = 1; shared && k < g.size(); ++k) {
          const std::vector<Node>& b = all[g[k]];
          shared = common < b.size() && same(b[common], head[common]);
        }
        if (!shared) break;
      }
      Node rest;
      rest.kind = Node::Kind::Alternate;
      rest.kids.reserve(g.size());
      std::vector<Node> prefix(std::make_move_iterator(head.begin()),
                               std::make_move_iterator(head.begin() + static_cast<std::ptrdiff_t>(common)));
      for (std::size_t i : g) {
        std::vector<Node>& b = all[i];
        b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(common));
        rest.kids.push_back(sequence(std::move(b)));
      }
      factor(rest, depth + 1);
      if (rest.kind != Node::Kind::Empty) {  // equal branches leave nothing after the prefix
        rest.height = static_cast<std::uint16_t>(rest.height + 1);
        prefix.push_back(std::move(rest));
      }
      out.push_back(sequence(std::move(prefix)));
    }
    return out;
  }

  // Branches of one character each become one class.
  void merge_characters(std::vector<Node>& branches) {
    std::size_t singles = 0;
    for (const Node& b : branches) singles += one_character(b) ? 1 : 0;
    if (singles < 2) return;
    CodeSet merged;
    std::vector<Node> out;
    for (Node& b : branches) {
      if (!one_character(b)) {
        out.push_back(std::move(b));
      } else if (b.kind == Node::Kind::Char) {
        merged.push_back({b.cp, b.cp});
      } else {
        merged.insert(merged.end(), re_.sets[b.set].begin(), re_.sets[b.set].end());
      }
    }
    unicode::normalize(merged);
    Node n;
    if (merged.size() == 1 && merged[0].lo == merged[0].hi) {
      n.kind = Node::Kind::Char;
      n.cp = merged[0].lo;
    } else {
      n.kind = Node::Kind::Set;
      auto [it, fresh] = set_index_.emplace(set_key(merged), static_cast<std::uint32_t>(re_.sets.size()));
      if (fresh) re_.sets.push_back(std::move(merged));
      n.set = it->second;
    }
    out.push_back(std::move(n));
    branches = std::move(out);
  }

  // Equal when they match alike by their structure (laziness left out, as
  // it never decides whether a line matches).
  static bool same(const Node& a, const Node& b) {
    if (a.kind != b.kind || a.kids.size() != b.kids.size()) return false;
    switch (a.kind) {
      case Node::Kind::Char:
        if (a.cp != b.cp) return false;
        break;
      case Node::Kind::Set:
        if (a.set != b.set) return false;
        break;
      case Node::Kind::Repeat:
        if (a.min != b.min || a.max != b.max) return false;
        break;
      default: break;
    }
    for (std::size_t i = 0; i < a.kids.size(); ++i) {
      if (!same(a.kids[i], b.kids[i])) return false;
    }
    return true;
  }

  static std::uint64_t hash(const Node& n) {
    std::uint64_t h = static_cast<std::uint64_t>(n.kind) + 1;
    switch (n.kind) {
      case Node::Kind::Char: h = h * 0x100000001B3ULL ^ n.cp; break;
      case Node::Kind::Set: h = h * 0x100000001B3ULL ^ (std::uint64_t{n.set} << 8); break;
      case Node::Kind::Repeat: h = (h * 0x100000001B3ULL ^ n.min) * 0x100000001B3ULL ^ n.max; break;
      default: break;
    }
    for (const Node& k : n.kids) h = (h ^ hash(k)) * 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 29);
  }

  Regex& re_;
  std::unordered_map<std::string, std::uint32_t> set_index_;  // members -> set
};

}  // namespace

void simplify(Regex& re) {
  merge_runs(re, re.root);
  merge_counts(re.root);
  trim_ends(re.root, true, true);
  compact_sets(re);
}

void factor(Regex& re) {
  // A list of plain words keeps its shape: one automaton searches it.
  if (!is_plain_literal(re)) {
    Factorer(re).run(re.root);
    compact_sets(re);
  }
}

}  // namespace qn::regex
