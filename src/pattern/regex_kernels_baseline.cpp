// The bit-parallel matcher's loops for any x86-64 processor (and any other
// processor): what the compiler makes of them with the baseline's vector
// unit. See regex_kernels.h.
#define QN_KERNEL_TARGET
#define QN_KERNEL_TABLE baseline_kernels
#define QN_KERNEL_NAME "baseline"
#include "pattern/regex_kernel_tier.h"
