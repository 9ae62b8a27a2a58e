#include "workspace/ignore.h"

#include <algorithm>
#include <functional>

#include "support/stop.h"

namespace qn {

namespace {

// One rule as the line gives it, before anything is compiled: its pattern
// (a slice of the file's text) and its markers.
struct Line {
  std::uint32_t off;
  std::uint32_t len;
  std::uint8_t flags;
  bool literal;  // no wildcard and no escape: matched by comparison
  bool star;     // one "*" and no other wildcard or escape
  bool glob() const { return !literal && !star; }
};

constexpr std::uint8_t L_NEGATED = 1, L_DIR_ONLY = 2, L_ANCHORED = 4;

// Reads the markers of one line; false for blank lines and comments.
bool parse_line(std::string_view text, std::size_t at, std::size_t end, Line& out) {
  std::string_view line = text.substr(at, end - at);
  // Files written on other systems end their lines with CR LF.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return false;
  std::uint8_t flags = 0;
  if (line.front() == '!') {
    flags |= L_NEGATED;
    line.remove_prefix(1);
  }
  // Trailing spaces go unless the last one is escaped by a backslash.
  std::size_t n = line.size();
  while (n > 0 && line[n - 1] == ' ') {
    std::size_t slashes = 0;
    for (std::size_t k = n - 1; k > 0 && line[k - 1] == '\\'; --k) ++slashes;
    if (slashes % 2 == 1) break;
    --n;
  }
  line = line.substr(0, n);
  if (!line.empty() && line.back() == '/') {
    flags |= L_DIR_ONLY;
    line.remove_suffix(1);
  }
  if (line.empty()) return false;
  if (line.find('/') != std::string_view::npos) {
    flags |= L_ANCHORED;
    if (line.front() == '/') line.remove_prefix(1);
  }
  out.off = static_cast<std::uint32_t>(line.data() - text.data());
  out.len = static_cast<std::uint32_t>(line.size());
  out.flags = flags;
  const std::size_t wild = line.find_first_of("*?[\\");
  out.literal = wild == std::string_view::npos;
  out.star = !out.literal && line[wild] == '*' && line.find_first_of("*?[\\", wild + 1) == std::string_view::npos;
  return true;
}

// Longest key kept for the index: longer literal text adds no selectivity
// worth the hashing.
constexpr std::size_t MAX_KEY = 32;
// Files with at most this many rules are read rule by rule: for them the
// indexes cost more than they save.
constexpr std::size_t INDEX_MIN_RULES = 64;
// Lines between two looks at the stop flag while a file is parsed; a look
// costs one load, a line well under a microsecond.
constexpr std::size_t STOP_LOOK_LINES = 4096;
// Memory of one compiled glob beyond its pattern, as estimated for the
// budget (measured: about 2 KiB for the short patterns of real files); an
// estimate, so that the same files always give the same answer.
constexpr std::size_t GLOB_COST = 2048;

std::uint64_t line_hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
// The index keeps 32 bits of a key's hash; the budget groups rules by the
// same 32 bits, so a collision, however made, is counted where it costs.
std::uint32_t key_hash(std::string_view s) {
  const std::uint64_t h = line_hash(s);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// The literal text every match starts with (`head`) and ends with (`tail`),
// read from the pattern: up to the first wildcard or escape, and back to the
// last one or the last "/" (a `**/` before the tail may match nothing, and
// then its "/" is not there).
void literal_ends(std::string_view pattern, std::string_view& head, std::string_view& tail) {
  const std::size_t h = pattern.find_first_of("*?[\\");
  if (h == std::string_view::npos) {
    head = pattern;
    tail = {};
    return;
  }
  head = pattern.substr(0, h);
  const std::size_t t = pattern.find_last_of("*?[]\\/");
  tail = pattern.substr(t + 1);
}

// The key a glob rule is indexed by: side 0 its head, 1 its tail; empty
// when it has neither.
std::string_view rule_key(std::string_view pattern, int& side) {
  std::string_view head, tail;
  literal_ends(pattern, head, tail);
  side = tail.size() > head.size() ? 1 : 0;
  std::string_view key = side ? tail : head;
  if (key.size() > MAX_KEY) key = side ? key.substr(key.size() - MAX_KEY) : key.substr(0, MAX_KEY);
  return key;
}

}  // namespace

IgnoreFile::IgnoreFile(std::string dir, std::string_view text, IgnoreBudget& budget) : dir_(std::move(dir)) {
  parse(text, &budget);
}

IgnoreFile::IgnoreFile(std::string dir, std::string_view text) : dir_(std::move(dir)) { parse(text, nullptr); }

void IgnoreFile::release(IgnoreBudget& budget) const {
  if (load_ != Load::Ok) return;
  budget.live_bytes -= footprint_;
  budget.live_tests -= tests_;
}

void IgnoreFile::parse(std::string_view text, IgnoreBudget* budget) {
  auto refuse = [&](Load why) {
    load_ = why;
    text_.clear();
    rules_.clear();
    globs_.clear();
    for (auto& lits : literals_) lits.clear();
    for (auto& by_anchor : index_) {
      for (KeyIndex& ix : by_anchor) ix = KeyIndex();
    }
    unkeyed_.clear();
    bad_lines_ = 0;
    footprint_ = tests_ = 0;
  };
  if (budget) {
    budget->read_bytes += text.size();
    if (budget->read_bytes > MAX_IGNORE_READ_BYTES) return refuse(Load::OverBudget);
  }
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  std::vector<Line> lines;
  for (std::size_t i = 0, count = 0; i < text.size(); ++count) {
    if (count % STOP_LOOK_LINES == 0 && stop_requested()) return refuse(Load::Stopped);
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    Line line;
    if (parse_line(text, i, j, line)) lines.push_back(line);
    i = j + 1;
  }

  // A rule repeated later in the file is decided by the later copy wherever
  // it matches, so only the last copy of each is kept. Sorting by a hash of
  // the pattern and its markers brings copies together; patterns are
  // compared only within a run of one hash, and a run that holds different
  // patterns (a collision, however made) is sorted by pattern, so the cost
  // stays n log n whatever the file holds.
  {
    struct Seen {
      std::uint64_t hash;
      std::uint32_t line;
    };
    std::vector<Seen> seen(lines.size());
    for (std::uint32_t k = 0; k < lines.size(); ++k) {
      const Line& l = lines[k];
      seen[k] = Seen{line_hash(text.substr(l.off, l.len)) * 8 + l.flags, k};
    }
    std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) {
      return a.hash != b.hash ? a.hash < b.hash : a.line > b.line;  // the last copy first
    });
    if (stop_requested()) return refuse(Load::Stopped);
    auto rule_text = [&](std::uint32_t k) { return text.substr(lines[k].off, lines[k].len); };
    auto same_rule = [&](std::uint32_t a, std::uint32_t b) {
      return lines[a].flags == lines[b].flags && rule_text(a) == rule_text(b);
    };
    std::vector<bool> keep(lines.size(), false);
    for (std::size_t k = 0; k < seen.size();) {
      std::size_t end = k + 1;
      bool one_rule = true;
      for (; end < seen.size() && seen[end].hash == seen[k].hash; ++end) {
        one_rule = one_rule && same_rule(seen[end].line, seen[k].line);
      }
      if (!one_rule) {
        std::sort(seen.begin() + static_cast<long>(k), seen.begin() + static_cast<long>(end),
                  [&](const Seen& a, const Seen& b) {
                    if (lines[a.line].flags != lines[b.line].flags) return lines[a.line].flags < lines[b.line].flags;
                    const int c = rule_text(a.line).compare(rule_text(b.line));
                    return c != 0 ? c < 0 : a.line > b.line;
                  });
      }
      for (std::size_t m = k; m < end; ++m) {
        if (m == k || (!one_rule && !same_rule(seen[m].line, seen[m - 1].line))) keep[seen[m].line] = true;
      }
      k = end;
    }
    std::vector<Seen>().swap(seen);
    if (stop_requested()) return refuse(Load::Stopped);
    std::size_t w = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (keep[k]) lines[w++] = lines[k];
    }
    lines.resize(w);
  }

  // What the file will cost, known before anything is compiled: a file
  // beyond the budget is refused at this point.
  std::size_t n_globs = 0, n_literals = 0, text_bytes = 0;
  for (const Line& l : lines) {
    n_globs += l.glob();
    n_literals += l.literal;
    text_bytes += l.len;
  }
  indexed_ = lines.size() > INDEX_MIN_RULES;
  // A test is weighed by its pattern's length: a long pattern keeps more
  // steps of the matcher alive along a path.
  auto weight = [](const Line& l) { return std::size_t{1} + l.len / 32; };
  std::size_t tests = 0;
  for (const Line& l : lines) tests += l.literal ? 0 : weight(l);
  // Reads of the index itself: a few hash lookups per key length.
  if (indexed_) {
    // The worst entry tests every glob rule without a key, and for each key
    // length the largest group of rules that share one key.
    struct KeyedLine {
      std::uint32_t hash;
      std::uint32_t group;  // anchored, side and length
      std::uint32_t weight;
    };
    std::vector<KeyedLine> keyed;
    std::size_t unkeyed = 0;
    for (const Line& l : lines) {
      if (l.literal) continue;
      int side;
      const std::string_view key = rule_key(text.substr(l.off, l.len), side);
      if (key.empty()) {
        unkeyed += weight(l);
        continue;
      }
      const std::uint32_t group =
          static_cast<std::uint32_t>(((l.flags & L_ANCHORED) ? 2 : 0) + side) * 64 + static_cast<std::uint32_t>(key.size());
      keyed.push_back(KeyedLine{key_hash(key), group, static_cast<std::uint32_t>(weight(l))});
    }
    std::sort(keyed.begin(), keyed.end(), [](const KeyedLine& a, const KeyedLine& b) {
      return a.group != b.group ? a.group < b.group : a.hash < b.hash;
    });
    std::vector<std::size_t> largest(4 * 64, 0);
    for (std::size_t k = 0, run = 0; k < keyed.size(); ++k) {
      const bool same = k > 0 && keyed[k].group == keyed[k - 1].group && keyed[k].hash == keyed[k - 1].hash;
      run = (same ? run : 0) + keyed[k].weight;
      largest[keyed[k].group] = std::max(largest[keyed[k].group], run);
    }
    tests = unkeyed;
    for (const std::size_t g : largest) tests += g;
    if (stop_requested()) return refuse(Load::Stopped);
  }
  const std::size_t footprint = sizeof(IgnoreFile) + lines.size() * sizeof(Rule) + text_bytes +
                                n_literals * sizeof(std::uint32_t) +
                                (lines.size() - n_literals) * sizeof(Keyed) + n_globs * (sizeof(Glob) + GLOB_COST);
  if (footprint > MAX_IGNORE_BYTES_PER_BYTE * text.size() + MAX_IGNORE_FILE_ALLOWANCE) return refuse(Load::OverBudget);
  if (budget) {
    if (budget->live_bytes + footprint > MAX_IGNORE_LIVE_BYTES || budget->live_tests + tests > MAX_IGNORE_LIVE_TESTS) {
      return refuse(Load::OverBudget);
    }
  }

  text_.reserve(text_bytes);
  rules_.reserve(lines.size());
  globs_.reserve(n_globs);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k % STOP_LOOK_LINES == 0 && stop_requested()) return refuse(Load::Stopped);
    const Line& l = lines[k];
    const std::string_view pat = text.substr(l.off, l.len);
    std::uint32_t aux = 0;
    std::uint8_t kind = 0;
    if (l.literal) {
      kind = LITERAL;
    } else if (l.star) {
      kind = STAR;
      aux = static_cast<std::uint32_t>(pat.find('*'));
    } else {
      auto compiled = Glob::compile_ignore(pat, (l.flags & L_ANCHORED) != 0);
      if (!compiled) {
        ++bad_lines_;
        continue;
      }
      aux = static_cast<std::uint32_t>(globs_.size());
      globs_.push_back(std::move(*compiled));
    }
    const std::uint8_t flags = static_cast<std::uint8_t>(
        kind | (l.flags & L_NEGATED ? NEGATED : 0) | (l.flags & L_DIR_ONLY ? DIR_ONLY : 0) |
        (l.flags & L_ANCHORED ? ANCHORED : 0));
    rules_.push_back(Rule{static_cast<std::uint32_t>(text_.size()), l.len << 8 | flags, aux});
    text_.append(pat);
  }
  std::vector<Line>().swap(lines);

  if (indexed_) {
    for (std::uint32_t r = 0; r < rules_.size(); ++r) {
      const Rule& rule = rules_[r];
      const bool anchored = (rule.flags() & ANCHORED) != 0;
      if (rule.flags() & LITERAL) {
        literals_[anchored].push_back(r);
        continue;
      }
      int side;
      const std::string_view key = rule_key(pattern(rule), side);
      if (key.empty()) {
        unkeyed_.push_back(r);
        continue;
      }
      KeyIndex& ix = index_[anchored][side];
      ix.entries.push_back(Keyed{key_hash(key), r});
      ix.lengths |= std::uint64_t{1} << (key.size() - 1);
    }
    if (stop_requested()) return refuse(Load::Stopped);
    for (auto& lits : literals_) {
      // In byte order of the patterns: first by their first eight bytes as
      // one number (which orders them alike), whole texts only on a tie.
      std::vector<std::pair<std::uint64_t, std::uint32_t>> keys(lits.size());
      for (std::size_t k = 0; k < lits.size(); ++k) {
        const std::string_view p = pattern(rules_[lits[k]]);
        std::uint64_t prefix = 0;
        for (std::size_t b = 0; b < 8; ++b) {
          prefix = prefix << 8 | (b < p.size() ? static_cast<unsigned char>(p[b]) : 0u);
        }
        keys[k] = {prefix, lits[k]};
      }
      std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        const int c = pattern(rules_[a.second]).compare(pattern(rules_[b.second]));
        return c != 0 ? c < 0 : a.second < b.second;
      });
      for (std::size_t k = 0; k < lits.size(); ++k) lits[k] = keys[k].second;
    }
    for (auto& by_anchor : index_) {
      for (KeyIndex& ix : by_anchor) std::sort(ix.entries.begin(), ix.entries.end());
    }
  }
  footprint_ = footprint;
  tests_ = tests;
  if (budget) {
    budget->live_bytes += footprint_;
    budget->live_tests += tests_;
  }
}

