#include "protocol/fault.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/stop.h"

namespace qn {

bool fault_test_enabled() {
  const char* v = std::getenv(FAULT_TEST_ENV);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void test_hang_sleep() {
  // Slept in short steps up to an absolute end, so that a signal cannot
  // shorten it and a stop (deadline, cancel, host gone) ends it within a
  // step.
  constexpr long STEP_NS = 10'000'000;
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += static_cast<time_t>(TEST_HANG_SECONDS);
  for (;;) {
    if (stop_requested()) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) return;
    timespec step = now;
    step.tv_nsec += STEP_NS;
    if (step.tv_nsec >= 1'000'000'000) {
      step.tv_nsec -= 1'000'000'000;
      ++step.tv_sec;
    }
    if (step.tv_sec > end.tv_sec || (step.tv_sec == end.tv_sec && step.tv_nsec > end.tv_nsec)) step = end;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &step, nullptr) == EINTR) {
    }
  }
}

JsonValue test_oversized_document() {
  JsonValue d = JsonValue::object();
  d.set("payload", JsonValue::string(std::string(TEST_OVERSIZED_BYTES, 'x')));
  return d;
}

}  // namespace qn
