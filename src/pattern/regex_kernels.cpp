// Picks the bit-parallel matcher's loops for this processor, once, and
// lets tests pick a lower tier. See regex_kernels.h.
#include "pattern/regex_kernels.h"

#include <atomic>

namespace qn::regex {

namespace {

struct Tiers {
  KernelTier best = KernelTier::Baseline;
  bool tiles = false;  // AVX-512 with the pair shifts of VBMI2
  Kernels table[3];
};

const Tiers& tiers() {
  static const Tiers t = [] {
    Tiers t;
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) t.best = KernelTier::Avx2;
    if (__builtin_cpu_supports("avx512f")) t.best = KernelTier::Avx512;
    t.tiles = t.best == KernelTier::Avx512 && __builtin_cpu_supports("avx512vbmi2");
#endif
    t.table[0] = baseline_kernels();
    t.table[1] = t.best >= KernelTier::Avx2 ? avx2_kernels() : t.table[0];
    t.table[2] = t.best >= KernelTier::Avx512 ? avx512_kernels(t.tiles) : t.table[1];
    return t;
  }();
  return t;
}

// Null until the first match asks (then the best tier), or a test picks.
std::atomic<const Kernels*> g_in_use{nullptr};
std::atomic<KernelTier> g_tier{KernelTier::Baseline};

}  // namespace

const Kernels& kernels() {
  if (const Kernels* k = g_in_use.load(std::memory_order_acquire)) return *k;
  const Tiers& t = tiers();
  g_tier.store(t.best, std::memory_order_relaxed);
  const Kernels* expected = nullptr;
  g_in_use.compare_exchange_strong(expected, &t.table[static_cast<int>(t.best)], std::memory_order_acq_rel);
  return *g_in_use.load(std::memory_order_acquire);
}

KernelTier kernel_tier() {
  (void)kernels();
  return g_tier.load(std::memory_order_relaxed);
}

bool kernel_tier_supported(KernelTier tier) { return tier <= tiers().best; }

bool use_kernel_tier(KernelTier tier) {
  if (!kernel_tier_supported(tier)) return false;
  g_tier.store(tier, std::memory_order_relaxed);
  g_in_use.store(&tiers().table[static_cast<int>(tier)], std::memory_order_release);
  return true;
}

}  // namespace qn::regex
