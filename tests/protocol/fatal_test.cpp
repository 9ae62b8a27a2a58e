// Fatal failures that are not I/O failures: an exception nothing catches
// (memory running out) ends the worker like an I/O failure does, with one
// "Error: " line on standard error and status 1.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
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

// Memory running out inside a working command is that request's failure:
// it answers with the command's code, gives its memory back, and the worker
// goes on answering.
TEST(FatalFailure, OutOfMemoryInACommandFailsOnlyThatRequest) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator reports exhaustion itself instead of throwing";
#endif
  // 5,000 files with long names: their records need megabytes.
  char tmpl[] = "/tmp/qn-oom-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string name(240, 'n');
  for (int i = 0; i < 5000; ++i) std::ofstream(root + "/" + name + std::to_string(i));
  ::mkdir((root + "/small").c_str(), 0755);
  std::ofstream(root + "/small/s.txt") << "NEEDLE\n";

  WorkerProcess w;
  w.send("[1,\"ping\"]\n");
  ASSERT_TRUE(w.read_line().has_value());
  const long long vm = vm_size_bytes(w.pid());
  ASSERT_GT(vm, 0);
  const rlimit lim{static_cast<rlim_t>(vm + (1 << 20)), static_cast<rlim_t>(vm + (1 << 20))};
  ASSERT_EQ(::prlimit(w.pid(), RLIMIT_AS, &lim, nullptr), 0);
  for (const char* mode : {"evidence", "integrity"}) {
    w.send("{\"id\":2,\"command\":\"snapshot\",\"args\":{\"root\":\"" + root + "\",\"mode\":\"" + mode + "\"}}\n");
    const auto failed = w.read_line();
    ASSERT_TRUE(failed.has_value()) << mode;
    EXPECT_NE(failed->find("\"ok\":false,\"error\":{\"code\":\"SNAPSHOT_FAILED\",\"message\":\"memori tidak cukup\"}"),
              std::string::npos)
        << *failed;
  }
  w.send("[3,\"ping\"]\n");
  const auto pong = w.read_line();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->rfind("{\"id\":3,\"ok\":true", 0), 0u) << *pong;
  w.send("{\"id\":4,\"command\":\"search\",\"args\":{\"root\":\"" + root + "\",\"path\":\"small\",\"pattern\":\"NEEDLE\"}}\n");
  const auto found = w.read_line();
  ASSERT_TRUE(found.has_value());
  EXPECT_NE(found->find("\"complete\":true,\"matches\":[{\"line\":1,\"path\":\"small/s.txt\""), std::string::npos) << *found;
  w.close_input();
  EXPECT_TRUE(w.read_remaining_lines().empty());
  EXPECT_EQ(exit_code(w.wait()), 0);
  EXPECT_EQ(w.stderr_text(), "");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qn::testing
