// The task pool: the ordered map, batches held like scoped locks, and the
// misuses that would otherwise wait forever.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/task_pool.h"

namespace qn {
namespace {

TEST(TaskPool, OrderedMapKeepsInputOrderAndUsesBigStacks) {
  start_task_pool();
  start_task_pool();  // ignored
  const unsigned hw = std::thread::hardware_concurrency();
  EXPECT_EQ(task_pool_threads(), hw == 0 ? 1u : hw);

  std::vector<int> in(300);
  for (int i = 0; i < 300; ++i) in[static_cast<std::size_t>(i)] = i;
  std::atomic<std::size_t> small_stacks{0};
  std::atomic<bool> on_caller{false};
  const auto caller = std::this_thread::get_id();
  // Early items take longest, so they finish last.
  std::vector<std::string> out = parallel_map(in, [&](int v) {
    if (v < 4) std::this_thread::sleep_for(std::chrono::milliseconds(30 - 5 * v));
    pthread_attr_t attr;
    size_t stack = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    if (stack < 8u * 1024 * 1024) ++small_stacks;
    if (std::this_thread::get_id() == caller) on_caller = true;
    return std::to_string(v * v);
  });
  ASSERT_EQ(out.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], std::to_string(i * i));
  EXPECT_EQ(small_stacks.load(), 0u);
  EXPECT_FALSE(on_caller.load());
  EXPECT_TRUE(parallel_map(std::vector<int>{}, [](int v) { return v; }).empty());
  // Many small batches back to back: no batch may see another's items.
  for (int round = 0; round < 2000; ++round) {
    std::vector<int> small{round, round + 1, round + 2};
    auto r = parallel_map(small, [](int v) { return v * 2; });
    ASSERT_EQ(r, (std::vector<int>{2 * round, 2 * round + 2, 2 * round + 4}));
  }
}

// Each call sleeps a little, so a batch that is not waited for is caught
// with calls still running.
std::function<void(std::size_t)> slow_count(std::atomic<std::size_t>& count) {
  return [&count](std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    count.fetch_add(1);
  };
}

TaskBatch open_batch(std::size_t n, const std::function<void(std::size_t)>& fn) { return TaskBatch(n, fn); }

TEST(TaskPool, BatchIsWaitedForWhereverItsScopeEnds) {
  constexpr std::size_t N = 40;
  std::atomic<std::size_t> count{0};
  const auto fn = slow_count(count);
  {
    TaskBatch batch(N, fn);
  }
  EXPECT_EQ(count.exchange(0), N) << "the destructor returned before every call";
  {
    TaskBatch batch(N, fn);
    batch.wait();
    EXPECT_EQ(count.exchange(0), N) << "wait() returned before every call";
  }  // a second wait does nothing
  {
    TaskBatch moved = open_batch(N, fn);  // returned from a function
    std::optional<TaskBatch> held;
    held.emplace(std::move(moved));
  }
  EXPECT_EQ(count.exchange(0), N) << "a moved batch was not waited for";
  // The slot is free again: a following batch opens and runs.
  task_pool_run(N, fn);
  EXPECT_EQ(count.load(), N);
}

TEST(TaskPool, BatchesOfTwoThreadsTakeTurns) {
  auto rounds = [](int salt, bool& ok) {
    ok = true;
    for (int round = 0; round < 300; ++round) {
      std::vector<int> in{round, salt, round + salt};
      const auto out = parallel_map(in, [](int v) { return v * 3; });
      if (out != std::vector<int>{3 * round, 3 * salt, 3 * (round + salt)}) ok = false;
    }
  };
  bool ok1 = false, ok2 = false;
  std::thread t1(rounds, 1000, std::ref(ok1));
  std::thread t2(rounds, 2000, std::ref(ok2));
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

// Either misuse would wait for itself forever; it ends the process at once,
// with a message that names it.
TEST(TaskPoolDeathTest, MisuseEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const std::function<void(std::size_t)> nothing = [](std::size_t) {};
  const std::function<void(std::size_t)> nested = [&](std::size_t) { task_pool_run(1, nothing); };
  EXPECT_DEATH(
      {
        TaskBatch first(4, nothing);
        TaskBatch second(4, nothing);
      },
      "a second batch opened on one thread");
  EXPECT_DEATH(task_pool_run(4, nested), "a batch opened from inside a pool task");
}

// A task that runs out of memory fails its batch, not the process: the
// other tasks finish or are skipped, wait() throws what the task threw, and
// the pool serves the next batch.
TEST(TaskPool, ATaskThatThrowsFailsItsBatchAndThePoolGoesOn) {
  start_task_pool();
  std::atomic<std::size_t> ran{0};
  const std::function<void(std::size_t)> throwing = [&](std::size_t i) {
    ++ran;
    if (i == 3) throw std::bad_alloc();
  };
  EXPECT_THROW(task_pool_run(64, throwing), std::bad_alloc);
  EXPECT_GE(ran.load(), 1u);
  // A batch held open, as search holds one while it walks on.
  {
    std::optional<TaskBatch> batch;
    batch.emplace(8, throwing);
    EXPECT_THROW(batch->wait(), std::bad_alloc);
  }
  std::vector<int> in{1, 2, 3};
  EXPECT_EQ(parallel_map(in, [](int v) { return v + 1; }), (std::vector<int>{2, 3, 4}));
  EXPECT_THROW(parallel_map(in, [](int v) -> int { if (v == 2) throw std::bad_alloc(); return v; }), std::bad_alloc);
  EXPECT_EQ(parallel_map(in, [](int v) { return v * 3; }), (std::vector<int>{3, 6, 9}));
}

}  // namespace
}  // namespace qn