bool IgnoreFile::rule_matches(std::uint32_t r, std::string_view rel, std::string_view base, bool is_dir) const {
  const Rule& rule = rules_[r];
  const std::uint8_t flags = rule.flags();
  if ((flags & DIR_ONLY) && !is_dir) return false;
  const std::string_view subject = (flags & ANCHORED) ? rel : base;
  if (flags & LITERAL) return subject == pattern(rule);
  if (flags & STAR) {
    // head, then any run of bytes but "/", then tail (a base name holds no
    // "/" at all).
    const std::string_view pat = pattern(rule);
    const std::string_view head = pat.substr(0, rule.aux), tail = pat.substr(rule.aux + 1);
    if (subject.size() < head.size() + tail.size()) return false;
    if (subject.compare(0, head.size(), head) != 0) return false;
    if (subject.compare(subject.size() - tail.size(), tail.size(), tail) != 0) return false;
    return (flags & ANCHORED) == 0 ||
           subject.substr(head.size(), subject.size() - head.size() - tail.size()).find('/') == std::string_view::npos;
  }
  return globs_[rule.aux].matches(subject);
}

void IgnoreFile::candidates(std::string_view subject, bool anchored, std::vector<std::uint32_t>& out) const {
  for (int side = 0; side < 2; ++side) {
    const KeyIndex& ix = index_[anchored][side];
    if (ix.entries.empty()) continue;
    for (std::uint64_t ls = ix.lengths; ls; ls &= ls - 1) {
      const std::size_t len = static_cast<std::size_t>(__builtin_ctzll(ls)) + 1;
      if (len > subject.size()) break;
      const std::uint32_t h = key_hash(side ? subject.substr(subject.size() - len) : subject.substr(0, len));
      auto it = std::lower_bound(ix.entries.begin(), ix.entries.end(), Keyed{h, 0});
      for (; it != ix.entries.end() && it->hash == h; ++it) out.push_back(it->rule);
    }
  }
}

