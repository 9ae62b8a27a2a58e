// The bit-parallel matcher's loops for processors with AVX2. See
// regex_kernels.h.
#include "pattern/regex_kernels.h"

#if defined(__x86_64__)
#define QN_KERNEL_TARGET [[gnu::target("avx2")]]
#define QN_KERNEL_TABLE avx2_kernels
#define QN_KERNEL_NAME "avx2"
#include "pattern/regex_kernel_tier.h"
#else
namespace qn::regex {
Kernels avx2_kernels() { return baseline_kernels(); }
}  // namespace qn::regex
#endif
