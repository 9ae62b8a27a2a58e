// Fatal failures that are not I/O failures: an exception nothing catches
// (memory running out) ends the worker like an I/O failure does, with one
// "Error: " line on standard error and status 1.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/worker_process.h"

namespace qn::testing {
namespace {

// The worker's address space in bytes, from /proc.
long long vm_size_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      long long kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return -1;
}

TEST(FatalFailure, OutOfMemoryEndsWithOneErrorLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator reports exhaustion itself instead of throwing";
#endif
  WorkerOptions o;
  o.set_env = {"QORVANE_NATIVE_FAULT_TEST=1"};
  WorkerProcess w(o);
  w.send("[1,\"ping\"]\n");
  ASSERT_TRUE(w.read_line().has_value());  // started: pool, cache, buffers
  // One MiB more than the worker holds now: its 2 MiB answer cannot be built.
  const long long vm = vm_size_bytes(w.pid());
  ASSERT_GT(vm, 0);
  const rlimit lim{static_cast<rlim_t>(vm + (1 << 20)), static_cast<rlim_t>(vm + (1 << 20))};
  ASSERT_EQ(::prlimit(w.pid(), RLIMIT_AS, &lim, nullptr), 0);
  w.send("[2,\"__test_oversized\"]\n");
  w.close_input();
  EXPECT_TRUE(w.read_remaining_lines().empty());
  EXPECT_EQ(exit_code(w.wait()), 1);
  EXPECT_EQ(w.stderr_text(), "Error: out of memory\n");
}

}  // namespace
}  // namespace qn::testing
