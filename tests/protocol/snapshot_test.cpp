// The snapshot command through the built worker: exact response lines, and
// the digest cache living across requests of one process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include <string>
#include <thread>
#include <vector>

#include "common/worker_process.h"
#include "common/temp_tree.h"

namespace qn::testing {
namespace {

std::string ns(const struct timespec& ts) {
  return std::to_string(static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
}

// The record the worker must write for `rel` below `root`, without digest.
std::string record(const std::string& root, const std::string& rel, const std::string& shown, const char* kind,
                   const std::string& sha = "") {
  struct stat st;
  if (::lstat((root + "/" + rel).c_str(), &st) != 0) return "<missing " + rel + ">";
  std::string r = "{\"ctimeNs\":\"" + ns(st.st_ctim) + "\",\"gid\":" + std::to_string(st.st_gid) + ",\"kind\":\"" +
                  kind + "\",\"mode\":" + std::to_string(st.st_mode) + ",\"mtimeNs\":\"" + ns(st.st_mtim) +
                  "\",\"path\":\"" + shown + "\"";
  if (!sha.empty()) r += ",\"sha256\":\"" + sha + "\"";
  r += ",\"size\":" + std::to_string(st.st_size) + ",\"uid\":" + std::to_string(st.st_uid) + "}";
  return r;
}

TEST(WorkerSnapshot, ExactLinesAndCacheAcrossRequests) {
  qn::testing_support::TempTree d;
  qn::testing_support::make_dir(d / "sub");
  qn::testing_support::write_file(d / "sub/f", "hi");
  // A digest taken within the file system's clock tick of the file's last
  // change is not kept (the file may change again unseen in that tick), so
  // the file must be older than a tick for the second request to be a hit.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string root = d.path();
  const std::string req = "{\"id\":1,\"command\":\"snapshot\",\"args\":{\"root\":\"" + root + "\"}}\n";
  const std::string integ =
      "{\"id\":2,\"command\":\"snapshot\",\"args\":{\"root\":\"" + root + "\",\"mode\":\"integrity\",\"max_entries\":7}}\n";
  const std::string bad = "{\"id\":3,\"command\":\"snapshot\",\"args\":{\"root\":\"" + root + "\",\"mode\":\"x\"}}\n";
  const WorkerRun run = run_worker(req + integ + bad + req);
  ASSERT_EQ(exit_code(run.status), 0);
  ASSERT_EQ(run.lines.size(), 4u);

  const std::string sha = "8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4";  // "hi"
  const std::string evidence_entries = "[" + record(root, ".", "./", "dir") + "," + record(root, "sub", "sub/", "dir") +
                                       "," + record(root, "sub/f", "sub/f", "file", sha) + "]";
  const std::string integrity_entries = "[" + record(root, ".", "./", "dir") + "," +
                                        record(root, "sub", "sub/", "dir") + "," +
                                        record(root, "sub/f", "sub/f", "file") + "]";
  EXPECT_EQ(mask_duration(run.lines[0]),
            "{\"id\":1,\"ok\":true,\"data\":{\"cache\":{\"hits\":0,\"misses\":1},\"complete\":true,\"entries\":" +
                evidence_entries +
                ",\"errors\":[],\"maxEntries\":50000,\"mode\":\"evidence\"},"
                "\"metrics\":{\"durationMs\":D,\"filesScanned\":3,\"bytesScanned\":2}}");
  EXPECT_EQ(mask_duration(run.lines[1]),
            "{\"id\":2,\"ok\":true,\"data\":{\"cache\":{\"hits\":0,\"misses\":0},\"complete\":true,\"entries\":" +
                integrity_entries +
                ",\"errors\":[],\"maxEntries\":7,\"mode\":\"integrity\"},"
                "\"metrics\":{\"durationMs\":D,\"filesScanned\":3,\"bytesScanned\":0}}");
  EXPECT_EQ(mask_duration(run.lines[2]),
            "{\"id\":3,\"ok\":false,\"error\":{\"code\":\"SNAPSHOT_FAILED\",\"message\":\"mode snapshot tidak dikenal: x\"},"
            "\"metrics\":{\"durationMs\":D,\"filesScanned\":0,\"bytesScanned\":0}}");
  EXPECT_EQ(mask_duration(run.lines[3]),
            "{\"id\":1,\"ok\":true,\"data\":{\"cache\":{\"hits\":1,\"misses\":0},\"complete\":true,\"entries\":" +
                evidence_entries +
                ",\"errors\":[],\"maxEntries\":50000,\"mode\":\"evidence\"},"
                "\"metrics\":{\"durationMs\":D,\"filesScanned\":3,\"bytesScanned\":0}}");
}

TEST(WorkerSnapshot, ReadsNoCryptoConfigurationFile) {
  // The environment names a configuration file that is a pipe without a
  // writer: opening it for reading would never return.
  qn::testing_support::TempTree d;
  qn::testing_support::write_file(d / "f", "hi");
  const std::string conf = d / "conf.fifo";
  ASSERT_EQ(::mkfifo(conf.c_str(), 0644), 0);
  WorkerOptions options;
  options.set_env = {"OPENSSL_CONF=" + conf};
  WorkerProcess worker(options);
  worker.send("{\"id\":1,\"command\":\"snapshot\",\"args\":{\"root\":\"" + d.path() + "\"}}\n");
  const auto line = worker.read_line(std::chrono::seconds(20));
  ASSERT_TRUE(line.has_value()) << "no answer";
  EXPECT_NE(line->find("\"sha256\":\"8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4\""),
            std::string::npos)
      << *line;
}

}  // namespace
}  // namespace qn::testing