long IgnoreFile::last_literal(std::string_view subject, bool anchored, bool is_dir) const {
  const std::vector<std::uint32_t>& lits = literals_[anchored];
  auto lo = std::lower_bound(lits.begin(), lits.end(), subject,
                             [&](std::uint32_t r, std::string_view s) { return pattern(rules_[r]) < s; });
  auto hi = lo;
  while (hi != lits.end() && pattern(rules_[*hi]) == subject) ++hi;
  // At most one rule per set of markers is left after repeats were dropped.
  for (auto it = hi; it != lo;) {
    --it;
    if (!(rules_[*it].flags() & DIR_ONLY) || is_dir) return static_cast<long>(*it);
  }
  return -1;
}

IgnoreVerdict IgnoreFile::decide(std::string_view path, bool is_dir) const {
  if (rules_.empty()) return IgnoreVerdict::None;
  const std::size_t skip = dir_.size() == 1 ? 1 : dir_.size() + 1;
  if (path.size() <= skip) return IgnoreVerdict::None;
  const std::string_view rel = path.substr(skip);
  std::string_view base = rel;
  if (const std::size_t slash = rel.rfind('/'); slash != std::string_view::npos) {
    base = rel.substr(slash + 1);
  }
  auto verdict = [&](std::uint32_t r) {
    return (rules_[r].flags() & NEGATED) ? IgnoreVerdict::Include : IgnoreVerdict::Ignore;
  };
  // The last rule that matches decides. A short file is read from the end;
  // a long one through its indexes: the last literal rule equal to the
  // subject, then the glob rules after it that may match, from the last.
  if (!indexed_) {
    for (std::uint32_t r = static_cast<std::uint32_t>(rules_.size()); r-- > 0;) {
      if (rule_matches(r, rel, base, is_dir)) return verdict(r);
    }
    return IgnoreVerdict::None;
  }
  long best = std::max(last_literal(base, false, is_dir), last_literal(rel, true, is_dir));
  thread_local std::vector<std::uint32_t> order;
  order.assign(unkeyed_.begin(), unkeyed_.end());
  candidates(base, false, order);
  candidates(rel, true, order);
  std::sort(order.begin(), order.end(), std::greater<>());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  for (const std::uint32_t r : order) {
    if (static_cast<long>(r) <= best) break;
    if (rule_matches(r, rel, base, is_dir)) {
      best = static_cast<long>(r);
      break;
    }
  }
  return best < 0 ? IgnoreVerdict::None : verdict(static_cast<std::uint32_t>(best));
}

}  // namespace qn
