// The process-wide parallel task pool.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace qn {

// Starts the pool's threads (8 MiB stacks, default count) and waits until all
// have started. A second call, or a thread that fails to start, is ignored.
void start_task_pool();

// Number of worker threads running (starts the pool first if needed).
std::size_t task_pool_threads();

// Calls fn(i) for every i in [0, n) on the pool's workers and returns when all
// calls have returned. Indices are handed out one at a time, so one slow item
// never holds back a worker's share. Called from one thread at a time; fn must
// not call back into the pool.
void task_pool_run(std::size_t n, const std::function<void(std::size_t)>& fn);

// task_pool_run in two halves, so the caller can work while the pool does:
// task_pool_start hands out the calls and returns at once; task_pool_wait
// returns when all have returned. `fn` must outlive the wait, and every start
// must be followed by exactly one wait on the same thread.
void task_pool_start(std::size_t n, const std::function<void(std::size_t)>& fn);
void task_pool_wait();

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
