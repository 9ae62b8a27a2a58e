// The command line: the worker proper takes no arguments, `--version` and
// `--help` answer people and package managers, anything else is a usage
// error that must never look like a worker that answered.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_tree.h"

// Declared here so that posix_spawn can pass the test's own environment on to the worker
// unchanged.
extern char** environ;

namespace {

// The exit status is the worker's exit code, or -1 when it did not exit normally (for example,
// killed by a signal), so a crash never passes as status 0 or 2.
struct Outcome {
  std::string out, err;
  int status = -1;
};

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the worker with `args` on `input`, its output in files so that
// nothing can block.
Outcome run(const std::vector<std::string>& args, const std::string& input) {
  qn::testing_support::TempTree dir;
  const std::string in = dir.path() + "/in", out = dir.path() + "/out", err = dir.path() + "/err";
  qn::testing_support::write_file(in, input);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is the file of `input`, so the worker reads the request and then end of input.
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // argv[0] is the worker path. The pointers borrow from `args`, which outlives the spawn, and
  // posix_spawn needs a null-terminated array.
  std::vector<char*> argv{const_cast<char*>(QN_WORKER_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  Outcome r;
  EXPECT_EQ(posix_spawn(&pid, QN_WORKER_PATH, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  // A non-zero `status` here is read only if the child exited; anything else becomes -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

const std::string PING = "{\"id\":1,\"command\":\"ping\"}\n";
// Tests check only that the text starts with this line, using rfind(USAGE_START, 0) == 0.
const std::string USAGE_START = "Pemakaian: qorvane-native [--version | --help]\n";

TEST(Arguments, VersionAndHelpAnswerOnStandardOutputAndReadNoRequest) {
  const Outcome version = run({"--version"}, PING);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qorvane-native " QN_WORKER_VERSION "\n");
  EXPECT_EQ(version.err, "");

  const Outcome help = run({"--help"}, PING);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind(USAGE_START, 0), 0u) << help.out;
  // A ping waits on standard input, so an absent "id" shows it was never answered.
  EXPECT_EQ(help.out.find("\"id\""), std::string::npos) << "no request was answered";
  EXPECT_EQ(help.err, "");
}

TEST(Arguments, AnythingElseIsAUsageErrorWithStatusTwo) {
  // These are near-miss flags, an empty argument, a valid flag with an extra argument, two flags,
  // and a command name given as an argument.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-v"}, {"--versio"}, {""}, {"--version", "x"}, {"--help", "--version"}, {"ping"},
  };
  for (const auto& args : cases) {
    const Outcome r = run(args, PING);
    // This labels failures with up to two arguments, e.g. "--version x".
    const std::string name = args[0] + (args.size() > 1 ? " " + args[1] : "");
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err.rfind(USAGE_START, 0), 0u) << name << ": " << r.err;
  }
}

TEST(Arguments, NoArgumentsStillRunsTheWorker) {
  const Outcome r = run({}, PING);
  EXPECT_EQ(r.status, 0);
  // Only the start of the answer is compared, because the metrics that follow vary.
  EXPECT_EQ(r.out.rfind("{\"id\":1,\"ok\":true,\"data\":{\"pong\":true,\"protocolVersion\":1}", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
