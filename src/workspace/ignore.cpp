#include "workspace/ignore.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace qn {

namespace {

// Parses one line; nullopt for blank lines, comments and unparseable lines
// (`bad` set for the latter).
std::optional<IgnoreRule> parse_line(std::string_view line, bool& bad) {
  bad = false;
  // Files written on other systems end their lines with CR LF.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::nullopt;
  IgnoreRule rule;
  if (line.front() == '!') {
    rule.negated = true;
    line.remove_prefix(1);
  }
  // Trailing spaces go unless the last one is escaped by a backslash.
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    std::size_t slashes = 0;
    for (std::size_t k = end - 1; k > 0 && line[k - 1] == '\\'; --k) ++slashes;
    if (slashes % 2 == 1) break;
    --end;
  }
  line = line.substr(0, end);
  if (!line.empty() && line.back() == '/') {
    rule.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;
  if (line.find('/') != std::string_view::npos) {
    rule.anchored = true;
    if (line.front() == '/') line.remove_prefix(1);
  }
  auto glob = Glob::compile_ignore(line, rule.anchored);
  if (!glob) {
    bad = true;
    return std::nullopt;
  }
  rule.glob = std::move(*glob);
  return rule;
}

// Longest key kept for the index: longer literal text adds no selectivity
// worth the hashing.
constexpr std::size_t MAX_KEY = 32;
// Files with at most this many rules are read rule by rule: for them the
// index costs more than it saves.
constexpr std::size_t INDEX_MIN_RULES = 64;

std::uint64_t key_hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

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

}  // namespace

IgnoreFile::IgnoreFile(std::string dir, std::string_view text) : dir_(std::move(dir)) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // One rule a line at most: reserving that keeps a long file from doubling
  // the list (and the peak memory) while it grows.
  rules_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    bool bad;
    if (auto rule = parse_line(text.substr(i, j - i), bad)) {
      rules_.push_back(std::move(*rule));
    } else if (bad) {
      ++bad_lines_;
    }
    i = j + 1;
  }
  rules_.shrink_to_fit();
  build_index();
}

void IgnoreFile::build_index() {
  if (rules_.size() <= INDEX_MIN_RULES) return;
  // Two passes, counting then filling, so that each list is allocated once.
  for (int pass = 0; pass < 2; ++pass) {
    std::size_t unkeyed = 0;
    std::size_t counts[2][2] = {};
    for (std::uint32_t r = 0; r < rules_.size(); ++r) {
      std::string_view head, tail;
      literal_ends(rules_[r].glob.pattern(), head, tail);
      const bool use_tail = tail.size() > head.size();
      std::string_view key = use_tail ? tail : head;
      if (key.empty()) {
        if (pass) unkeyed_.push_back(r);
        ++unkeyed;
        continue;
      }
      ++counts[rules_[r].anchored][use_tail];
      if (!pass) continue;
      if (key.size() > MAX_KEY) key = use_tail ? key.substr(key.size() - MAX_KEY) : key.substr(0, MAX_KEY);
      KeyIndex& ix = index_[rules_[r].anchored][use_tail];
      ix.entries.emplace_back(key_hash(key), r);
      ix.lengths |= std::uint64_t{1} << (key.size() - 1);
    }
    if (pass) break;
    unkeyed_.reserve(unkeyed);
    for (int a = 0; a < 2; ++a) {
      for (int side = 0; side < 2; ++side) index_[a][side].entries.reserve(counts[a][side]);
    }
  }
  for (auto& by_anchor : index_) {
    for (KeyIndex& ix : by_anchor) std::sort(ix.entries.begin(), ix.entries.end());
  }
}

// Rules of one subject kind (anchored or not) that may match `subject`.
void IgnoreFile::candidates(std::string_view subject, RuleAnchor anchor, std::vector<std::uint32_t>& out) const {
  const bool anchored = anchor == RuleAnchor::Anchored;
  for (int side = 0; side < 2; ++side) {
    const KeyIndex& ix = index_[anchored][side];
    if (ix.entries.empty()) continue;
    for (std::uint64_t ls = ix.lengths; ls; ls &= ls - 1) {
      const std::size_t len = static_cast<std::size_t>(__builtin_ctzll(ls)) + 1;
      if (len > subject.size()) break;
      const std::uint64_t h = key_hash(side ? subject.substr(subject.size() - len) : subject.substr(0, len));
      auto it = std::lower_bound(ix.entries.begin(), ix.entries.end(), std::make_pair(h, std::uint32_t{0}));
      for (; it != ix.entries.end() && it->first == h; ++it) out.push_back(it->second);
    }
  }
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
  auto verdict = [&](const IgnoreRule& rule) {
    if (rule.dir_only && !is_dir) return false;
    return rule.glob.matches(rule.anchored ? rel : base);
  };
  // The last rule that matches decides. A short file is read from the end;
  // a long one through its index, testing the candidates from the last.
  if (rules_.size() <= INDEX_MIN_RULES) {
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (verdict(*it)) return it->negated ? IgnoreVerdict::Include : IgnoreVerdict::Ignore;
    }
    return IgnoreVerdict::None;
  }
  thread_local std::vector<std::uint32_t> order;
  order.assign(unkeyed_.begin(), unkeyed_.end());
  candidates(base, RuleAnchor::Unanchored, order);
  candidates(rel, RuleAnchor::Anchored, order);
  std::sort(order.begin(), order.end(), std::greater<>());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  for (const std::uint32_t r : order) {
    if (verdict(rules_[r])) return rules_[r].negated ? IgnoreVerdict::Include : IgnoreVerdict::Ignore;
  }
  return IgnoreVerdict::None;
}

}  // namespace qn
