#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "pattern/regex.h"
#include "search/text.h"
#include "support/fd.h"

namespace qn {
namespace {

// The lines the search scan sees in `text`, through a pattern every line
// matches.
SearchMatcher every_line() {
  auto m = SearchMatcher::compile("^", true);
  EXPECT_TRUE(m.ok());
  return std::move(*m);
}

std::vector<std::pair<std::uint64_t, std::string>> lines_of(std::string_view text) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  every_line().for_each_matching_line(text, [&](const LineMatch& m) {
    out.emplace_back(m.number, std::string(text.substr(m.begin, m.end - m.begin)));
    return true;
  });
  return out;
}

TEST(SearchText, LineSplitting) {
  using L = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(lines_of(""), L{});
  EXPECT_EQ(lines_of("\n"), (L{{1, ""}}));
  EXPECT_EQ(lines_of("a\n"), (L{{1, "a"}}));
  EXPECT_EQ(lines_of("a\r\nb"), (L{{1, "a"}, {2, "b"}}));
  EXPECT_EQ(lines_of("x\n\nx"), (L{{1, "x"}, {2, ""}, {3, "x"}}));
  // Only a carriage return right before a line feed is a terminator.
  EXPECT_EQ(lines_of("a\rb\r\r\n\r"), (L{{1, "a\rb\r"}, {2, "\r"}}));
}

TEST(SearchText, StopsWhenAsked) {
  int seen = 0;
  every_line().for_each_matching_line("a\nb\nc\n", [&](const LineMatch&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(SearchText, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  \tx y\r ", "x y"},
      {"\xC2\xA0" "a" "\xE3\x80\x80", "a"},   // no-break space, ideographic space
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // zero-width space is not White_Space
      {"    ", ""},
      {"\x0B\x0C\x85", "\x85"},                 // a lone 0x85 byte is not NEL
      {"\xC2\x85" "b" "\xE2\x80\xA8", "b"},      // NEL, line separator
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(SearchText, CutsAtScalarValues) {
  EXPECT_EQ(cut_chars(std::string(300, 'a'), 240), std::string(240, 'a'));
  std::string e_acute;
  for (int i = 0; i < 250; ++i) e_acute += "\xC3\xA9";
  EXPECT_EQ(cut_chars(e_acute, 240).size(), 480u);
  EXPECT_EQ(cut_chars("short", 240), "short");
}

TEST(SearchText, BinaryProbeLooksAtFirst8192BytesOnly) {
  std::string data(9000, 'a');
  data[8191] = '\0';
  EXPECT_TRUE(looks_binary(data));
  data[8191] = 'a';
  data[8192] = '\0';
  EXPECT_FALSE(looks_binary(data));
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qn-text-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(SearchText, ReadGoesToTheEndNeverPastTheLimitAndNeverWaitsOnAFifo) {
  TempDir dir;
  const std::string file = dir.path() + "/f";
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string content(10000, 'z');
    content[0] = 'a';
    ASSERT_EQ(::write(fd, content.data(), content.size()), 10000);
    ::close(fd);
  }
  auto read = [](const std::string& path, std::uint64_t hint, std::uint64_t limit, FileBuffer& buf) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    EXPECT_TRUE(fd.valid());
    return buf.read_from(fd.get(), hint, limit);
  };
  FileBuffer buf;
  // The file grew since its metadata said 100 bytes (or is a pseudo-file
  // that lists none): read to its end all the same.
  ASSERT_EQ(read(file, 100, 1 << 20, buf), 0);
  EXPECT_EQ(buf.view(), "a" + std::string(9999, 'z'));
  ASSERT_EQ(read(file, 0, 1 << 20, buf), 0);
  EXPECT_EQ(buf.view().size(), 10000u);
  ASSERT_EQ(read(file, 100, 5000, buf), 0);
  EXPECT_EQ(buf.view().size(), 5000u);
  // The file shrank: read to its end. Never beyond the limit.
  ASSERT_EQ(read(file, 20000, 1 << 20, buf), 0);
  EXPECT_EQ(buf.view().size(), 10000u);
  ASSERT_EQ(read(file, 20000, 3, buf), 0);
  EXPECT_EQ(buf.view(), "azz");

  // A FIFO in a file's place, with no writer: an immediate, empty read.
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(read(fifo, 100, 100, buf), 0);
  EXPECT_EQ(buf.view(), "");
}

}  // namespace
}  // namespace qn
