// Invariants of the pattern layer's matchers (padding that a step's reach
// relies on, indices into tables built at compile time, the shape a route
// promises), checked in debug and sanitizer builds: a broken one is a bug
// of ours, so the process stops at once with the condition and where it
// failed, rather than answer wrongly. In Release builds the condition is
// not even evaluated, so a check costs nothing where it matters.
#pragma once

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QN_PATTERN_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QN_PATTERN_CHECKS 1
#endif
#endif

#if defined(QN_PATTERN_CHECKS)
#include <cstdio>
#include <cstdlib>

namespace qn::detail {
[[noreturn, gnu::cold]] inline void pattern_invariant_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "pattern invariant broken at %s:%d: %s\n", file, line, what);
  std::abort();
}
}  // namespace qn::detail

#define QN_PATTERN_INVARIANT(cond) \
  ((cond) ? static_cast<void>(0) : ::qn::detail::pattern_invariant_failed(#cond, __FILE__, __LINE__))
#else
#define QN_PATTERN_INVARIANT(cond) static_cast<void>(0)
#endif
