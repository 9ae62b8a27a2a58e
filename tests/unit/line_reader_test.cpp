#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "protocol/line_reader.h"

namespace qn {
namespace {

// Feeds `input` through a pipe in pieces of `piece` bytes and collects what
// the reader makes of it: "L:<line>", "BIG", "UTF8", "END".
std::vector<std::string> frame(const std::string& input, std::size_t limit, std::size_t piece = 1 << 20) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  std::thread writer([&] {
    for (std::size_t i = 0; i < input.size(); i += piece) {
      const std::size_t n = std::min(piece, input.size() - i);
      if (write(p[1], input.data() + i, n) != static_cast<ssize_t>(n)) break;
    }
    close(p[1]);
  });
  LineReader reader(p[0], limit);
  std::vector<std::string> out;
  for (;;) {
    std::string_view line;
    const auto s = reader.next(line);
    if (s == LineReader::Status::Line) out.push_back("L:" + std::string(line));
    if (s == LineReader::Status::TooLarge) out.push_back("BIG");
    if (s == LineReader::Status::InvalidUtf8) out.push_back("UTF8");
    if (s == LineReader::Status::ReadError) out.push_back("ERR");
    if (s == LineReader::Status::End) out.push_back("END");
    if (s != LineReader::Status::Line && s != LineReader::Status::TooLarge) break;
  }
  // The reader may stop early (invalid UTF-8): drain so the writer ends.
  char buf[4096];
  while (read(p[0], buf, sizeof buf) > 0) {
  }
  writer.join();
  close(p[0]);
  return out;
}

using V = std::vector<std::string>;

TEST(LineReader, Terminators) {
  EXPECT_EQ(frame("a\nb\r\nc\r\r\nd", 100), (V{"L:a", "L:b", "L:c\r", "L:d", "END"}));
  EXPECT_EQ(frame("\n\r\n", 100), (V{"L:", "L:", "END"}));
  // A last line without a line feed keeps its carriage return.
  EXPECT_EQ(frame("x\r", 100), (V{"L:x\r", "END"}));
  EXPECT_EQ(frame("", 100), (V{"END"}));
}

TEST(LineReader, LimitCountsTheLineWithoutItsTerminator) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
    EXPECT_EQ(frame("12345678\n123456789\nok\n", 8, piece), (V{"L:12345678", "BIG", "L:ok", "END"})) << piece;
    EXPECT_EQ(frame("12345678\r\n123456789\r\nok", 8, piece), (V{"L:12345678", "BIG", "L:ok", "END"})) << piece;
    EXPECT_EQ(frame("123456789", 8, piece), (V{"BIG", "END"})) << piece;
  }
}

TEST(LineReader, LinesFarBeyondTheLimitAreConsumedWhole) {
  const std::string huge(5 << 20, 'x');
  EXPECT_EQ(frame(huge + "\nnext\n" + huge + "\r\n" + huge, 1024), (V{"BIG", "L:next", "BIG", "BIG", "END"}));
  // Lines of the limit exactly, across many reads, come out intact.
  const std::string at_limit(1 << 20, 'y');
  EXPECT_EQ(frame(at_limit + "\n" + at_limit + "\r\n", 1 << 20, 4093), (V{"L:" + at_limit, "L:" + at_limit, "END"}));
}

TEST(LineReader, InvalidUtf8StopsBeforeTheLineIsAnswered) {
  EXPECT_EQ(frame("ok\nbad\xFF\nlater\n", 100), (V{"L:ok", "UTF8"}));
  EXPECT_EQ(frame("\xC3\xA9\n\xED\xA0\x80\n", 100), (V{"L:\xC3\xA9", "UTF8"}));
  // A sequence cut off by the end of input.
  EXPECT_EQ(frame("ok\n\xE2\x82", 100), (V{"L:ok", "UTF8"}));
  // Oversized lines are checked too, including a sequence split by a line feed.
  const std::string huge(3 << 20, 'x');
  EXPECT_EQ(frame(huge + "\xFF" + huge + "\n", 1024), (V{"UTF8"}));
  EXPECT_EQ(frame(huge + "\xE2\x82\nok\n", 1024), (V{"UTF8"}));
  EXPECT_EQ(frame(huge + "\xE2\x82\xAC\nok\n", 1024, 7), (V{"BIG", "L:ok", "END"}));
}

TEST(LineReader, ReadFailureIsReported) {
  const int dir = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  LineReader reader(dir, 100);
  std::string_view line;
  EXPECT_EQ(reader.next(line), LineReader::Status::ReadError);
  EXPECT_EQ(reader.read_errno(), EISDIR);
  close(dir);
}

}  // namespace
}  // namespace qn
