// The search matcher: compile (parse -> size check -> simplify -> the
// route, chosen by regex_strategy.cpp -> the route's engines: RE2 objects
// sized so their DFAs never give up, the exact matcher, the bit-parallel
// matcher, a literal set) and match (a prefilter or the buffer pattern
// finds candidate lines, in slices so that a stop is seen; the route's
// line matcher decides them).
//
// Compile runs once per pattern (the search layer keeps recent ones);
// matching costs one pass over the buffer plus the checks of candidate
// lines.
#include "pattern/regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pattern/invariant.h"
#include "pattern/regex_bits.h"
#include "pattern/regex_literal.h"
#include "pattern/regex_lower.h"
#include "pattern/regex_nfa.h"
#include "pattern/regex_parse.h"
#include "pattern/regex_strategy.h"
#include "support/stop.h"

namespace qn {

namespace {

constexpr std::string_view SIZE_LIMIT_TEXT = "Compiled regex exceeds size limit of 10485760 bytes.";

// RE2 keeps its program and its lazily built DFA states within max_mem.
// When the DFA's state cache fills up too often RE2 abandons it for a far
// slower simulation, so the budget grows with the program (a DFA state
// holds up to one word per instruction); memory is only taken as states
// are built.
std::int64_t memory_budget(std::uint64_t program) {
  const std::uint64_t base = std::uint64_t{64} << 20;
  return static_cast<std::int64_t>(base + 256 * program);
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

// The counts of the superset searched for a pattern with a count above the
// engine's limit stop here: it only turns lines away, and the engine's
// states stay small.
constexpr std::uint32_t SUPERSET_COUNT = 256;
// The same for the states of the superset's counts: its automaton learns
// them all in a few megabytes and never falls back.
constexpr std::uint64_t SUPERSET_STATES = 1 << 12;

// The steps the exact matcher may learn for a line before the bit-parallel
// matcher takes it (and every later line) over: a few hundred to start (a
// line or two learn the common states), then one per this many characters.
constexpr std::size_t LEARNT_FIRST = 256;
constexpr std::size_t CHARACTERS_PER_LEARNT = 256;

// The buffer search goes through slices, so that a stop is seen between
// two of them, each ending at a line feed: the buffer pattern cannot cross
// one, and the engine reads the byte after a slice's end for `$` and `\b`
// (and the byte before its start for `^` and `\b`), so the first hit is
// the one a search of the whole rest would find. A line longer than a
// slice is cut inside too when the pattern's matches are short enough:
// the next slice then starts that many bytes before the cut, so every
// match lies wholly in some slice, and a hit found is in the first line
// that holds one (perhaps not its first match there, which changes
// nothing, since the line is what counts). The size holds the slowest
// patterns the engine takes (a few microseconds a byte while its state
// cache is rebuilt) to a few tens of milliseconds between looks; a call
// per 16 KiB costs no measurable time on ordinary patterns. Slices that
// grew while the engine was fast were tried first: the engine's speed
// changes abruptly when its state cache is reset, and a grown slice then
// held a stop for a third of a second.
constexpr std::size_t SLICE = std::size_t{16} << 10;

// The first hit of `re` in `text` at or after `pos`, slice by slice;
// false when there is none, or when the request was stopped. `max_match`:
// the most bytes a match spans (UINT64_MAX: no bound, no cut in a line).
bool find_in_slices(const re2::RE2& re, std::string_view text, std::size_t pos, std::uint64_t max_match,
                    re2::StringPiece& found) {
  const std::size_t n = text.size();
  const char* base = text.data();
  for (;;) {
    std::size_t end = n;
    std::size_t next = n;  // where the slice after this one starts
    if (n - pos > SLICE) {
      const void* nl = std::memchr(base + pos + SLICE, '\n', n - pos - SLICE);
      const std::size_t at_nl = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : n;
      if (max_match <= SLICE / 2 && at_nl - pos > 2 * SLICE) {
        end = pos + SLICE;
        next = end - static_cast<std::size_t>(max_match);
        // A slice starts at a character's first byte.
        while (next > pos && (static_cast<unsigned char>(base[next]) & 0xC0) == 0x80) --next;
      } else if (nl != nullptr) {
        end = at_nl;
        next = at_nl + 1;  // nothing up to the line feed, nor at it: the next line
      }
    }
    if (re.Match(text, pos, end, re2::RE2::UNANCHORED, &found, 1)) return true;
    if (end >= n || stop_requested()) return false;
    QN_PATTERN_INVARIANT(next > pos);
    pos = next;
  }
}

}  // namespace

struct SearchMatcher::Impl {
  regex::Route route = regex::Route::Engine;
  std::string_view reason;
  std::string line_pattern;
  std::string buffer_pattern;
  std::string buffer_lf_pattern;
  // The engines; patterns that spell the same share one object.
  std::vector<std::unique_ptr<re2::RE2>> engines;
  const re2::RE2* line_re = nullptr;
  const re2::RE2* buffer_re = nullptr;     // any buffer
  const re2::RE2* buffer_lf_re = nullptr;  // a buffer without carriage returns
  std::unique_ptr<regex::Nfa> nfa;         // for \b and \B, and for wide patterns
  // Decides the lines of a pattern whose positions or counts are alive
  // independently of each other: alone, or after the superset.
  std::unique_ptr<regex::BitMatcher> bits;
  bool bits_only = false;  // no engine: every line (or every prefilter hit) goes to `bits`
  std::unique_ptr<regex::LiteralFinder> literal;  // finds what every match contains
  std::vector<regex::LiteralFinder> any_of;      // or one of several literals
  std::unique_ptr<regex::LiteralSetFinder> literal_set;  // or one of many
  std::unique_ptr<regex::ByteRunFinder> run;      // or else a run of narrow classes
  bool plain_literal = false;  // a line matches exactly when it holds the literal
  bool word_boundary = false;
  bool line_end = false;
  // The buffer patterns are the wide superset: a hit is a match only when
  // it is made of ASCII bytes and no count was relaxed.
  bool wide = false;
  bool counts_relaxed = false;
  // The most bytes a match of the buffer pattern spans (UINT64_MAX: no
  // bound, or the wide superset, whose loops may be longer).
  std::uint64_t max_match = UINT64_MAX;

