// The process-wide parallel task pool.
//
// Rules of use:
//  - Work reaches the pool as one batch at a time: a TaskBatch, open from its
//    construction until it is waited for (by wait() or its destructor).
//  - A thread has at most one batch open. Opening a second one on the same
//    thread, or opening one from inside a pool task, ends the process with a
//    message: either would wait for itself forever. A Clang build also
//    reports two batches open in one scope at compile time.
//  - Batches from different threads take turns: a second thread's batch
//    starts when the first one has been waited for.
//  - The function handed to a batch runs on several threads at once; what it
//    shares with other calls it must guard itself. Each call should write
//    only its own slot of the output.
//  - The calling thread does not run tasks: it is free to work while the
//    pool does, until it waits.
//  - A task that throws (running out of memory is the one to expect) does
//    not end the process: the batch's remaining tasks are skipped and wait()
//    throws the first exception once every running task has returned, so
//    that the request fails and its memory is given back. A batch left to
//    its destructor drops such an exception: wait for it explicitly
//    wherever its outputs are read.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "support/thread_annotations.h"

namespace qn {

// Starts the pool's threads (8 MiB stacks, default count) and waits until all
// have started. A second call, or a thread that fails to start, is ignored.
void start_task_pool();

// Number of worker threads running (starts the pool first if needed).
std::size_t task_pool_threads();

// Stands for "this thread has a batch open", for Clang's analysis only.
class QN_CAPABILITY("task pool batch") TaskPoolSlot {};
extern TaskPoolSlot task_pool_slot;

// One batch on the pool, held like a scoped lock: the constructor hands out
// fn(i) for every i in [0, n) and returns at once; wait(), or else the
// destructor, returns when every call has returned. Indices are handed out
// one at a time, so one slow item never holds back a worker's share. `fn`
// must outlive the wait. A batch may be moved (to keep it in a member), but
// it is waited for on the thread that opened it.
class QN_SCOPED_CAPABILITY TaskBatch {
 public:
  TaskBatch(std::size_t n, const std::function<void(std::size_t)>& fn) QN_ACQUIRE(task_pool_slot);
  ~TaskBatch() QN_RELEASE();
  TaskBatch(TaskBatch&& other) noexcept;
  TaskBatch& operator=(TaskBatch&&) = delete;
  TaskBatch(const TaskBatch&) = delete;
  TaskBatch& operator=(const TaskBatch&) = delete;

  // Returns when every call has returned, then throws what the first
  // failed call threw, if any. A second wait does nothing.
  void wait();

 private:
  // wait() without the throw; the first failure, or null.
  std::exception_ptr finish() noexcept;

  std::exception_ptr failure_;  // thrown by a call run in the constructor
  bool open_ = false;          // not yet waited for (false once moved from)
  bool on_pool_ = false;       // handed to the workers (else run in the constructor)
  std::thread::id owner_;      // the thread that opened it
};

// A batch waited for at once: fn(i) for every i in [0, n); throws as wait()
// does.
void task_pool_run(std::size_t n, const std::function<void(std::size_t)>& fn) QN_EXCLUDES(task_pool_slot);

// Ordered parallel map: out[i] = fn(std::move(in[i])), computed on the pool,
// results in input order whatever order they finish in. Each result is
// written straight into its slot, so the output type must be
// default-constructible.
template <typename In, typename Fn>
auto parallel_map(std::vector<In> in, Fn fn) -> std::vector<decltype(fn(std::move(in[0])))> {
  std::vector<decltype(fn(std::move(in[0])))> out(in.size());
  task_pool_run(in.size(), [&](std::size_t i) { out[i] = fn(std::move(in[i])); });
  return out;
}

}  // namespace qn
