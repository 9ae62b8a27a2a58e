// The monotonic clock, and elapsed time as whole milliseconds.
#pragma once

#include <time.h>

namespace qn {

struct MonoTime {
  long long sec = 0;
  long nsec = 0;  // 0..999'999'999
};

inline MonoTime monotonic_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return MonoTime{static_cast<long long>(ts.tv_sec), ts.tv_nsec};
}

// Whole milliseconds from `start` to `end`, truncated: elapsed seconds x 1000
// plus elapsed nanoseconds / 1'000'000. An `end` before `start` gives 0.
inline unsigned __int128 elapsed_ms(MonoTime start, MonoTime end) {
  if (end.sec < start.sec || (end.sec == start.sec && end.nsec < start.nsec)) return 0;
  long long sec = end.sec - start.sec;
  long nsec = end.nsec - start.nsec;
  if (nsec < 0) {
    --sec;
    nsec += 1'000'000'000;
  }
  return static_cast<unsigned __int128>(sec) * 1000 + static_cast<unsigned __int128>(nsec / 1'000'000);
}

}  // namespace qn