  // Set once the exact matcher has given a line up: the text is of the
  // kind that keeps its states new, and the lines after it go to `bits`.
  mutable std::atomic<bool> states_keep_new{false};

  // Decides a line the wide superset has let through.
  bool decide_wide(std::string_view line) const {
    if (!bits) return nfa->is_match(line);
    // Ours first: its learnt states make most lines a lookup per character.
    // Where the states it meets are new at nearly every character, the
    // bit-parallel matcher's fixed cost per character is the lower one.
    if (!states_keep_new.load(std::memory_order_relaxed)) {
      if (auto known = nfa->is_match_within(line, LEARNT_FIRST + line.size() / CHARACTERS_PER_LEARNT)) return *known;
      states_keep_new.store(true, std::memory_order_relaxed);
    }
    return bits->is_match(line);
  }
};

SearchMatcher::SearchMatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SearchMatcher::SearchMatcher(SearchMatcher&&) noexcept = default;
SearchMatcher& SearchMatcher::operator=(SearchMatcher&&) noexcept = default;
SearchMatcher::~SearchMatcher() = default;

std::size_t SearchMatcher::footprint() const {
  const Impl& m = *impl_;
  std::size_t bytes = sizeof(Impl) + m.line_pattern.size() + m.buffer_pattern.size() + m.buffer_lf_pattern.size();
  // An engine holds its pattern, its parsed form and a program of 16-byte
  // instructions, forward and reversed.
  for (const auto& e : m.engines) bytes += e->pattern().size() * 2 + static_cast<std::size_t>(e->ProgramSize()) * 32;
  if (m.nfa) bytes += m.nfa->footprint();
  if (m.bits) bytes += m.bits->footprint();
  if (m.literal_set) bytes += m.literal_set->footprint();
  return bytes;
}

const std::string& SearchMatcher::line_pattern() const { return impl_->line_pattern; }
const std::string& SearchMatcher::buffer_pattern() const { return impl_->buffer_pattern; }

Result<SearchMatcher, std::string> SearchMatcher::build(std::string_view pattern, bool case_sensitive,
                                                        const Limits& limits) {
  auto parsed = regex::parse(pattern, !case_sensitive);
  if (!parsed) {
    if (parsed.error().too_large) return fail(std::string(SIZE_LIMIT_TEXT));
    return fail(regex::format_parse_error(pattern, parsed.error()));
  }
  regex::Regex& re = parsed.value();
  const std::uint64_t size = regex::compiled_size(re);
  if (size > regex::MAX_COMPILED_BYTES) return fail(std::string(SIZE_LIMIT_TEXT));
  regex::simplify(re);

  regex::Plan plan = regex::choose(re, limits);
  auto impl = std::make_unique<Impl>();
  impl->route = plan.route;
  impl->reason = plan.reason;
  if (plan.route == regex::Route::BitsOnly) {
    impl->bits = std::move(plan.bits);
    impl->bits_only = true;
    impl->literal = std::move(plan.prefilter.literal);
    impl->any_of = std::move(plan.prefilter.any_of);
    impl->run = std::move(plan.prefilter.run);
    return SearchMatcher(std::move(impl));
  }
  if (plan.route == regex::Route::LiteralSet) {
    // The automaton decides every line alone: no engine is built.
    impl->literal_set = std::move(plan.prefilter.literal_set);
    impl->plain_literal = true;
    return SearchMatcher(std::move(impl));
  }
  impl->word_boundary = re.has_word_boundary;
  impl->line_end = re.has_line_end;
  const std::uint64_t program = plan.program;
  const bool many_states = plan.many_states;
  impl->wide = plan.route == regex::Route::Wide || plan.route == regex::Route::WideBits;
  impl->bits = std::move(plan.bits);
  const std::uint64_t max_engine_program = limits.program;
  const std::uint32_t max_engine_count = limits.count;
  const std::uint64_t max_engine_states = limits.states;
  if (impl->wide) {
    regex::WidePattern wide = regex::emit_wide_re2(
        re, {max_engine_program, std::min(max_engine_count, SUPERSET_COUNT), std::min(max_engine_states, SUPERSET_STATES)});
    impl->buffer_pattern = std::move(wide.buffer);
    impl->buffer_lf_pattern = std::move(wide.buffer_lf);
    impl->counts_relaxed = wide.counts_relaxed;
  } else {
    impl->max_match = regex::max_match_bytes(re);
    impl->line_pattern = regex::emit_re2(re, regex::EmitMode::Line);
    impl->buffer_pattern = regex::emit_re2(re, regex::EmitMode::Buffer);
    impl->buffer_lf_pattern = regex::emit_re2(re, regex::EmitMode::BufferWithoutCr);
  }

  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  options.set_max_mem(memory_budget(std::min(program, max_engine_program)));
  std::string error;
  auto build = [&](const std::string& text) -> const re2::RE2* {
    for (const auto& e : impl->engines) {
      if (e->pattern() == text) return e.get();
    }
    auto e = std::make_unique<re2::RE2>(text, options);
    if (!e->ok()) {
      error = e->error_code() == re2::RE2::ErrorPatternTooLarge ? std::string(SIZE_LIMIT_TEXT)
                                                                  : "cannot build the matcher: " + e->error();
      return nullptr;
    }
    impl->engines.push_back(std::move(e));
    return impl->engines.back().get();
  };
  if (!impl->wide && !(impl->line_re = build(impl->line_pattern))) return fail(std::move(error));
  impl->buffer_re = build(impl->buffer_pattern);
  if (impl->buffer_re) impl->buffer_lf_re = build(impl->buffer_lf_pattern);
  if (!impl->buffer_lf_re) return fail(std::move(error));

  // Counts the engine is spared are counted by ours, whatever the limit;
  // so are all counts of a pattern whose counts' states multiply beyond
  // the engine's, since copies of them would make ours learn as many.
  if (re.has_word_boundary || impl->wide) {
    const std::uint32_t count_above = many_states ? 1 : std::min(regex::Nfa::COUNT_ABOVE, max_engine_count);
    impl->nfa = std::make_unique<regex::Nfa>(re, count_above);
  }
  impl->literal = std::move(plan.prefilter.literal);
  impl->any_of = std::move(plan.prefilter.any_of);
  impl->run = std::move(plan.prefilter.run);
  impl->plain_literal = plan.prefilter.plain_literal;
  // What the matching below relies on for each route.
  QN_PATTERN_INVARIANT(impl->buffer_re != nullptr && impl->buffer_lf_re != nullptr);
  QN_PATTERN_INVARIANT(impl->wide ? impl->nfa != nullptr && impl->line_re == nullptr : impl->line_re != nullptr);
  QN_PATTERN_INVARIANT(!impl->word_boundary || impl->nfa != nullptr);
  QN_PATTERN_INVARIANT((impl->bits != nullptr) == (plan.route == regex::Route::WideBits));
  return SearchMatcher(std::move(impl));
}

namespace {

// The route chosen for each compiled pattern, on standard error, when the
// environment holds QORVANE_NATIVE_DEBUG_ROUTE (any value but empty): for
// a host author asking why a pattern is slow. Never written otherwise.
void report_route(std::string_view pattern, const SearchMatcher& m) {
  const char* on = std::getenv("QORVANE_NATIVE_DEBUG_ROUTE");
  if (on == nullptr || *on == '\0') return;
  constexpr std::size_t SHOWN = 200;  // a pattern may be a megabyte long
  const std::string_view shown = pattern.substr(0, SHOWN);
  std::fprintf(stderr, "qorvane-native: rute pola %.*s (%.*s), %zu byte: %.*s%s\n",
               static_cast<int>(m.route_name().size()), m.route_name().data(), static_cast<int>(m.route_reason().size()),
               m.route_reason().data(), m.footprint(), static_cast<int>(shown.size()), shown.data(),
               pattern.size() > SHOWN ? "..." : "");
}

}  // namespace

Result<SearchMatcher, std::string> SearchMatcher::compile(std::string_view pattern, bool case_sensitive,
                                                          const Limits& limits) {
  auto m = build(pattern, case_sensitive, limits);
  if (m) report_route(pattern, m.value());
  return m;
}

std::string_view SearchMatcher::route_name() const { return regex::route_name(impl_->route); }
std::string_view SearchMatcher::route_reason() const { return impl_->reason; }

bool SearchMatcher::is_match_line(std::string_view line) const {
  if (impl_->literal_set) return impl_->literal_set->find(line, 0) != std::string_view::npos;
  // RE2's \b and \B only know ASCII word characters; on an ASCII line that
  // is the same as the Unicode definition, elsewhere the exact matcher
  // decides.
  if (impl_->bits_only) return impl_->bits->is_match(line);
  if (!impl_->line_re) {
    // The superset turns most lines away in one linear pass, before the
    // exact matcher, whose states can grow with a count.
    if (!impl_->buffer_re->Match(line, 0, line.size(), re2::RE2::UNANCHORED, nullptr, 0)) return false;
    return impl_->decide_wide(line);
  }
  if (impl_->word_boundary && !all_ascii(line)) return impl_->nfa->is_match(line);
  return impl_->line_re->Match(line, 0, line.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

bool SearchMatcher::for_each_matching_line(std::string_view text,
                                           const std::function<bool(const LineMatch&)>& on_match) const {
  const Impl& m = *impl_;
  const std::size_t n = text.size();
  // Without carriage returns every line ends at a line feed or the end, and
  // the buffer pattern needs no allowance for CRLF endings.
  const bool lf_only = m.line_end && std::memchr(text.data(), '\r', n) == nullptr;
  const re2::RE2* buffer_re = lf_only ? m.buffer_lf_re : m.buffer_re;
  const char* base = text.data();
  std::size_t pos = 0;         // start of the first line not yet examined
  std::uint64_t number = 1;    // number of the line that starts at `counted`
  std::size_t counted = 0;
  std::vector<std::size_t> next_any;  // next occurrence of each literal
  while (pos < n) {
    // Stopped: what was reported stands, the caller drops the rest.
    if (stop_requested()) return false;
    std::size_t hit = 0;
    std::size_t hit_end = 0;
    if (m.literal) {
      hit = m.literal->find(text, pos);
      if (hit == std::string_view::npos) break;
      hit_end = hit + m.literal->size();
    } else if (!m.any_of.empty()) {
      // Each literal's next occurrence is kept, so every literal's scan
      // moves forward only once over the buffer.
      if (next_any.empty()) {
        for (const regex::LiteralFinder& f : m.any_of) next_any.push_back(f.find(text, pos));
      }
      hit = std::string_view::npos;
      for (std::size_t i = 0; i < next_any.size(); ++i) {
        if (next_any[i] != std::string_view::npos && next_any[i] < pos) next_any[i] = m.any_of[i].find(text, pos);
        hit = std::min(hit, next_any[i]);
      }
      if (hit == std::string_view::npos) break;
      hit_end = hit;
    } else if (m.literal_set) {
      hit = m.literal_set->find(text, pos);
      if (hit == std::string_view::npos) break;
      hit_end = hit;
    } else if (m.run) {
      hit = m.run->find(text, pos);
      if (hit == std::string_view::npos) break;
      hit_end = hit;
    } else if (m.bits_only) {
      // Every line is a candidate.
      hit = pos;
      hit_end = pos;
    } else {
      re2::StringPiece found;
      if (!find_in_slices(*buffer_re, text, pos, m.max_match, found)) break;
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
    } else if (m.bits_only) {
      matched = m.bits->is_match(text.substr(begin, end - begin));
    } else if (!m.literal && m.any_of.empty() && !m.literal_set && !m.run && !m.word_boundary && (!m.line_end || lf_only) && hit_end <= end &&
               (!m.wide || (!m.counts_relaxed && all_ascii(text.substr(hit, hit_end - hit))))) {
      // Without word boundaries, and without end anchors unless the buffer
      // has no carriage return, the buffer pattern decides a line exactly: a
      // hit inside the line's text is a match of the line. The wide pattern
      // is exact only on ASCII text.
      matched = true;
    } else if (m.wide) {
      // The superset has just found this line: only the exact matcher is
      // left to ask (a second superset pass over a long line costs as much
      // as the first).
      const std::string_view line = text.substr(begin, end - begin);
      matched = m.decide_wide(line);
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
