#include "protocol/deadline.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/stop.h"

namespace qn {

namespace {

using Clock = std::chrono::steady_clock;

// One thread for the whole process, started by the first deadline: most
// hosts never set one. It sleeps until the armed deadline or a change of it.
class Timer {
 public:
  Timer() : thread_([this] { run(); }) { thread_.detach(); }

  void arm(Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mu_);
    at_ = at;
    armed_ = true;
    cv_.notify_one();
  }

  // Under the lock the timer raises the flag only while armed, so after
  // this returns it cannot raise it for the deadline just taken back.
  void disarm() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = false;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!armed_) {
        cv_.wait(lock);
        continue;
      }
      if (Clock::now() >= at_) {
        request_stop(StopReason::Deadline);
        armed_ = false;
        continue;
      }
      cv_.wait_until(lock, at_);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point at_{};
  bool armed_ = false;
  std::thread thread_;
};

Timer& timer() {
  // Never destroyed: its detached thread may still wait on it while the
  // process exits.
  static Timer* t = new Timer();
  return *t;
}

}  // namespace

DeadlineScope::DeadlineScope(MonoTime start, std::uint32_t timeout_ms) {
  if (timeout_ms == 0) return;
  // The steady clock reads CLOCK_MONOTONIC, the clock of `start`.
  const Clock::time_point at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::seconds(start.sec) + std::chrono::nanoseconds(start.nsec))) +
                               std::chrono::milliseconds(timeout_ms);
  timer().arm(at);
  armed_ = true;
}

DeadlineScope::~DeadlineScope() {
  if (armed_) timer().disarm();
}

}  // namespace qn
