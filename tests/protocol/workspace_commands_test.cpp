// glob and search through the built worker: exact response lines, counters
// in the envelope, and failures carrying their command's code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/worker_process.h"
#include "common/temp_tree.h"

namespace qn::testing {
namespace {

using testing_support::TempTree;

// Wraps s in quotes and puts a backslash before each quote and backslash in it. This is enough to
// write a temporary path into a JSON string.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(WorkerWorkspaceCommands, GlobAndSearchLines) {
  TempTree t;
  // The tree has no .git directory, so this .gitignore is not applied and notes.log is still
  // searched. The .ignore file does hide secret/.
  t.file(".gitignore", "*.log\n");
  t.file(".ignore", "secret/\n");
  t.file("src/main.rs", "fn main() {\r\n    println!(\"hi\");\r\n}\r\n");
  t.file("src/lib.rs", "pub fn lib() {}\n");
  t.file("notes.log", "fn in a log\n");
  t.file("secret/key.rs", "fn hidden() {}\n");
  // blob.bin is 3 bytes long and contains a NUL byte.
  t.file("blob.bin", std::string("fn\0", 3));
  const std::string root = quoted(t.path());
  // Both the object form and the array form of args are used here. Request 4 uses a lookahead that
  // the regex engine rejects, request 5 has a scope with "..", and request 6 has an unclosed
  // bracket as its glob.
  const std::string input =
      "{\"id\":1,\"command\":\"glob\",\"args\":{\"root\":" + root + ",\"pattern\":\"**/*.rs\"}}\n" +
      "{\"id\":2,\"command\":\"search\",\"args\":[" + root + ",\".\",\"^\\\\s*fn\\\\b\"]}\n" +
      "{\"id\":3,\"command\":\"search\",\"args\":{\"root\":" + root +
      ",\"pattern\":\"PRINTLN\",\"case_sensitive\":false,\"include\":\"src/*\"}}\n" +
      "{\"id\":4,\"command\":\"search\",\"args\":{\"root\":" + root + ",\"pattern\":\"(?=x)\"}}\n" +
      "{\"id\":5,\"command\":\"glob\",\"args\":{\"root\":" + root + ",\"path\":\"../\"}}\n" +
      "{\"id\":6,\"command\":\"glob\",\"args\":{\"root\":" + root + ",\"pattern\":\"[\"}}\n";
  WorkerRun run = run_worker(input);
  EXPECT_EQ(exit_code(run.status), 0);
  ASSERT_EQ(run.lines.size(), 6u);
  // No .git here, so .gitignore does not count while .ignore does.
  EXPECT_EQ(mask_duration(run.lines[0]),
            "{\"id\":1,\"ok\":true,\"data\":{\"complete\":true,\"matches\":[\"src/lib.rs\",\"src/main.rs\"],"
            "\"truncated\":false},\"metrics\":{\"durationMs\":D,\"filesScanned\":6,\"bytesScanned\":0}}");
  // Files in walk order; the binary file is read and counted but not searched.
  // .gitignore 6, .ignore 8, blob.bin 3, notes.log 12, src/lib.rs 16, src/main.rs 37.
  EXPECT_EQ(mask_duration(run.lines[1]),
            "{\"id\":2,\"ok\":true,\"data\":{\"complete\":true,\"matches\":["
            "{\"line\":1,\"path\":\"notes.log\",\"text\":\"fn in a log\"},"
            "{\"line\":1,\"path\":\"src/main.rs\",\"text\":\"fn main() {\"}]},"
            "\"metrics\":{\"durationMs\":D,\"filesScanned\":6,\"bytesScanned\":82}}");
  EXPECT_EQ(mask_duration(run.lines[2]),
            "{\"id\":3,\"ok\":true,\"data\":{\"complete\":true,\"matches\":["
            "{\"line\":2,\"path\":\"src/main.rs\",\"text\":\"println!(\\\"hi\\\");\"}]},"
            "\"metrics\":{\"durationMs\":D,\"filesScanned\":2,\"bytesScanned\":53}}");
  // The regex parse error spans several lines, and its line break comes back escaped as \n inside
  // the message.
  EXPECT_NE(run.lines[3].find("\"ok\":false,\"error\":{\"code\":\"SEARCH_FAILED\",\"message\":\"regex tidak valid: "
                              "regex parse error:\\n"),
            std::string::npos)
      << run.lines[3];
  // A search that fails reports zero files and zero bytes.
  EXPECT_NE(run.lines[3].find("\"filesScanned\":0,\"bytesScanned\":0}"), std::string::npos);
  EXPECT_EQ(mask_duration(run.lines[4]),
            "{\"id\":5,\"ok\":false,\"error\":{\"code\":\"GLOB_FAILED\",\"message\":"
            "\"scope harus berupa path relatif tanpa traversal\"},"
            "\"metrics\":{\"durationMs\":D,\"filesScanned\":0,\"bytesScanned\":0}}");
  EXPECT_NE(run.lines[5].find("\"code\":\"GLOB_FAILED\",\"message\":\"glob tidak valid: error parsing glob '[': "),
            std::string::npos)
      << run.lines[5];
}

}  // namespace
}  // namespace qn::testing
