#include "workspace/ignore.h"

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

}  // namespace

IgnoreFile::IgnoreFile(std::string dir, std::string_view text) : dir_(std::move(dir)) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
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
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(it->anchored ? rel : base)) {
      return it->negated ? IgnoreVerdict::Include : IgnoreVerdict::Ignore;
    }
  }
  return IgnoreVerdict::None;
}

}  // namespace qn
