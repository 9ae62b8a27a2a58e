// The word loops of the bit-parallel matcher (regex_bits.h), the only code
// of the pattern layer written for vector units: one character's step over
// every position, a pass of several characters block by block, and the
// steps of one other distance. Written once (regex_kernel_loops.h) and
// compiled per tier of the processor's vector unit, each tier in an object
// of its own (regex_kernels_baseline.cpp, _avx2.cpp, _avx512.cpp), so the
// tiers build in parallel and every tier can be run on any machine that
// has its instructions.
//
// When: the tier is picked on the first match that needs it, by asking the
// processor (not by the loader's indirect functions, which run before a
// sanitizer's runtime is ready); tests may pick a lower one. Cost: a table
// of function pointers per tier, a pointer load per call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qn::regex {

// Characters stepped in one pass over the positions, block by block: a
// block's words stay in the nearest cache for all of them, so the steps'
// masks and the live positions are read from farther away once per pass
// rather than once per character.
inline constexpr std::uint32_t PASS_CHARS = 4;
inline constexpr std::uint32_t BLOCK_WORDS = 256;
// The most distances of step other than the plain ones a pass takes.
inline constexpr std::size_t MAX_PASS_DISTANCES = 32;

// What a step reads besides the live positions: per word, those with a
// step to the next position and to themselves, the first and the last.
struct PlainSteps {
  const std::uint64_t* to_next;
  const std::uint64_t* to_same;
  const std::uint64_t* first;
  const std::uint64_t* last;
};

// What one character's step in a pass reads besides the live positions,
// per word: the positions entered by a step from the one before (steps to
// the next position, moved onto their targets), those with a step to
// themselves, the first ones, the last ones after which a match ends
// where the assertions between this character and the one before hold,
// those whose class holds the character, and the positions entered by
// each other distance (`extra_in`, `words` apart). All for the assertions
// that hold there.
struct PassStep {
  const std::uint64_t* next_in;
  const std::uint64_t* same;
  const std::uint64_t* first;
  const std::uint64_t* guarded_last;
  const std::uint64_t* accepts;
  const std::uint64_t* extra_in;
};

// Forms of a pass beyond 0 to 2 other distances fused into one loop.
inline constexpr int ANY_EXTRAS = 3;
inline constexpr int CARRY_ONLY = 4;
inline constexpr std::size_t PASS_FORMS = 5;

// The distances other than the plain ones, as BitMatcher keeps them.
struct PassExtras {
  const std::int32_t* offset;
  const std::uint32_t* shift;
  std::size_t count;
  std::uint32_t words;
  // The runs of chains of skips (null when there are none): their
  // sources, bits, targets, and per word the sources in the word before
  // whose carry crosses into it.
  const std::uint64_t* carry_sources;
  const std::uint64_t* carry_run;
  const std::uint64_t* carry_targets;
  const std::uint64_t* carry_cross;
};

using StepFn = bool (*)(const PlainSteps&, const std::uint64_t*, std::uint64_t*, const std::uint64_t*,
                        const std::uint64_t*, std::uint32_t, bool&);
using PassFn = bool (*)(const PassStep*, std::uint32_t, const PassExtras&, const std::uint64_t*, const std::uint64_t*,
                        std::uint64_t*, std::uint32_t, std::uint64_t*, bool&);
using ShiftedFn = void (*)(std::uint64_t*, const std::uint64_t*, const std::uint64_t*, std::size_t, unsigned);
using MaskedFn = void (*)(std::uint64_t*, const std::uint64_t*, const std::uint64_t*, std::size_t);
using TileFn = bool (*)(const PassStep*, const PassExtras&, const std::uint64_t*, const std::uint64_t*, std::uint64_t*,
                        std::uint32_t, bool&);

// The forms of a pass, by
// PASS_FORMS * (4 * SAME + 2 * EVERY_NEXT + GUARDED_LAST) + form, the form
// being the number of other distances fused (0 to 2), ANY_EXTRAS or
// CARRY_ONLY.
inline constexpr std::size_t PASS_TABLE = 8 * PASS_FORMS;
constexpr std::size_t pass_index(bool same, bool every_next, bool guarded_last, int form) {
  return PASS_FORMS * (4 * std::size_t{same} + 2 * std::size_t{every_next} + std::size_t{guarded_last}) +
         static_cast<std::size_t>(form);
}

// One tier's loops.
struct Kernels {
  const char* name;
  StepFn plain;  // step_words without other steps
  StepFn other;  // with them
  std::array<PassFn, PASS_TABLE> pass;
  ShiftedFn or_shifted;
  MaskedFn or_masked;
  // By 2 * pass_index + ONE_KIND; null where the unit has no instructions
  // for them.
  std::array<TileFn, 2 * PASS_TABLE> tiles = {};
};

// The tiers, lowest first.
enum class KernelTier : std::uint8_t { Baseline, Avx2, Avx512 };

// Each tier's table, defined in the tier's own object. Calling one of its
// functions on a processor without the tier's instructions is an illegal
// instruction: go through kernels().
Kernels baseline_kernels();
Kernels avx2_kernels();
Kernels avx512_kernels(bool tiles);

// The loops in use: the highest tier the processor has, or the one a test
// asked for.
const Kernels& kernels();
KernelTier kernel_tier();
bool kernel_tier_supported(KernelTier tier);
// For tests: runs every later match with `tier`'s loops. False (and no
// change) when the processor lacks its instructions. Not for use while
// matches run on other threads.
bool use_kernel_tier(KernelTier tier);

}  // namespace qn::regex
