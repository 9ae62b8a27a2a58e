/*
 * Holds the process-wide stop reason; 0 means the request runs on.
 */
#include "support/stop.h"

namespace qn {

namespace detail {
std::atomic<std::uint8_t> g_stop_reason{0};
}

void request_stop(StopReason reason) noexcept {
  std::uint8_t expected = 0;
  // Exchanging only from 0 keeps the first reason; later calls change nothing until clear_stop
  // stores 0.
  detail::g_stop_reason.compare_exchange_strong(expected, static_cast<std::uint8_t>(reason),
                                                std::memory_order_relaxed);
}

void clear_stop() noexcept { detail::g_stop_reason.store(0, std::memory_order_relaxed); }

}  // namespace qn
