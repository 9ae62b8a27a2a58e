// The running request's stop flag: set by its deadline, by a `cancel` line
// read while it runs, or by the host's going away; read by every long loop.
//
// The worker runs one request at a time, so one process-wide flag serves. A
// look is one relaxed atomic load, cheap enough for the inner loops of the
// matchers, the walk and the hashing; whoever sees it set stops at the next
// point where what it has so far is still a consistent answer. Pool threads
// read it too; the flag carries no data, so relaxed order is enough.
#pragma once

#include <atomic>
#include <cstdint>

namespace qn {

enum class StopReason : std::uint8_t {
  None = 0,
  Deadline = 1,   // the request's `timeoutMs` ran out
  Cancelled = 2,  // a `cancel` named the request
  HostGone = 3,   // the reader of standard output went away
};

namespace detail {
extern std::atomic<std::uint8_t> g_stop_reason;
}

// True once the running request has been told to stop.
inline bool stop_requested() noexcept {
  return detail::g_stop_reason.load(std::memory_order_relaxed) != 0;
}

// Why it was told to stop; None while it runs on.
inline StopReason stop_reason() noexcept {
  return static_cast<StopReason>(detail::g_stop_reason.load(std::memory_order_relaxed));
}

// Tells the running request to stop. The first reason wins, so a deadline
// that fires after a cancel does not rename the stop.
void request_stop(StopReason reason) noexcept;

// Clears the flag before the next request starts.
void clear_stop() noexcept;

}  // namespace qn
