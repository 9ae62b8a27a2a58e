// Black-box tests: the built worker, spoken to over pipes as a host would.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/worker_process.h"

namespace qn::testing {
namespace {

// A single ping with id 1; most tests use it to check that the worker is still answering after the
// case under test.
const std::string PING = "{\"id\":1,\"command\":\"ping\"}";
// The exact answer to PING. It contains D instead of a number for the duration, so it only equals
// lines that have been passed through mask_duration.
const std::string PONG =
    "{\"id\":1,\"ok\":true,\"data\":{\"pong\":true,\"protocolVersion\":1},"
    "\"metrics\":{\"durationMs\":D,\"filesScanned\":0,\"bytesScanned\":0}}";
// The answer to an over-limit line. The id is null because the line is rejected before its JSON is
// read, and both counters stay at zero.
const std::string TOO_LARGE =
    "{\"id\":null,\"ok\":false,\"error\":{\"code\":\"REQUEST_TOO_LARGE\",\"message\":\"request melebihi 1 MiB\"},"
    "\"metrics\":{\"durationMs\":D,\"filesScanned\":0,\"bytesScanned\":0}}";
// The request limit of 1 MiB, or 1048576 bytes. FramingAtTheSizeLimit shows that a line of exactly
// this length is decoded, with or without a CR before the LF, and that one byte more is rejected.
constexpr std::size_t LIMIT = 1048576;

// Builds the answer for a line that is not valid JSON. The message is placed in the string
// unescaped, so callers may only pass text that needs no JSON escaping.
std::string invalid_json(const std::string& message) {
  return "{\"id\":null,\"ok\":false,\"error\":{\"code\":\"INVALID_JSON\",\"message\":\"" + message +
         "\"},\"metrics\":{\"durationMs\":D,\"filesScanned\":0,\"bytesScanned\":0}}";
}

// Masks the duration in every line, so that a whole run can be compared in one step with a vector
// of the constants above.
std::vector<std::string> masked(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(mask_duration(l));
  return out;
}

// `request` padded with spaces to exactly `size` bytes.
std::string padded(const std::string& request, std::size_t size) { return request + std::string(size - request.size(), ' '); }

using Lines = std::vector<std::string>;

// Traces five lines through the worker. PING gives PONG. The array form [2,"Ping"] gives
// UNKNOWN_COMMAND with id 2, because command names are case-sensitive. The empty line fails at
// column 0. {"command":"ping"} is 18 bytes long, so the missing id is reported at column 18. The
// final PING has no line feed and is still answered.
TEST(Worker, AnswersEachLineInOrderAndExitsZeroAtEndOfInput) {
  const WorkerRun run = run_worker(PING + "\n[2,\"Ping\"]\n\n{\"command\":\"ping\"}\n" + PING);
  EXPECT_EQ(masked(run.lines),
            (Lines{PONG,
                   "{\"id\":2,\"ok\":false,\"error\":{\"code\":\"UNKNOWN_COMMAND\",\"message\":\"command tidak dikenal: "
                   "Ping\"},\"metrics\":{\"durationMs\":D,\"filesScanned\":0,\"bytesScanned\":0}}",
                   invalid_json("EOF while parsing a value at line 1 column 0"),
                   invalid_json("missing field `id` at line 1 column 18"), PONG}));
  // When input ends without any failure, the worker exits with 0 and writes nothing to stderr.
  EXPECT_EQ(exit_code(run.status), 0);
  EXPECT_EQ(run.err, "");
}

TEST(Worker, IdsAreEchoedInCanonicalForm) {
  struct Case {
    std::string id, echoed;
  } cases[] = {
      {"1.0", "1.0"},
      {"10", "10"},
      {"1e2", "100.0"},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"null", "null"},
      {"\"abc\"", "\"abc\""},
      {"\"caf\\u00e9\"", "\"caf\xC3\xA9\""},
      {"{ \"b\" : 1 , \"a\" : [ true ] }", "{\"a\":[true],\"b\":1}"},
  };
  std::string input;
  // Each case gets its own ping line, so answer i belongs to case i.
  for (const auto& c : cases) input += "{\"id\":" + c.id + ",\"command\":\"ping\"}\n";
  const WorkerRun run = run_worker(input);
  ASSERT_EQ(run.lines.size(), std::size(cases));
  for (std::size_t i = 0; i < run.lines.size(); ++i) {
    // The prefix is {"id": (6 bytes), then the echoed id, then a comma. For "10" that is 7 + 2 = 9
    // bytes: {"id":10,
    EXPECT_EQ(run.lines[i].substr(0, 7 + cases[i].echoed.size()), "{\"id\":" + cases[i].echoed + ",") << cases[i].id;
  }
}

// Inside the message, LF, TAB and 0x1f are escaped and the quote gets a backslash. The slash, é
// and DEL (0x7f) come back as raw bytes. The answer still has to fit on one line.
TEST(Worker, MessagesStayOnOneLine) {
  // The unknown command's name comes back inside the message, escaped.
  const WorkerRun run = run_worker("{\"id\":1,\"command\":\"a\\nb\\tc\\u001f/\\u00e9\\u007f\\\"\"}\n");
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(mask_duration(run.lines[0]),
            "{\"id\":1,\"ok\":false,\"error\":{\"code\":\"UNKNOWN_COMMAND\",\"message\":\"command tidak dikenal: "
            "a\\nb\\tc\\u001f/\xC3\xA9\x7f\\\"\"},\"metrics\":{\"durationMs\":D,\"filesScanned\":0,\"bytesScanned\":0}}");
}

TEST(Worker, FramingAtTheSizeLimit) {
  // This request carries id 9, so the null id in its TOO_LARGE answer shows that an over-limit
  // line is never parsed.
  const std::string request_with_id = "{\"id\":9,\"command\":\"ping\"}";
  std::string input;
  input += padded(PING, LIMIT) + "\n";                // exactly the limit: decoded
  input += padded(PING, LIMIT) + "\r\n";              // the same with CR LF
  input += padded(request_with_id, LIMIT + 1) + "\n"; // one byte more: rejected, id not read
  input += std::string(LIMIT + 1, ' ') + "\n";        // whitespace is not exempt
  input += PING + "\r\r\n";                           // one CR removed, one left as whitespace
  // 20 << 20 is 20 MiB of 'x'. The line gets TOO_LARGE, not INVALID_JSON, and the next PING is
  // still answered, so the whole line was read and discarded up to its line feed.
  input += std::string(20 << 20, 'x') + "\n";         // far beyond: consumed whole
  input += PING + "\r\n";
  input += PING;                                      // last line without a line feed
  const WorkerRun run = run_worker(input);
  // Eight lines go in and eight answers come out, in the same order. The third, fourth and sixth
  // lines are the ones over the limit.
  EXPECT_EQ(masked(run.lines), (Lines{PONG, PONG, TOO_LARGE, TOO_LARGE, PONG, TOO_LARGE, PONG, PONG}));
  EXPECT_EQ(exit_code(run.status), 0);
}

TEST(Worker, OversizedLineDoesNotGrowMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident size is not meaningful under AddressSanitizer";
#endif
  // The baseline: the peak resident size of a worker that only answered one ping.
  WorkerProcess small;
  small.send(PING + "\n");
  small.close_input();
  small.read_remaining_lines();
  small.wait();
  WorkerProcess big;
  const std::string chunk(1 << 20, ' ');
  // 256 chunks of 1 MiB are sent with no line feed between them, which makes one line of 256 MiB.
  for (int i = 0; i < 256; ++i) big.send(chunk);  // one 256 MiB line
  big.send("\n" + PING + "\n");
  big.close_input();
  EXPECT_EQ(masked(big.read_remaining_lines()), (Lines{TOO_LARGE, PONG}));
  EXPECT_EQ(exit_code(big.wait()), 0);
  // The limit is 8 * 1024 KiB, or 8 MiB, far below the 256 MiB line. So the worker cannot have
  // kept the line in memory while reading it.
  EXPECT_LT(big.peak_rss_kib() - small.peak_rss_kib(), 8 * 1024)
      << "ping only: " << small.peak_rss_kib() << " KiB, with the line: " << big.peak_rss_kib() << " KiB";
}

// Input that is not valid UTF-8 ends the worker. Answers to earlier lines are still written, no
// later line is answered, the exit code is 1 and stderr holds exactly one line starting with
// "Error: ". In the second case the line is both over the limit and not UTF-8, and it gets no
// TOO_LARGE answer.
TEST(Worker, InvalidUtf8EndsTheProcessAfterEarlierAnswers) {
  struct Case {
    std::string input;
    std::size_t answered;
  } cases[] = {
      {PING + "\n{\"id\":\"\xFF\",\"command\":\"ping\"}\n" + PING + "\n", 1},
      {PING + "\n" + std::string(3 << 20, ' ') + "\xC3(\n" + PING + "\n", 1},  // oversized and not UTF-8
      {PING + "\n" + PING + "\xE2\x82", 1},                                   // cut off at end of input
  };
  for (const auto& c : cases) {
    const WorkerRun run = run_worker(c.input);
    // Builds a vector of c.answered copies of PONG. Each case expects exactly the answers that
    // were written before the bad bytes.
    EXPECT_EQ(masked(run.lines), Lines(c.answered, PONG));
    EXPECT_EQ(exit_code(run.status), 1);
    EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

TEST(Worker, OutputFailuresEndTheProcessWithOneDiagnostic) {
  {
    // The host stopped reading: the write fails (no death by SIGPIPE).
    WorkerProcess w;
    // The test closes its reading end before sending anything, so the worker's first write fails
    // with EPIPE. The worker must then report the error and exit with 1, not die from the signal.
    w.close_output();
    w.send(PING + "\n" + PING + "\n");
    w.close_input();
    const int status = w.wait();
    EXPECT_EQ(exit_code(status), 1) << "wait status " << status;
    const std::string err = w.stderr_text();
    EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
    EXPECT_NE(err.find("Broken pipe"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  {
    WorkerOptions full;
    // Every write to /dev/full fails with ENOSPC (errno 28), so the first answer cannot be
    // written.
    full.stdout_path = "/dev/full";
    const WorkerRun run = run_worker(PING + "\n", full);
    EXPECT_EQ(exit_code(run.status), 1);
    EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("No space left on device (os error 28)"), std::string::npos) << run.err;
  }
}

TEST(Worker, InputReadFailureEndsTheProcess) {
  WorkerOptions dir;
  // Opening "/" as stdin gives the worker a directory, and reading from it fails with EISDIR
  // (errno 21). No answer is written and the worker exits with 1.
  dir.stdin_path = "/";
  WorkerProcess w(dir);
  w.close_input();
  EXPECT_EQ(w.read_remaining_lines(), Lines{});
  EXPECT_EQ(exit_code(w.wait()), 1);
  const std::string err = w.stderr_text();
  EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
  EXPECT_NE(err.find("Is a directory (os error 21)"), std::string::npos) << err;
}

TEST(Worker, ClosedStandardDescriptorsAreHarmless) {
  {
    WorkerOptions no_input;
    // With stdin closed, the worker behaves as it does on empty input: no answers and exit code 0.
    no_input.close_stdin = true;
    WorkerProcess w(no_input);
    EXPECT_EQ(w.read_remaining_lines(), Lines{});
    EXPECT_EQ(exit_code(w.wait()), 0);
  }
  {
    // Responses go nowhere, but writing them is not a failure.
    WorkerOptions no_output;
    no_output.close_stdout = true;
    no_output.close_stderr = true;
    const WorkerRun run = run_worker(PING + "\n" + PING + "\n", no_output);
    EXPECT_EQ(exit_code(run.status), 0);
  }
}

// On non-blocking pipes, the worker has to wait when a read or a write would block, instead of
// treating that as a failure.
TEST(Worker, NonBlockingPipesAreWaitedOn) {
  WorkerOptions o;
  o.nonblocking_pipes = true;
  WorkerProcess w(o);
  // Nothing to read yet, then a line; then more output than the pipe holds
  // while this side is not reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  w.send(PING + "\n");
  // value_or turns a missing line into a failed comparison rather than a dereference of an empty
  // optional.
  ASSERT_EQ(mask_duration(w.read_line().value_or("none")), PONG);
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "[1,\"capabilities\"]\n";
  w.send(many);
  // While this thread sleeps, nobody reads the 2000 capabilities answers. The worker's writes fill
  // the pipe and must wait until the reading starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  w.close_input();
  EXPECT_EQ(w.read_remaining_lines().size(), 2000u);
  EXPECT_EQ(exit_code(w.wait()), 0);
  EXPECT_EQ(w.stderr_text(), "");
}

// 20000 requests are all sent before any answer is read. They follow a pattern of four. Ping and
// capabilities succeed. glob without args fails decoding, and an unknown command with array args
// fails too.
TEST(Worker, PipelinedBurstIsAnsweredInOrder) {
  constexpr int N = 20000;
  WorkerProcess w;
  std::string burst;
  for (int i = 0; i < N; ++i) {
    const std::string id = std::to_string(i);
    switch (i % 4) {
      case 0: burst.append("{\"id\":").append(id).append(",\"command\":\"ping\"}\n"); break;
      case 1: burst.append("[").append(id).append(",\"capabilities\"]\n"); break;
      case 2: burst.append("{\"id\":").append(id).append(",\"command\":\"glob\"}\n"); break;
      case 3: burst.append("{\"id\":").append(id).append(",\"command\":\"nope\",\"args\":[1,2,3]}\n"); break;
    }
  }
  w.send(burst);
  w.close_input();
  const Lines lines = w.read_remaining_lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(N));
  for (int i = 0; i < N; ++i) {
    std::string prefix = "{\"id\":";
    // The expected ok flag follows i % 4. For i = 6, 6 % 4 = 2, so the answer must start with
    // {"id":6,"ok":false,
    prefix.append(std::to_string(i)).append(",\"ok\":").append(i % 4 < 2 ? "true" : "false").append(",");
    ASSERT_EQ(lines[i].substr(0, prefix.size()), prefix) << lines[i];
  }
  EXPECT_EQ(exit_code(w.wait()), 0);
}

TEST(FaultHook, DisabledUnlessTheSwitchIsExactlyOne) {
  // None of these values enables the fault commands. All three are answered as UNKNOWN_COMMAND, so
  // nothing hangs or crashes and the run exits with 0.
  for (const char* value : {"", "0", "true", "01"}) {
    WorkerOptions o;
    o.set_env = {std::string("QORVANE_NATIVE_FAULT_TEST=") + value};
    const WorkerRun run = run_worker("[1,\"__test_hang\"]\n[2,\"__test_crash\"]\n[3,\"__test_oversized\"]\n", o);
    ASSERT_EQ(run.lines.size(), 3u) << value;
    EXPECT_NE(run.lines[1].find("\"code\":\"UNKNOWN_COMMAND\",\"message\":\"command tidak dikenal: __test_crash\""),
              std::string::npos);
    EXPECT_EQ(exit_code(run.status), 0);
  }
  WorkerOptions unset;
  // unset_env checks that the variable being absent also leaves the hook off.
  unset.unset_env = {"QORVANE_NATIVE_FAULT_TEST"};
  const WorkerRun run = run_worker("[1,\"__test_crash\"]\n", unset);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_NE(run.lines[0].find("UNKNOWN_COMMAND"), std::string::npos);
}

// Options that start the worker with the fault hook switched on.
WorkerOptions hook_on() {
  WorkerOptions o;
  o.set_env = {"QORVANE_NATIVE_FAULT_TEST=1"};
  return o;
}

TEST(FaultHook, CrashExitsWith86WithoutAnAnswer) {
  // The crash request gets no answer, and neither does the ping after it. Only the first ping is
  // answered, the exit code is 86, and stderr stays empty.
  const WorkerRun run = run_worker(PING + "\n[2,\"__test_crash\"]\n" + PING + "\n", hook_on());
  EXPECT_EQ(masked(run.lines), Lines{PONG});
  EXPECT_EQ(exit_code(run.status), 86);
  EXPECT_EQ(run.err, "");
}

TEST(FaultHook, OversizedAnswerCarriesTwoMebibytes) {
  const WorkerRun run = run_worker("[3,\"__test_oversized\"]\n" + PING + "\n", hook_on());
  ASSERT_EQ(run.lines.size(), 2u);
  // The payload is 2097152 bytes of 'x', twice the 1 MiB request limit, and it is still written as
  // one line. The ping that follows it is answered normally.
  const std::string head = "{\"id\":3,\"ok\":true,\"data\":{\"payload\":\"";
  ASSERT_EQ(run.lines[0].substr(0, head.size()), head);
  // The payload holds only 'x', so the first quote after head is the one that closes it.
  const std::size_t end = run.lines[0].find('"', head.size());
  EXPECT_EQ(run.lines[0].substr(head.size(), end - head.size()), std::string(2097152, 'x'));
  EXPECT_EQ(mask_duration(run.lines[0].substr(end)),
            "\"},\"metrics\":{\"durationMs\":D,\"filesScanned\":0,\"bytesScanned\":0}}");
  EXPECT_EQ(mask_duration(run.lines[1]), PONG);
}

// Takes ten seconds: "Slow" in its name lets a quick run leave it out.
TEST(FaultHookSlow, HangAnswersAfterTenSecondsAndHoldsBackLaterRequests) {
  WorkerProcess w(hook_on());
  const auto start = std::chrono::steady_clock::now();
  // The hang request uses the string id "h". The ping is sent right behind it, and answers come in
  // order, so the ping's answer has to wait for the hang to finish.
  w.send("[\"h\",\"__test_hang\"]\n" + PING + "\n");
  // A timeout of 60 seconds gives the ten-second hang plenty of margin, so a slow machine does not
  // fail the test.
  const auto first = w.read_line(std::chrono::seconds(60));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(mask_duration(*first),
            "{\"id\":\"h\",\"ok\":false,\"error\":{\"code\":\"FAULT_TEST\",\"message\":\"fault hang selesai\"},"
            "\"metrics\":{\"durationMs\":D,\"filesScanned\":0,\"bytesScanned\":0}}");
  // "durationMs": is 13 bytes long. stoull reads the digits after it and stops at the comma.
  const std::size_t at = first->find("\"durationMs\":");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(std::stoull(first->substr(at + 13)), 10000u) << *first;
  EXPECT_GE(waited, std::chrono::seconds(10));
  const auto second = w.read_line();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(mask_duration(*second), PONG);
  w.close_input();
  EXPECT_EQ(exit_code(w.wait()), 0);
}

}  // namespace
}  // namespace qn::testing
