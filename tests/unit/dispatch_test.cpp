/*
 * Tests dispatch directly, without a worker process. Each request line is decoded and dispatched
 * with a fresh DigestCache, and the result is either inspected as a Response or written out with
 * write_envelope. The tests cover argument-free commands, the codes carried by failures, the fault
 * commands behind an environment switch, and how elapsed_ms rounds durations.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "json/reader.h"
#include "json/sink.h"
#include "json/writer.h"
#include "protocol/dispatch.h"
#include "protocol/fault.h"
#include "protocol/response.h"
#include "support/clock.h"

namespace qn {
namespace {

// A new DigestCache for each call keeps the cases independent. If decoding fails, the failure is
// recorded before value() is used.
Response run(const std::string& line) {
  auto req = decode_request(line);
  EXPECT_TRUE(req.ok()) << line;
  DigestCache cache;
  return dispatch(std::move(req).value(), cache);
}

std::string envelope(const Response& r) {
  StringSink sink;
  write_envelope(sink, r);
  return sink.str();
}

TEST(Dispatch, PingAndCapabilitiesIgnoreTheirArguments) {
  // These args are an empty one, a string, a number and an object, and none of them changes the
  // ping answer.
  for (const char* args : {"", ",\"args\":\"x\"", ",\"args\":5", ",\"args\":{\"a\":[1]}"}) {
    Response r = run(std::string("{\"id\":1,\"command\":\"ping\"") + args + "}");
    // A ping takes no measurable time, but a loaded machine (or a sanitizer
    // build) can still stretch it past a millisecond: the duration is not
    // what this checks.
    EXPECT_TRUE(r.metrics.duration_ms < 1000);
    // Setting the duration to zero makes the written envelope a fixed string.
    r.metrics.duration_ms = 0;
    EXPECT_EQ(envelope(r),
              "{\"id\":1,\"ok\":true,\"data\":{\"pong\":true,\"protocolVersion\":1},"
              "\"metrics\":{\"durationMs\":0,\"filesScanned\":0,\"bytesScanned\":0}}");
  }
  // The capabilities data is the same whether or not extra args are sent.
  const Response a = run("[\"c\",\"capabilities\",[1,2]]");
  const Response b = run("[\"c\",\"capabilities\"]");
  ASSERT_TRUE(a.ok && a.data && b.data);
  EXPECT_EQ(to_json(*a.data), to_json(*b.data));
  EXPECT_EQ(to_json(*a.data),
            "{\"commands\":[\"ping\",\"capabilities\",\"glob\",\"search\",\"snapshot\"],"
            "\"glob\":{\"gitignore\":true,\"maxFiles\":4000,\"maxMatches\":200,\"symlinkPolicy\":\"skip\"},"
            "\"protocolVersion\":1,"
            "\"search\":{\"gitignore\":true,\"includeGlob\":true,\"literal\":true,\"regex\":true,\"symlinkPolicy\":\"skip\"},"
            "\"snapshot\":{\"modes\":[\"evidence\",\"integrity\"],\"sha256\":true,\"symlinkPolicy\":\"record-not-follow\"}}");
}

// Command names must match exactly: a capital letter, a leading space or an empty name each gives
// UNKNOWN_COMMAND, with the name echoed unchanged. glob with no args receives null, which fails
// decoding as INVALID_ARGS.
TEST(Dispatch, FailuresCarryTheirCodeAndMessage) {
  struct Case {
    std::string line, code, message;
  } cases[] = {
      {"{\"id\":1,\"command\":\"Ping\"}", "UNKNOWN_COMMAND", "command tidak dikenal: Ping"},
      {"{\"id\":1,\"command\":\" ping\"}", "UNKNOWN_COMMAND", "command tidak dikenal:  ping"},
      {"{\"id\":1,\"command\":\"\"}", "UNKNOWN_COMMAND", "command tidak dikenal: "},
      {"{\"id\":1,\"command\":\"glob\"}", "INVALID_ARGS", "invalid type: null, expected struct GlobArgs"},
      {"{\"id\":1,\"command\":\"search\",\"args\":[\"/\"]}", "INVALID_ARGS",
       "invalid length 1, expected struct SearchArgs with 5 elements"},
      {"{\"id\":1,\"command\":\"snapshot\",\"args\":{\"root\":\"/\",\"max_entries\":-1}}", "INVALID_ARGS",
       "invalid value: integer `-1`, expected usize"},
  };
  for (const auto& c : cases) {
    const Response r = run(c.line);
    EXPECT_FALSE(r.ok) << c.line;
    EXPECT_FALSE(r.data.has_value());
    ASSERT_TRUE(r.error.has_value()) << c.line;
    EXPECT_EQ(r.error->code, c.code) << c.line;
    EXPECT_EQ(r.error->message, c.message) << c.line;
  }
}

// Each root is a path that does not exist. The args decode, the handler then fails, and the
// failure gets that command's own code, a non-empty message and zero counters.
TEST(Dispatch, CommandFailuresGetTheCommandsCodeAndZeroCounters) {
  // Requests every handler must reject after decoding.
  struct Case {
    std::string line, code;
  } cases[] = {
      {"{\"id\":1,\"command\":\"glob\",\"args\":{\"root\":\"/nonexistent/qn-dispatch-test\"}}", "GLOB_FAILED"},
      {"{\"id\":1,\"command\":\"search\",\"args\":{\"root\":\"/nonexistent/qn-dispatch-test\",\"pattern\":\"x\"}}",
       "SEARCH_FAILED"},
      {"{\"id\":1,\"command\":\"snapshot\",\"args\":{\"root\":\"/nonexistent\",\"max_entries\":0}}", "SNAPSHOT_FAILED"},
  };
  for (const auto& c : cases) {
    const Response r = run(c.line);
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->code, c.code) << c.line;
    EXPECT_FALSE(r.error->message.empty());
    EXPECT_EQ(r.metrics.files_scanned, 0u);
    EXPECT_EQ(r.metrics.bytes_scanned, 0u);
  }
}

TEST(Dispatch, FaultCommandsExistOnlyWhenTheSwitchIsExactlyOne) {
  // A null value means the variable is unset. Every other value here differs from exactly "1",
  // including ones that only differ by padding or repetition.
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "true", "01", "1 ", " 1", "11"}) {
    if (value) {
      setenv(FAULT_TEST_ENV, value, 1);
    } else {
      unsetenv(FAULT_TEST_ENV);
    }
    for (const char* cmd : {"__test_hang", "__test_crash", "__test_oversized"}) {
      const Response r = run(std::string("[1,\"") + cmd + "\"]");
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(r.error->code, std::string("UNKNOWN_COMMAND")) << (value ? value : "(unset)");
      EXPECT_EQ(r.error->message, std::string("command tidak dikenal: ") + cmd);
    }
  }
  // The switch is removed right after this one call, so the tests that follow run with the hook
  // off.
  setenv(FAULT_TEST_ENV, "1", 1);
  const Response r = run("[1,\"__test_oversized\",{\"ignored\":true}]");
  unsetenv(FAULT_TEST_ENV);
  ASSERT_TRUE(r.ok && r.data);
  const JsonValue* payload = r.data->find("payload");
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->as_string(), std::string(2097152, 'x'));
  // The payload is the only member of data.
  EXPECT_EQ(r.data->as_object().size(), 1u);
}

// Each MonoTime here is seconds followed by nanoseconds. elapsed_ms truncates to whole
// milliseconds: 999,999 ns gives 0, and 5.9 s to 6.1 s gives 200. An end before the start gives 0,
// never a negative value. 86400 s plus 123,456,789 ns gives 86,400,123.
TEST(Dispatch, DurationIsWholeMillisecondsAndNeverNegative) {
  struct Case {
    MonoTime start, end;
    unsigned long long ms;
  } cases[] = {
      {{5, 0}, {5, 999'999}, 0},
      {{5, 0}, {5, 1'000'000}, 1},
      {{5, 900'000'000}, {6, 100'000'000}, 200},
      {{5, 999'999'999}, {7, 0}, 1000},
      {{10, 0}, {9, 999'999'999}, 0},
      {{10, 5}, {10, 4}, 0},
      {{0, 0}, {86400, 123'456'789}, 86'400'123},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<unsigned long long>(elapsed_ms(c.start, c.end)), c.ms);
}

}  // namespace
}  // namespace qn
