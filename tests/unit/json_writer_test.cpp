/*
 * Tests for writing JSON: `format_double` output and its exact round trip through `parse_json`,
 * string escaping, documents built from `JsonValue` and written by `to_json`, and 128-bit
 * counters. Also covered: `StringSink` with a tiny buffer, and `FdSink` on a broken pipe and on a
 * full non-blocking pipe.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <cstring>
#include <thread>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace qn {
namespace {

// Digits are the shortest that read back to the same double. Plain decimal form is used down to
// 0.00001 and up to 1e15, with ".0" added to whole numbers. Outside that span exponent form is
// used: 0.000001 gives "1e-6" and 1e16 gives "1e16". Infinities and NaN become "null".
TEST(JsonWriter, DoublesAreShortestAndShapedByTheirExponent) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {12.5, "12.5"},
      {-12.5, "-12.5"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e20, "1.5e20"},
      {1e20, "1e20"},
      {123456789.125, "123456789.125"},
      {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {0.1 + 0.2, "0.30000000000000004"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-2.5e-5, "-0.000025"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

// Random 64-bit patterns reinterpreted as doubles cover subnormals, huge magnitudes and both
// signs. Non-finite values are skipped because they are written as "null".
TEST(JsonWriter, DoublesReadBackExactly) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    double d;
    const std::uint64_t bits = rng();
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = format_double(d);
    auto back = parse_json(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(back->as_number().as_double(), d) << text;
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string value;
    std::string text;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x1b\x1f", 4), "\"\\u0000\\u0001\\u001b\\u001f\""},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"line\nnext\ttab\x1f", "\"line\\nnext\\ttab\\u001f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(JsonValue::string(c.value)), c.text);
}

// Keys are written sorted, whatever order they were set in. The raw fragment is copied verbatim,
// and the smallest signed 64-bit value is written exactly.
TEST(JsonWriter, EveryKindIncludingRawFragments) {
  JsonValue doc = JsonValue::object();
  doc.set("text", JsonValue::string("t"));
  doc.set("path", JsonValue::string("p"));
  doc.set("line", JsonValue::number(std::uint64_t{3}));
  JsonValue list = JsonValue::array();
  list.push(JsonValue::null());
  list.push(JsonValue::boolean(false));
  list.push(JsonValue::number(std::int64_t{-7}));
  list.push(JsonValue::number(std::numeric_limits<std::int64_t>::min()));
  list.push(JsonValue::raw("{\"k\":[1,2]}"));
  list.push(JsonValue::array());
  list.push(JsonValue::object());
  doc.set("all", std::move(list));
  EXPECT_EQ(to_json(doc),
            "{\"all\":[null,false,-7,-9223372036854775808,{\"k\":[1,2]},[],{}],\"line\":3,\"path\":\"p\",\"text\":\"t\"}");
}

TEST(JsonWriter, LargeOutputPassesThroughASmallBuffer) {
  // Strings larger than the sink's buffer, and escapes at buffer edges.
  std::string big;
  // Every 7th character is a newline, whose two-byte escape lands at varying offsets from the
  // 16-byte buffer's edges.
  for (int i = 0; i < 100000; ++i) big += (i % 7 == 0) ? '\n' : static_cast<char>('a' + i % 26);
  StringSink sink(16);
  write_json_string(sink, big);
  auto back = parse_json(sink.str());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->as_string(), big);
}

TEST(JsonWriter, Unsigned128Counters) {
  StringSink sink;
  write_json_unsigned128(sink, 0);
  sink.put(' ');
  // The value is UINT64_MAX*1000+7 = 18446744073709551615007, which is beyond 64 bits.
  write_json_unsigned128(sink, static_cast<unsigned __int128>(UINT64_MAX) * 1000 + 7);
  EXPECT_EQ(sink.str(), "0 18446744073709551615007");
}

TEST(FdSink, ReportsTheFirstWriteFailureAndDropsTheRest) {
  // With SIGPIPE ignored, writing to a pipe with no reader fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);  // nobody reads
  FdSink sink(p[1], 8);
  // Ten bytes overflow the 8-byte buffer, so a write is attempted against the closed pipe.
  sink.append("0123456789");
  EXPECT_FALSE(sink.flush());
  EXPECT_EQ(sink.error(), EPIPE);
  sink.append("more");
  // After the first failure, later output is dropped, `flush` keeps returning false, and the
  // recorded error stays EPIPE.
  EXPECT_FALSE(sink.flush());
  EXPECT_EQ(sink.error(), EPIPE);
  close(p[1]);
}

TEST(FdSink, WaitsForANonBlockingReaderToCatchUp) {
  int p[2];
  // On a non-blocking pipe, writes fail with EAGAIN once the pipe is full. One MiB fills it, so
  // `flush` must keep retrying until the reader thread drains it.
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  const std::string payload(1 << 20, 'z');  // far more than a pipe holds
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    while (got.size() < payload.size()) {
      const ssize_t r = read(p[0], buf, sizeof buf);
      if (r > 0) got.append(buf, static_cast<std::size_t>(r));
      // The reader treats EAGAIN as "nothing yet" and spins until the whole payload has arrived.
      if (r < 0 && errno != EAGAIN) break;
    }
  });
  FdSink sink(p[1]);
  sink.append(payload);
  EXPECT_TRUE(sink.flush());
  reader.join();
  EXPECT_EQ(got, payload);
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace qn
