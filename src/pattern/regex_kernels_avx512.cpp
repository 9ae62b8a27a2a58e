// The bit-parallel matcher's loops for processors with AVX-512, and the
// passes held in registers where the processor also shifts pairs of words
// (VBMI2). See regex_kernels.h.
#include "pattern/regex_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define QN_KERNEL_TARGET [[gnu::target("avx512f")]]
#define QN_KERNEL_TABLE avx512_plain_kernels
#define QN_KERNEL_NAME "avx512"
#include "pattern/regex_kernel_tier.h"

namespace qn::regex {
namespace {

// GCC 12's own vector header leaves some intrinsics' unused operand
// undefined and then warns about it where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
[[gnu::target("avx512f,avx512vbmi2"), gnu::always_inline]] inline __m512i load8(__mmask8 m, const std::uint64_t* p) {
  return _mm512_maskz_loadu_epi64(m, p);
}

// A pass of PASS_CHARS characters over every position, eight words at a
// time held in vector registers through all the characters, where the
// processor has the instructions that shift a pair of words: each
// character's step reads the state before it from the register, and the
// word before the eight from the last group's register, so a character
// costs the loads of its masks alone (ONE_KIND: the masks that do not
// depend on the character are loaded once for all of them). For patterns
// whose steps lead at most 63 positions ahead (several characters a
// pass). The same answers as pass_words over PASS_CHARS characters.
template <bool SAME, bool EVERY_NEXT, bool GUARDED_LAST, int FORM, bool ONE_KIND>
[[gnu::target("avx512f,avx512vbmi2")]] bool pass_tiles_avx512(const PassStep* steps, const PassExtras& extras,
                                                 const std::uint64_t* last_all, const std::uint64_t* live,
                                                 std::uint64_t* out, std::uint32_t words, bool& ended) {
  constexpr int K = static_cast<int>(PASS_CHARS);
  constexpr int FUSED = FORM <= 2 ? FORM : 0;
  const bool carry = FORM == CARRY_ONLY || (FORM == ANY_EXTRAS && extras.carry_run != nullptr);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi64(1);
  __m512i before_char[K];  // per character, its state in the eight words before
  for (int j = 0; j < K; ++j) before_char[j] = zero;
  __m512i any = zero;
  // The characters' masks, copied where stores to `out` cannot reach them.
  const std::uint64_t* next_in[K];
  const std::uint64_t* same[K];
  const std::uint64_t* first[K];
  const std::uint64_t* guarded_last[K];
  const std::uint64_t* accepts[K];
  const std::uint64_t* extra_in[K];
  for (int j = 0; j < K; ++j) {
    next_in[j] = steps[j].next_in;
    same[j] = steps[j].same;
    first[j] = steps[j].first;
    guarded_last[j] = steps[j].guarded_last;
    accepts[j] = steps[j].accepts;
    extra_in[j] = steps[j].extra_in;
  }
  const std::size_t extra_words = extras.words;
  __m512i shift_of[MAX_PASS_DISTANCES];
  for (std::size_t e = 0; e < extras.count; ++e) shift_of[e] = _mm512_set1_epi64(extras.shift[e]);
  for (std::uint32_t w = 0; w < words; w += 8) {
    const __mmask8 m = words - w >= 8 ? static_cast<__mmask8>(0xFF) : static_cast<__mmask8>((1u << (words - w)) - 1);
#define QN_LOAD8(p) load8(m, (p) + w)
    __m512i cur = QN_LOAD8(live);
    const __m512i last = QN_LOAD8(last_all);
    __m512i first_k = zero, next_in_k = zero, same_k = zero, extra_k[2] = {zero, zero};
    if constexpr (ONE_KIND) {
      first_k = QN_LOAD8(first[0]);
      if constexpr (!EVERY_NEXT) next_in_k = QN_LOAD8(next_in[0]);
      if constexpr (SAME) same_k = QN_LOAD8(same[0]);
      for (int e = 0; e < FUSED; ++e) extra_k[e] = QN_LOAD8(extra_in[0] + e * extra_words);
    }
    __m512i sources = zero, run = zero, targets = zero, cross = zero;
    if (carry) {
      sources = QN_LOAD8(extras.carry_sources);
      run = QN_LOAD8(extras.carry_run);
      targets = QN_LOAD8(extras.carry_targets);
      cross = QN_LOAD8(extras.carry_cross);
    }
    __m512i ends = zero;
    for (int j = 0; j < K; ++j) {
      // Lanes: the last word of the eight before, then words 0 to 6.
      const __m512i before = _mm512_alignr_epi64(cur, before_char[j], 7);
      before_char[j] = cur;
      const __m512i moved = _mm512_shldi_epi64(cur, before, 1);
      __m512i v = EVERY_NEXT ? moved : _mm512_and_si512(moved, ONE_KIND ? next_in_k : QN_LOAD8(next_in[j]));
      v = _mm512_or_si512(v, ONE_KIND ? first_k : QN_LOAD8(first[j]));
      if constexpr (SAME) v = _mm512_or_si512(v, _mm512_and_si512(cur, ONE_KIND ? same_k : QN_LOAD8(same[j])));
      if constexpr (GUARDED_LAST) ends = _mm512_or_si512(ends, _mm512_and_si512(cur, QN_LOAD8(guarded_last[j])));
      // Steps of another distance, each within a word ahead.
      for (int e = 0; e < FUSED; ++e) {
        const __m512i in = ONE_KIND ? extra_k[e] : QN_LOAD8(extra_in[j] + e * extra_words);
        v = _mm512_ternarylogic_epi64(v, _mm512_shldv_epi64(cur, before, shift_of[e]), in, 0xF8);
      }
      if constexpr (FORM == ANY_EXTRAS) {
        for (std::size_t e = 0; e < extras.count; ++e) {
          v = _mm512_ternarylogic_epi64(v, _mm512_shldv_epi64(cur, before, shift_of[e]),
                                        QN_LOAD8(extra_in[j] + e * extra_words), 0xF8);
        }
      }
      if (carry) {
        // As in block_step: the carry out of a word goes into the next
        // one and no further.
        const __m512i a = _mm512_and_si512(cur, sources);
        const __mmask8 into = _mm512_test_epi64_mask(before, cross);
        const __m512i added = _mm512_add_epi64(a, run);
        const __m512i sum = _mm512_mask_add_epi64(added, into, added, one);
        v = _mm512_or_si512(v, _mm512_and_si512(_mm512_xor_si512(_mm512_xor_si512(sum, a), run), targets));
      }
      v = _mm512_and_si512(v, QN_LOAD8(accepts[j]));
      ends = _mm512_or_si512(ends, _mm512_and_si512(v, last));
      cur = v;
    }
    _mm512_mask_storeu_epi64(out + w, m, cur);
    any = _mm512_or_si512(any, cur);
    if (_mm512_test_epi64_mask(ends, ends) != 0) {
      ended = true;
      return true;
    }
  }
  ended = false;
  return _mm512_test_epi64_mask(any, any) != 0;
}
#undef QN_LOAD8
#pragma GCC diagnostic pop

// By 2 * pass_index + ONE_KIND.
template <std::size_t... I>
std::array<TileFn, sizeof...(I)> tile_table(std::index_sequence<I...>) {
  return {&pass_tiles_avx512<((I / 2 / PASS_FORMS) & 4) != 0, ((I / 2 / PASS_FORMS) & 2) != 0,
                             ((I / 2 / PASS_FORMS) & 1) != 0, static_cast<int>(I / 2 % PASS_FORMS), I % 2 != 0>...};
}

}  // namespace

Kernels avx512_kernels(bool tiles) {
  Kernels k = avx512_plain_kernels();
  if (tiles) k.tiles = tile_table(std::make_index_sequence<2 * PASS_TABLE>{});
  return k;
}

}  // namespace qn::regex
#else
namespace qn::regex {
Kernels avx512_kernels(bool) { return baseline_kernels(); }
}  // namespace qn::regex
#endif
