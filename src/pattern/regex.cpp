// Compile: parse -> size check -> emit two RE2 patterns (per line, per
// buffer) -> RE2 objects sized so their DFAs never give up. Match: the
// buffer pattern (or a required literal) finds candidate lines, the line
// matcher decides them.
#include "pattern/regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "pattern/regex_lower.h"
#include "pattern/regex_nfa.h"
#include "pattern/regex_parse.h"

namespace qn {

namespace {

constexpr std::string_view SIZE_LIMIT_TEXT = "Compiled regex exceeds size limit of 10485760 bytes.";

// RE2 keeps its program and its lazily built DFA states within max_mem.
// When the DFA's state cache fills up too often RE2 abandons it for a far
// slower simulation, so the budget grows with the pattern; memory is only
// taken as states are built.
std::int64_t memory_budget(std::uint64_t estimated) {
  const std::uint64_t base = std::uint64_t{64} << 20;
  const std::uint64_t cap = std::uint64_t{1} << 30;
  return static_cast<std::int64_t>(std::min(cap, base + 24 * estimated));
}

bool all_ascii(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  }
  return true;
}

}  // namespace

struct SearchMatcher::Impl {
  std::string line_pattern;
  std::string buffer_pattern;
  std::unique_ptr<re2::RE2> line_re;
  std::unique_ptr<re2::RE2> buffer_re;  // null when identical to line_re
  std::unique_ptr<regex::Nfa> nfa;      // only for patterns with \b or \B
  std::string literal;                  // in every match; empty if none known
  bool plain_literal = false;           // the pattern is exactly `literal`
  bool word_boundary = false;
  bool line_end = false;

  const re2::RE2& buffer() const { return buffer_re ? *buffer_re : *line_re; }
};

SearchMatcher::SearchMatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SearchMatcher::SearchMatcher(SearchMatcher&&) noexcept = default;
SearchMatcher& SearchMatcher::operator=(SearchMatcher&&) noexcept = default;
SearchMatcher::~SearchMatcher() = default;

const std::string& SearchMatcher::line_pattern() const { return impl_->line_pattern; }
const std::string& SearchMatcher::buffer_pattern() const { return impl_->buffer_pattern; }

Result<SearchMatcher, std::string> SearchMatcher::compile(std::string_view pattern, bool case_sensitive) {
  auto parsed = regex::parse(pattern, !case_sensitive);
  if (!parsed) return fail(regex::format_parse_error(pattern, parsed.error()));
  const regex::Regex& re = parsed.value();
  const std::uint64_t size = regex::compiled_size(re);
  if (size > regex::MAX_COMPILED_BYTES) return fail(std::string(SIZE_LIMIT_TEXT));

  auto impl = std::make_unique<Impl>();
  impl->word_boundary = re.has_word_boundary;
  impl->line_end = re.has_line_end;
  impl->line_pattern = regex::emit_re2(re, regex::EmitMode::Line);
  impl->buffer_pattern = regex::emit_re2(re, regex::EmitMode::Buffer);

  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  options.set_max_mem(memory_budget(size));
  impl->line_re = std::make_unique<re2::RE2>(impl->line_pattern, options);
  if (!impl->line_re->ok()) {
    if (impl->line_re->error_code() == re2::RE2::ErrorPatternTooLarge) {
      return fail(std::string(SIZE_LIMIT_TEXT));
    }
    return fail("cannot build the matcher: " + impl->line_re->error());
  }
  if (impl->buffer_pattern != impl->line_pattern) {
    impl->buffer_re = std::make_unique<re2::RE2>(impl->buffer_pattern, options);
    if (!impl->buffer_re->ok()) {
      if (impl->buffer_re->error_code() == re2::RE2::ErrorPatternTooLarge) {
        return fail(std::string(SIZE_LIMIT_TEXT));
      }
      return fail("cannot build the matcher: " + impl->buffer_re->error());
    }
  }
  if (re.has_word_boundary) impl->nfa = std::make_unique<regex::Nfa>(re);
  impl->literal = regex::required_literal(re);
  impl->plain_literal = !impl->literal.empty() && regex::is_plain_literal(re);
  // A one-byte literal finds too many places to beat the engine's own scan.
  if (impl->literal.size() < 2) impl->literal.clear();
  return SearchMatcher(std::move(impl));
}

bool SearchMatcher::is_match_line(std::string_view line) const {
  // RE2's \b and \B only know ASCII word characters; on an ASCII line that
  // is the same as the Unicode definition, elsewhere the exact matcher
  // decides.
  if (impl_->word_boundary && !all_ascii(line)) return impl_->nfa->is_match(line);
  return impl_->line_re->Match(line, 0, line.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

bool SearchMatcher::for_each_matching_line(std::string_view text,
                                           const std::function<bool(const LineMatch&)>& on_match) const {
  const Impl& m = *impl_;
  const std::size_t n = text.size();
  const char* base = text.data();
  std::size_t pos = 0;         // start of the first line not yet examined
  std::uint64_t number = 1;    // number of the line that starts at `counted`
  std::size_t counted = 0;
  while (pos < n) {
    std::size_t hit = 0;
    std::size_t hit_end = 0;
    if (!m.literal.empty()) {
      const void* p = memmem(base + pos, n - pos, m.literal.data(), m.literal.size());
      if (p == nullptr) break;
      hit = static_cast<std::size_t>(static_cast<const char*>(p) - base);
      hit_end = hit + m.literal.size();
    } else {
      re2::StringPiece found;
      if (!m.buffer().Match(text, pos, n, re2::RE2::UNANCHORED, &found, 1)) break;
      hit = static_cast<std::size_t>(found.data() - base);
      hit_end = hit + found.size();
    }
    // The buffer pattern cannot cross a line feed, so the hit lies in one line.
    std::size_t begin = pos;
    if (hit > pos) {
      const void* nl = memrchr(base + pos, '\n', hit - pos);
      if (nl != nullptr) begin = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
    }
    if (begin >= n) break;  // an empty hit after the final line feed: no line there
    std::size_t stop = n;
    if (const void* nl = std::memchr(base + hit, '\n', n - hit)) {
      stop = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    }
    std::size_t end = stop;
    if (stop < n && stop > begin && base[stop - 1] == '\r') end = stop - 1;

    bool matched;
    if (m.plain_literal) {
      matched = true;
    } else if (m.literal.empty() && !m.word_boundary && !m.line_end && hit_end <= end) {
      // Without word boundaries or end anchors the buffer pattern is the
      // line pattern; a hit inside the line's text is a match of the line.
      matched = true;
    } else {
      matched = is_match_line(text.substr(begin, end - begin));
    }
    if (matched) {
      number += static_cast<std::uint64_t>(std::count(base + counted, base + begin, '\n'));
      counted = begin;
      if (!on_match(LineMatch{number, begin, end})) return false;
    }
    pos = stop + 1;
  }
  return true;
}

}  // namespace qn
