// A host that sends many distinct unknown \p{..} names must not make the
// worker grow: nothing is kept per name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/proc_status.h"
#include "common/worker_process.h"

namespace qn::testing {
namespace {

// Sends `count` searches, each naming a property nobody has, and checks
// every answer is the regex error.
void send_unknown_names(WorkerProcess& w, const std::string& root, int first, int count) {
  std::string batch;
  for (int i = first; i < first + count; ++i) {
    batch += "{\"id\":" + std::to_string(i) + ",\"command\":\"search\",\"args\":{\"root\":\"" + root +
             "\",\"pattern\":\"\\\\p{No_such_property_named_" + std::to_string(i) + "}\"}}\n";
    if (batch.size() > (1 << 16)) {
      w.send(std::move(batch));
      batch.clear();
    }
  }
  w.send(std::move(batch));
  for (int i = first; i < first + count; ++i) {
    const auto line = w.read_line();
    ASSERT_TRUE(line.has_value());
    ASSERT_NE(line->find("\"code\":\"SEARCH_FAILED\",\"message\":\"regex tidak valid: "), std::string::npos)
        << *line;
  }
}

TEST(PropertyNames, ManyUnknownNamesLeaveResidentMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
  char dir[] = "/tmp/qn-propnames-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  {
    WorkerProcess w;
    // The first requests settle the allocator and the worker's own state.
    send_unknown_names(w, dir, 0, 2000);
    const long before = resident_kib(w.pid());
    send_unknown_names(w, dir, 2000, 100000);
    const long after = resident_kib(w.pid());
    std::printf("resident memory: %ld KiB after 2,000 unknown names, %ld KiB after 100,000 more\n", before, after);
    ASSERT_GT(before, 0);
    // Keeping each name would cost several MiB here.
    EXPECT_LT(after - before, 1024);
    w.close_input();
    w.wait();
  }
  rmdir(dir);
}

}  // namespace
}  // namespace qn::testing
