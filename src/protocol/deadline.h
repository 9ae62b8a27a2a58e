// The deadline of a request's `timeoutMs`: a timer thread raises the stop
// flag when it passes, so that the loops that honour it pay one relaxed
// load per look and never read a clock.
#pragma once

#include <cstdint>

#include "support/clock.h"

namespace qn {

// Arms the deadline `timeout_ms` after `start` for as long as it lives; a
// `timeout_ms` of 0 arms nothing. One request runs at a time, so one armed
// deadline at a time is all there is. Once the destructor has returned the
// timer no longer raises the flag for this deadline, whatever it was about
// to do: a deadline cannot leak into the next request.
class DeadlineScope {
 public:
  DeadlineScope(MonoTime start, std::uint32_t timeout_ms);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  bool armed_ = false;
};

}  // namespace qn
