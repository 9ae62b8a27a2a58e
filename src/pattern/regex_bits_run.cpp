// Running the bit-parallel matcher (regex_bits.h) over one line: the
// character loop outside passes (steps of other distances taken word by
// word, assertions where they hold), and the loop of passes, several
// characters a pass through the loops of regex_kernels.h. Skips ahead while
// no position is alive; looks at the request's stop flag every 256
// characters or passes.
//
// Runs for every line routed to this matcher; costs a fixed number of word
// operations per character (at most MAX_WORD_STEPS), whatever the text.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pattern/invariant.h"
#include "pattern/regex_bits.h"
#include "pattern/regex_kernels.h"
#include "support/stop.h"

namespace qn::regex {

namespace {

using Cond = std::uint8_t;
using bit_words::any_common;
using bit_words::ascii_word;

// Live words kept on the stack up to this many, in scratch of the calling
// thread beyond.
constexpr std::uint32_t STACK_WORDS = 256;
// Characters (or passes) between two looks at the request's stop flag: a
// character costs at most MAX_WORD_STEPS word operations, so a stop is
// seen within a few milliseconds on the largest pattern, and the look costs
// nothing measurable on the smallest.
constexpr std::uint32_t STOP_LOOK_EVERY = 256;

}  // namespace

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
