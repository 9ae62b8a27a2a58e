// The search command through the built worker: the wire form of records,
// failures and counters.
#include <gtest/gtest.h>

#include <string>

#include "common/worker_process.h"
#include "common/temp_tree.h"

namespace qn::testing {
namespace {

TEST(SearchWire, RecordsFailuresAndCounters) {
  testing_support::TempTree t;
  // The leading spaces and the trailing tab and CR are not part of the expected "needle one". This
  // file is 19 bytes and b.bin is 7, which gives the 26 bytesScanned.
  t.file("src/a.txt", "  needle one\t\r\nhay\n");
  // The NUL byte keeps this file's "needle" out of the matches, yet it still counts toward
  // filesScanned and bytesScanned.
  t.file("b.bin", std::string("needle\0", 7));
  const std::string root = t.path();
  // After C++ and JSON unescaping, the worker receives the regex need\w+.
  const std::string input =
      "{\"id\":1,\"command\":\"search\",\"args\":{\"root\":\"" + root + "\",\"pattern\":\"need\\\\w+\"}}\n" +
      "{\"id\":2,\"command\":\"search\",\"args\":{\"root\":\"" + root + "\",\"pattern\":\"(?!x)\"}}\n" +
      "{\"id\":3,\"command\":\"search\",\"args\":{\"root\":\"" + root +
      "\",\"pattern\":\"x\",\"include\":null,\"case_sensitive\":false}}\n" +
      "{\"id\":4,\"command\":\"search\",\"args\":{\"root\":\"" + root + "\",\"pattern\":\"\"}}\n";
  const WorkerRun run = run_worker(input);
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(mask_duration(run.lines[0]),
            "{\"id\":1,\"ok\":true,\"data\":{\"complete\":true,\"matches\":[{\"line\":1,\"path\":\"src/a.txt\","
            "\"text\":\"needle one\"}]},\"metrics\":{\"durationMs\":D,\"filesScanned\":2,\"bytesScanned\":26}}");
  // Look-around is refused at parse time, before any file is read, so both counters stay 0.
  EXPECT_EQ(mask_duration(run.lines[1]),
            "{\"id\":2,\"ok\":false,\"error\":{\"code\":\"SEARCH_FAILED\",\"message\":\"regex tidak valid: regex "
            "parse error:\\n    (?!x)\\n    ^^^\\nerror: look-around is not supported\"},\"metrics\":{\"durationMs\":"
            "D,\"filesScanned\":0,\"bytesScanned\":0}}");
  EXPECT_EQ(mask_duration(run.lines[2]),
            "{\"id\":3,\"ok\":true,\"data\":{\"complete\":true,\"matches\":[]},\"metrics\":{\"durationMs\":D,"
            "\"filesScanned\":2,\"bytesScanned\":26}}");
  // An empty pattern fails early with zero counters, like the bad regex.
  EXPECT_EQ(mask_duration(run.lines[3]),
            "{\"id\":4,\"ok\":false,\"error\":{\"code\":\"SEARCH_FAILED\",\"message\":\"pattern kosong\"},"
            "\"metrics\":{\"durationMs\":D,\"filesScanned\":0,\"bytesScanned\":0}}");
  // Failed requests still leave the worker ending with status 0.
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace qn::testing
