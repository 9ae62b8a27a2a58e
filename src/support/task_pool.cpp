#include "support/task_pool.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qn {

namespace {

constexpr std::size_t POOL_STACK_BYTES = 8u * 1024 * 1024;

// One batch of work at a time; workers sleep on `wake` between batches.
struct Pool {
  std::mutex mu;
  std::condition_variable wake;       // a new batch, or a thread started
  std::condition_variable finished;   // the batch's last item returned
  bool started = false;
  std::size_t threads = 0;            // workers running
  std::size_t ready = 0;              // workers that reached their loop
  std::uint64_t generation = 0;       // bumped per batch
  const std::function<void(std::size_t)>* fn = nullptr;
  std::size_t n = 0;
  std::atomic<std::size_t> next{0};   // next index to hand out
  std::size_t done = 0;               // items finished in this batch
  std::size_t active = 0;             // workers inside the current batch
  std::mutex run_mu;                  // serialises callers of task_pool_run
};

Pool* g_pool = nullptr;

// A forked child has none of the parent's workers: it gets a fresh, unstarted
// pool (started again on first use) instead of one that would wait forever.
void before_fork() {
  g_pool->run_mu.lock();
  g_pool->mu.lock();
}
void after_fork_parent() {
  g_pool->mu.unlock();
  g_pool->run_mu.unlock();
}
void after_fork_child() { g_pool = new Pool; }

Pool& pool() {
  static bool once = [] {
    g_pool = new Pool;  // never destroyed: workers may outlive main's statics
    ::pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    return true;
  }();
  (void)once;
  return *g_pool;
}

void* worker_main(void*) {
  Pool& p = pool();
  std::unique_lock<std::mutex> lk(p.mu);
  ++p.ready;
  p.wake.notify_all();
  std::uint64_t seen = p.generation;
  for (;;) {
    p.wake.wait(lk, [&] { return p.generation != seen; });
    seen = p.generation;
    // A worker that wakes after the batch it was called for has ended must
    // not touch the next index counter: the caller may be reusing it.
    if (p.fn == nullptr) continue;
    const auto* fn = p.fn;
    const std::size_t n = p.n;
    ++p.active;
    lk.unlock();
    std::size_t mine = 0;
    for (;;) {
      const std::size_t i = p.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) break;
      (*fn)(i);
      ++mine;
    }
    lk.lock();
    p.done += mine;
    --p.active;
    if (p.done == n && p.active == 0) p.finished.notify_all();
  }
  return nullptr;
}

}  // namespace

void start_task_pool() {
  Pool& p = pool();
  std::unique_lock<std::mutex> lk(p.mu);
  if (p.started) return;
  p.started = true;
  unsigned want = std::thread::hardware_concurrency();
  if (want == 0) want = 1;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, POOL_STACK_BYTES);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (unsigned k = 0; k < want; ++k) {
    pthread_t t;
    if (pthread_create(&t, &attr, worker_main, nullptr) != 0) break;
    ++p.threads;
  }
  pthread_attr_destroy(&attr);
  p.wake.wait(lk, [&] { return p.ready == p.threads; });
}

std::size_t task_pool_threads() {
  start_task_pool();
  Pool& p = pool();
  std::lock_guard<std::mutex> lk(p.mu);
  return p.threads;
}

void task_pool_start(std::size_t n, const std::function<void(std::size_t)>& fn) {
  start_task_pool();
  Pool& p = pool();
  p.run_mu.lock();  // held until task_pool_wait()
  std::unique_lock<std::mutex> lk(p.mu);
  if (p.threads == 0) {
    // No worker could be started: do the work here rather than never.
    lk.unlock();
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  p.fn = &fn;
  p.n = n;
  p.done = 0;
  p.next.store(0, std::memory_order_relaxed);
  ++p.generation;
  p.wake.notify_all();
}

void task_pool_wait() {
  Pool& p = pool();
  {
    std::unique_lock<std::mutex> lk(p.mu);
    p.finished.wait(lk, [&] { return p.fn == nullptr || (p.done == p.n && p.active == 0); });
    p.fn = nullptr;
  }
  p.run_mu.unlock();
}

void task_pool_run(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  task_pool_start(n, fn);
  task_pool_wait();
}

}  // namespace qn
