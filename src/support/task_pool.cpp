#include "support/task_pool.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qn {

TaskPoolSlot task_pool_slot;

namespace {

constexpr std::size_t POOL_STACK_BYTES = 8u * 1024 * 1024;

// One batch of work at a time; workers sleep on `wake` between batches.
struct Pool {
  Mutex mu;
  CondVar wake;      // a new batch, or a thread started
  CondVar finished;  // the batch's last item returned
  bool started QN_GUARDED_BY(mu) = false;
  std::size_t threads QN_GUARDED_BY(mu) = 0;     // workers running
  std::size_t ready QN_GUARDED_BY(mu) = 0;       // workers that reached their loop
  std::uint64_t generation QN_GUARDED_BY(mu) = 0;  // bumped per batch
  const std::function<void(std::size_t)>* fn QN_GUARDED_BY(mu) = nullptr;
  std::size_t n QN_GUARDED_BY(mu) = 0;
  std::size_t done QN_GUARDED_BY(mu) = 0;    // items finished in this batch
  std::size_t active QN_GUARDED_BY(mu) = 0;  // workers inside the current batch
  // The first exception a task of the current batch threw; once set, the
  // batch's remaining tasks are skipped.
  std::exception_ptr failure QN_GUARDED_BY(mu);
  std::atomic<bool> failed{false};
  // Next index to hand out. Reset only while no worker is inside a batch
  // (active == 0), so a worker never sees another batch's count.
  std::atomic<std::size_t> next{0};
  // Held by the open batch, from its construction to its wait, so batches
  // of different threads take turns. Locked and unlocked in different
  // functions, hence not a scoped Mutex.
  std::mutex batch_mu;
};

Pool* g_pool = nullptr;

// Whether this thread has a batch open, and whether it is a pool worker.
thread_local bool t_batch_open = false;
thread_local bool t_pool_worker = false;

[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "task pool misuse: %s\n", what);
  std::abort();
}

// The worker never forks, but its tests do: they fork to drop privileges and
// then run commands, which use the pool, in the child. A forked child has
// none of the parent's workers, so it gets a fresh, unstarted pool (started
// again on first use) instead of one whose batches would wait forever.
// Taking both locks around the fork keeps the child from inheriting one
// held by a thread that does not exist there.
void before_fork() QN_NO_THREAD_SAFETY_ANALYSIS {
  g_pool->batch_mu.lock();
  g_pool->mu.lock();
}
void after_fork_parent() QN_NO_THREAD_SAFETY_ANALYSIS {
  g_pool->mu.unlock();
  g_pool->batch_mu.unlock();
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
  t_pool_worker = true;
  Pool& p = pool();
  p.mu.lock();
  ++p.ready;
  p.wake.notify_all();
  std::uint64_t seen = p.generation;
  for (;;) {
    while (p.generation == seen) p.wake.wait(p.mu);
    seen = p.generation;
    // A worker that wakes after the batch it was called for has ended must
    // not touch the next index counter: the caller may be reusing it.
    if (p.fn == nullptr) continue;
    const auto* fn = p.fn;
    const std::size_t n = p.n;
    ++p.active;
    p.mu.unlock();
    std::size_t mine = 0;
    for (;;) {
      const std::size_t i = p.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) break;
      ++mine;
      if (p.failed.load(std::memory_order_relaxed)) continue;
      try {
        (*fn)(i);
      } catch (...) {
        MutexLock lk(p.mu);
        if (!p.failure) p.failure = std::current_exception();
        p.failed.store(true, std::memory_order_relaxed);
      }
    }
    p.mu.lock();
    p.done += mine;
    --p.active;
    if (p.done == n && p.active == 0) p.finished.notify_all();
  }
  return nullptr;
}

}  // namespace

void start_task_pool() {
  Pool& p = pool();
  MutexLock lk(p.mu);
  if (!p.started) {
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
  }
  // Every caller, not only the one that started the workers, waits until
  // all of them wait for work: a worker takes the batch count current when
  // it arrives as already seen, so a batch opened by another thread before
  // then would reach no worker and never end.
  while (p.ready != p.threads) p.wake.wait(p.mu);
}

std::size_t task_pool_threads() {
  start_task_pool();
  Pool& p = pool();
  MutexLock lk(p.mu);
  return p.threads;
}

TaskBatch::TaskBatch(std::size_t n, const std::function<void(std::size_t)>& fn) : owner_(std::this_thread::get_id()) {
  if (t_pool_worker) misuse("a batch opened from inside a pool task");
  if (t_batch_open) misuse("a second batch opened on one thread");
  start_task_pool();
  Pool& p = pool();
  p.batch_mu.lock();  // released by wait()
  t_batch_open = true;
  open_ = true;
  MutexLock lk(p.mu);
  if (p.threads == 0 || n == 0) {
    // No worker could be started: do the work here rather than never.
    try {
      for (std::size_t i = 0; i < n; ++i) fn(i);
    } catch (...) {
      failure_ = std::current_exception();
    }
    return;
  }
  p.fn = &fn;
  p.n = n;
  p.done = 0;
  p.failure = nullptr;
  p.failed.store(false, std::memory_order_relaxed);
  p.next.store(0, std::memory_order_relaxed);
  ++p.generation;
  on_pool_ = true;
  p.wake.notify_all();
}

TaskBatch::TaskBatch(TaskBatch&& other) noexcept
    : failure_(std::move(other.failure_)),
      open_(std::exchange(other.open_, false)),
      on_pool_(other.on_pool_),
      owner_(other.owner_) {}

TaskBatch::~TaskBatch() { finish(); }

std::exception_ptr TaskBatch::finish() noexcept {
  if (!open_) return nullptr;
  if (owner_ != std::this_thread::get_id()) misuse("a batch waited for on another thread");
  Pool& p = pool();
  std::exception_ptr failure = std::move(failure_);
  if (on_pool_) {
    MutexLock lk(p.mu);
    while (p.fn != nullptr && !(p.done == p.n && p.active == 0)) p.finished.wait(p.mu);
    p.fn = nullptr;
    if (!failure) failure = std::move(p.failure);
    p.failure = nullptr;
  }
  open_ = false;
  t_batch_open = false;
  p.batch_mu.unlock();
  return failure;
}

void TaskBatch::wait() {
  if (std::exception_ptr failure = finish()) std::rethrow_exception(failure);
}

void task_pool_run(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  TaskBatch batch(n, fn);
  batch.wait();
}

}  // namespace qn
