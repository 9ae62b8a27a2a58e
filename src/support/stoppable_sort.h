// Sorting a large array with looks at the stop flag: a directory of a
// million names takes seconds to sort when the names miss the cache, far
// longer than a stop may wait.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "support/stop.h"

namespace qn {

// Sorts `v` by `less` unless the running request is told to stop first:
// runs of a few thousand elements are sorted one at a time, then merged
// pass by pass, with a look at the flag between runs and every few thousand
// elements merged. An array of one run is one std::sort, as before.
// Returns false when it stopped: `v` then holds its elements in no
// particular order. Equal elements may be reordered.
template <typename T, typename Less>
bool sort_unless_stopped(std::vector<T>& v, Less less) {
  constexpr std::size_t RUN = 4096;
  const std::size_t n = v.size();
  if (n <= RUN) {
    std::sort(v.begin(), v.end(), less);
    return true;
  }
  for (std::size_t lo = 0; lo < n; lo += RUN) {
    if (stop_requested()) return false;
    std::sort(v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(std::min(lo + RUN, n)),
              less);
  }
  std::vector<T> other(n);
  T* src = v.data();
  T* dst = other.data();
  for (std::size_t width = RUN; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (k % RUN == 0 && stop_requested()) {
          // `src` holds every element; `v` must too.
          if (src != v.data()) std::copy(src, src + n, v.data());
          return false;
        }
        dst[k++] = less(src[j], src[i]) ? src[j++] : src[i++];
      }
      k = std::copy(src + i, src + mid, dst + k) - dst;
      std::copy(src + j, src + hi, dst + k);
    }
    std::swap(src, dst);
  }
  if (src != v.data()) std::copy(src, src + n, v.data());
  return true;
}

}  // namespace qn
