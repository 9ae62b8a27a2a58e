// One tier's table of the bit-parallel matcher's loops: included once by
// each tier's object, with QN_KERNEL_TARGET set to the attribute that lets
// the tier's instructions into its functions (empty for the baseline) and
// QN_KERNEL_TABLE to the name of the function that returns the table.
//
// Cost: 2 steps, 40 pass forms and 2 helpers per tier, a few seconds of
// compiling each.
#include <utility>

#include "pattern/regex_kernel_loops.h"

#if !defined(QN_KERNEL_TABLE)
#error "define QN_KERNEL_TARGET and QN_KERNEL_TABLE before including this file"
#endif

namespace qn::regex {
namespace {

template <bool OTHER>
QN_KERNEL_TARGET bool tier_step(const PlainSteps& steps, const std::uint64_t* live, std::uint64_t* out,
                                const std::uint64_t* other, const std::uint64_t* accepts, std::uint32_t words,
                                bool& ended) {
  return step_words<OTHER>(steps, live, out, other, accepts, words, ended);
}

template <bool SAME, bool EVERY_NEXT, bool GUARDED_LAST, int EXTRAS>
QN_KERNEL_TARGET bool tier_pass(const PassStep* steps, std::uint32_t k, const PassExtras& extras,
                                const std::uint64_t* last, const std::uint64_t* live, std::uint64_t* out,
                                std::uint32_t words, std::uint64_t* scratch, bool& ended) {
  return pass_words<SAME, EVERY_NEXT, GUARDED_LAST, EXTRAS>(steps, k, extras, last, live, out, words, scratch, ended);
}

QN_KERNEL_TARGET void tier_or_shifted(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* m,
                                      std::size_t n, unsigned s) {
  or_shifted_words(out, a, m, n, s);
}

QN_KERNEL_TARGET void tier_or_masked(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* m,
                                     std::size_t n) {
  or_masked_words(out, a, m, n);
}

template <std::size_t... I>
std::array<PassFn, sizeof...(I)> tier_pass_table(std::index_sequence<I...>) {
  return {&tier_pass<((I / PASS_FORMS) & 4) != 0, ((I / PASS_FORMS) & 2) != 0, ((I / PASS_FORMS) & 1) != 0,
                     static_cast<int>(I % PASS_FORMS)>...};
}

}  // namespace

Kernels QN_KERNEL_TABLE() {
  return Kernels{QN_KERNEL_NAME, tier_step<false>, tier_step<true>, tier_pass_table(std::make_index_sequence<PASS_TABLE>{}),
                 tier_or_shifted, tier_or_masked};
}

}  // namespace qn::regex
