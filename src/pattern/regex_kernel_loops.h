// The word loops of the bit-parallel matcher, written once and inlined
// into each tier's functions (regex_kernel_tier.h), which the compiler then
// turns into that tier's vector operations. Everything here is always
// inlined and local to the object that includes it, so no loop built for a
// wider unit can stand in for a narrower one at link time.
//
// Invariants the callers keep (checked where the tables are built, and by
// assertions in debug builds): `live[-1]` is 0; the live words are padded
// with zero words as far as the extras' offsets reach on either side; a
// block's scratch rows hold BLOCK_WORDS + 1 words.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "pattern/regex_kernels.h"

namespace qn::regex {
namespace {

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

// One character's step over the words [b, b + n) of a block; `src[-1]` is
// the word before the block (and, with EXTRAS, `src` reaches as far as the
// extras' offsets). SAME: positions may step to themselves. EVERY_NEXT:
// every position but the first ones is entered from the one before, so
// that mask need not be read. GUARDED_LAST: a match may end before the
// character. EXTRAS: steps of that many other distances (ANY_EXTRAS: any
// number, and the runs of chains of skips if there are any; CARRY_ONLY:
// those runs and no other distance).
// Returns the live words
// or'ed together when ANY is asked for (else 0), and in `end` whether a
// match ends.
template <bool SAME, bool EVERY_NEXT, bool GUARDED_LAST, int EXTRAS, bool ANY>
[[gnu::always_inline]] inline std::uint64_t block_step(const PassStep& step, const PassExtras& extras,
                                                       const std::uint64_t* __restrict last_all, std::uint32_t b,
                                                       const std::uint64_t* __restrict src,
                                                       std::uint64_t* __restrict dst, std::uint32_t n,
                                                       std::uint64_t& end) {
  const std::uint64_t* __restrict before = src - 1;
  const std::uint64_t* __restrict next_in = step.next_in + b;
  const std::uint64_t* __restrict same = step.same + b;
  const std::uint64_t* __restrict first = step.first + b;
  const std::uint64_t* __restrict guarded_last = step.guarded_last + b;
  const std::uint64_t* __restrict accepts = step.accepts + b;
  const std::uint64_t* __restrict last = last_all + b;
  std::uint64_t any = 0, ends = 0;
  auto plain = [&](std::uint32_t w) {
    const std::uint64_t moved = (src[w] << 1) | (before[w] >> 63);
    std::uint64_t v = first[w] | (EVERY_NEXT ? moved : moved & next_in[w]);
    if (SAME) v |= src[w] & same[w];
    if (GUARDED_LAST) ends |= src[w] & guarded_last[w];
    return v;
  };
  // A word takes the carry out of the word before it at bit 0 and stops
  // it there (see carry_runs), so there is no chain through the block.
  auto carried = [&extras, b, src, before](std::uint32_t w) {
    const std::uint64_t* __restrict sources = extras.carry_sources + b;
    const std::uint64_t* __restrict run = extras.carry_run + b;
    const std::uint64_t* __restrict targets = extras.carry_targets + b;
    const std::uint64_t* __restrict cross = extras.carry_cross + b;
    const std::uint64_t carry_in = (before[w] & cross[w]) != 0 ? 1 : 0;
    const std::uint64_t a = src[w] & sources[w];
    return ((a + run[w] + carry_in) ^ a ^ run[w]) & targets[w];
  };
  if constexpr (EXTRAS <= 2 || EXTRAS == CARRY_ONLY) {
    // Up to two other distances in the same loop, or the runs of chains
    // of skips. (y >> 1) >> (63 - s) is y >> (64 - s) for s in [1, 63]
    // and 0 for s = 0, with no shift by 64.
    constexpr int FUSED = EXTRAS == CARRY_ONLY ? 0 : EXTRAS;
    const std::uint64_t* x[2] = {};
    const std::uint64_t* in[2] = {};
    unsigned shift[2] = {};
    for (int e = 0; e < FUSED; ++e) {
      x[e] = src + extras.offset[e];
      in[e] = step.extra_in + e * std::size_t{extras.words} + b;
      shift[e] = extras.shift[e];
    }
    for (std::uint32_t w = 0; w < n; ++w) {
      std::uint64_t v = plain(w);
      for (int e = 0; e < FUSED; ++e) {
        v |= ((x[e][w] << shift[e]) | ((x[e][std::ptrdiff_t{w} - 1] >> 1) >> (63 - shift[e]))) & in[e][w];
      }
      if constexpr (EXTRAS == CARRY_ONLY) v |= carried(w);
      v &= accepts[w];
      dst[w] = v;
      if (ANY) any |= v;
      ends |= v & last[w];
    }
  } else {
    // The plain steps, then each distance, then the classes: loops over a
    // block that stays in the nearest cache.
    for (std::uint32_t w = 0; w < n; ++w) dst[w] = plain(w);
    for (std::size_t e = 0; e < extras.count; ++e) {
      const std::uint64_t* __restrict x = src + extras.offset[e];
      const std::uint64_t* __restrict x_before = x - 1;
      const std::uint64_t* __restrict in = step.extra_in + e * extras.words + b;
      const unsigned shift = extras.shift[e];
      if (shift == 0) {
        for (std::uint32_t w = 0; w < n; ++w) dst[w] |= x[w] & in[w];
      } else {
        for (std::uint32_t w = 0; w < n; ++w) dst[w] |= ((x[w] << shift) | (x_before[w] >> (64 - shift))) & in[w];
      }
    }
    if (extras.carry_run != nullptr) {
      for (std::uint32_t w = 0; w < n; ++w) dst[w] |= carried(w);
    }
    for (std::uint32_t w = 0; w < n; ++w) {
      const std::uint64_t v = dst[w] & accepts[w];
      dst[w] = v;
      if (ANY) any |= v;
      ends |= v & last[w];
    }
  }
  end = ends;
  return any;
}

// Steps the `k` characters of `steps` from `live` into `out`, block by
// block, the states between characters kept in `scratch` ((PASS_CHARS - 1)
// rows of BLOCK_WORDS + 1 words; word 0 of a row carries the last word of
// the block before). `live[-1]` must be 0, and `live` padded as far as the
// extras reach. Returns whether any position is alive after the last
// character, and sets `ended` (and stops) when a match ends at any.
template <bool SAME, bool EVERY_NEXT, bool GUARDED_LAST, int EXTRAS>
[[gnu::always_inline]] inline bool pass_words(const PassStep* steps, std::uint32_t k, const PassExtras& extras,
                                              const std::uint64_t* last, const std::uint64_t* live,
                                              std::uint64_t* out, std::uint32_t words, std::uint64_t* scratch,
                                              bool& ended) {
  constexpr std::uint32_t ROW = BLOCK_WORDS + 1;
  for (std::uint32_t j = 0; j + 1 < k; ++j) scratch[j * ROW] = 0;
  std::uint64_t alive = 0, end = 0;
  ended = true;
  for (std::uint32_t b = 0; b < words; b += BLOCK_WORDS) {
    const std::uint32_t n = std::min(BLOCK_WORDS, words - b);
    const std::uint64_t* src = live + b;
    for (std::uint32_t j = 0; j + 1 < k; ++j) {
      std::uint64_t* dst = scratch + j * ROW + 1;
      block_step<SAME, EVERY_NEXT, GUARDED_LAST, EXTRAS, false>(steps[j], extras, last, b, src, dst, n, end);
      if (end != 0) return true;
      src = dst;
    }
    alive |= block_step<SAME, EVERY_NEXT, GUARDED_LAST, EXTRAS, true>(steps[k - 1], extras, last, b, src, out + b, n, end);
    if (end != 0) return true;
    for (std::uint32_t j = 0; j + 1 < k; ++j) scratch[j * ROW] = scratch[j * ROW + n];
  }
  ended = false;
  return alive != 0;
}

// out[k] |= x[k] << s | x[k - 1] >> (64 - s), x = a & m, for s in [1, 63]
// (a[-1] and m[-1] readable), and out[k] |= a[k] & m[k]: the steps of one
// distance other than the plain ones.
[[gnu::always_inline]] inline void or_shifted_words(std::uint64_t* __restrict out, const std::uint64_t* __restrict a,
                                                    const std::uint64_t* __restrict m, std::size_t n, unsigned s) {
  const std::uint64_t* __restrict a_before = a - 1;
  const std::uint64_t* __restrict m_before = m - 1;
  for (std::size_t k = 0; k < n; ++k) out[k] |= ((a[k] & m[k]) << s) | ((a_before[k] & m_before[k]) >> (64 - s));
}
[[gnu::always_inline]] inline void or_masked_words(std::uint64_t* __restrict out, const std::uint64_t* __restrict a,
                                                   const std::uint64_t* __restrict m, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) out[k] |= a[k] & m[k];
}

}  // namespace
}  // namespace qn::regex
