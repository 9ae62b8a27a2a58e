// Glob and search stopped at every kind of point: before the walk, at a
// file's metadata, at its open, in its read, and at random moments while
// the walk and the matchers run. Whatever the point, the answer is a prefix
// of the full run's, marked incomplete; and a long text given to the matcher
// in slices finds the same lines as in one piece.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_tree.h"
#include "glob/glob_command.h"
#include "json/writer.h"
#include "search/search.h"
#include "search/text.h"
#include "support/stop.h"
#include "support/stoppable_sort.h"

namespace qn {
namespace {

using testing_support::TempTree;

struct Answer {
  bool complete = false;
  std::vector<std::string> matches;  // compact JSON of each
  std::uint64_t files = 0;
};

Answer answer_of(CommandOutcome out) {
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
  Answer a;
  if (!out.ok()) return a;
  a.complete = out->data.find("complete")->as_bool();
  for (const JsonValue& m : out->data.find("matches")->as_array()) a.matches.push_back(to_json(m));
  a.files = out->files_scanned;
  return a;
}

bool is_prefix(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Raises the stop flag at the n-th call of one kind, from whichever thread
// makes it (the walk's metadata reads on the calling thread, opens and
// reads on the pool's).
class StopAt : public FileIo {
 public:
  enum class Call { Stat, Open, Read };
  StopAt(Call call, int n) : call_(call), n_(n) {}

  int stat_at(int dir_fd, const char* name, struct stat& st, int flags) const override {
    tick(Call::Stat);
    return FileIo::stat_at(dir_fd, name, st, flags);
  }
  Fd open_at(int dir_fd, const char* name, int flags) const override {
    tick(Call::Open);
    return FileIo::open_at(dir_fd, name, flags);
  }
  ssize_t read(int fd, void* buf, std::size_t count) const override {
    tick(Call::Read);
    return FileIo::read(fd, buf, count);
  }

 private:
  void tick(Call c) const {
    if (c == call_ && seen_.fetch_add(1) + 1 == n_) request_stop(StopReason::Deadline);
  }
  Call call_;
  int n_;
  mutable std::atomic<int> seen_{0};
};

// 70 files in 7 directories, one matching line in each (its second line).
struct Tree {
  TempTree t;
  Tree() {
    for (int d = 0; d < 7; ++d) {
      for (int f = 0; f < 10; ++f) {
        t.file("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
               "line\nneedle " + std::to_string(d * 10 + f) + "\nrest\n");
      }
    }
  }
  SearchArgs search() const {
    SearchArgs a;
    a.root = t.path();
    a.pattern = "ne+dle \\d";
    return a;
  }
};

class StopPoints : public ::testing::Test {
 protected:
  void TearDown() override { clear_stop(); }
};

TEST_F(StopPoints, SearchAnswersAPrefixWhereverItStops) {
  Tree tree;
  const Answer full = answer_of(run_search(tree.search()));
  ASSERT_TRUE(full.complete);
  ASSERT_EQ(full.matches.size(), 70u);

  request_stop(StopReason::Cancelled);
  const Answer before = answer_of(run_search(tree.search()));
  clear_stop();
  EXPECT_FALSE(before.complete);
  EXPECT_TRUE(before.matches.empty());
  EXPECT_EQ(before.files, 0u);

  struct Point {
    StopAt::Call call;
    int n;
  } points[] = {{StopAt::Call::Stat, 1},  {StopAt::Call::Stat, 2},  {StopAt::Call::Stat, 9},
                {StopAt::Call::Stat, 40}, {StopAt::Call::Stat, 70}, {StopAt::Call::Open, 1},
                {StopAt::Call::Open, 3},  {StopAt::Call::Open, 25}, {StopAt::Call::Open, 70},
                {StopAt::Call::Read, 1},  {StopAt::Call::Read, 8},  {StopAt::Call::Read, 60}};
  for (const Point& p : points) {
    SCOPED_TRACE(std::to_string(static_cast<int>(p.call)) + " #" + std::to_string(p.n));
    StopAt io(p.call, p.n);
    const Answer part = answer_of(run_search(tree.search(), io));
    clear_stop();
    EXPECT_FALSE(part.complete);
    EXPECT_TRUE(is_prefix(part.matches, full.matches));
    EXPECT_EQ(part.files, part.matches.size());  // a file cut short is not counted
    // Only what was read before the stop can be there.
    if (p.call != StopAt::Call::Read) {
      EXPECT_LT(part.matches.size(), static_cast<std::size_t>(p.n));
    }
  }
}

// Counts the files opened, so that a stop can be timed to land while a
// search is under way, however slow the machine.
class CountingIo : public FileIo {
 public:
  Fd open_at(int dir_fd, const char* name, int flags) const override {
    opens.fetch_add(1);
    return FileIo::open_at(dir_fd, name, flags);
  }
  mutable std::atomic<int> opens{0};
};

// Runs the command 25 times, raising the flag from another thread once
// `started(k)` holds for a random k and a random few microseconds more:
// each run stops somewhere else, in the walk, between files, or inside a
// matcher. Every answer must be a prefix of the whole one.
template <typename Run, typename Started>
void stop_at_random_moments(Run run, Started started, int most, const std::vector<std::string>& whole) {
  std::mt19937 rng(12345);
  int cut = 0;
  // On a loaded machine every one of the first runs may end before its stop
  // lands; more runs are tried until one is cut (or there have been 200).
  for (int i = 0; i < 25 || (cut == 0 && i < 200); ++i) {
    const int k = static_cast<int>(rng() % static_cast<unsigned>(most));
    const auto delay = std::chrono::microseconds(rng() % 3000);
    std::atomic<bool> done{false};
    std::thread timer([&, k, delay] {
      while (!started(k) && !done.load()) std::this_thread::sleep_for(std::chrono::microseconds(20));
      std::this_thread::sleep_for(delay);
      request_stop(StopReason::Deadline);
    });
    const Answer part = run();
    done = true;
    timer.join();
    clear_stop();
    SCOPED_TRACE("after " + std::to_string(k) + " and " + std::to_string(delay.count()) + " us");
    EXPECT_TRUE(is_prefix(part.matches, whole));
    if (!part.complete) {
      ++cut;
    } else {
      EXPECT_EQ(part.matches, whole);
    }
  }
  EXPECT_GT(cut, 0) << "no run was stopped before its end";
}

TEST_F(StopPoints, SearchAtRandomMomentsAnswersAPrefix) {
  // Long lines that the matcher works on for a while, and the 70 small
  // files; the full answer is in the order of the walk.
  Tree tree;
  std::string slow;
  for (int i = 0; i < 2000; ++i) slow += "needle" + std::string(500, 'e') + "x\n";
  slow += "needle 9\n";
  tree.t.file("d3/big.txt", slow);
  SearchArgs a = tree.search();
  a.pattern = "ne+dle \\d|ne{300,}[a-w]";
  const Answer full = answer_of(run_search(a));
  ASSERT_TRUE(full.complete);
  ASSERT_EQ(full.matches.size(), 71u);
  CountingIo counting;
  stop_at_random_moments(
      [&] {
        counting.opens = 0;
        return answer_of(run_search(a, counting));
      },
      [&](int k) { return counting.opens.load() >= k; }, 60, full.matches);
}

TEST_F(StopPoints, GlobAtRandomMomentsAnswersAPrefix) {
  TempTree t;
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 20; ++f) t.file("d" + std::to_string(d) + "/s" + std::to_string(f) + "/x.txt");
  }
  const GlobArgs g{t.path(), ".", "**/*.txt"};
  const auto start = std::chrono::steady_clock::now();
  const Answer full = answer_of(run_glob(g));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(full.complete);
  ASSERT_EQ(full.matches.size(), 200u);  // the first 200 of 400, then truncated
  // Moments in tenths of the time a whole run took.
  std::atomic<std::chrono::steady_clock::rep> began{0};
  stop_at_random_moments(
      [&] {
        began = std::chrono::steady_clock::now().time_since_epoch().count();
        return answer_of(run_glob(g));
      },
      [&](int k) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        return now - began.load() >= (took * k / 10).count();
      },
      8, full.matches);

  request_stop(StopReason::Cancelled);
  const Answer before = answer_of(run_glob(g));
  EXPECT_FALSE(before.complete);
  EXPECT_TRUE(before.matches.empty());
  EXPECT_EQ(before.files, 0u);
}

// A text longer than one slice of the matcher: line numbers run on across
// slices, CRLF endings and a last line without a line feed included.
TEST_F(StopPoints, ALongTextInSlicesFindsTheSameLines) {
  TempTree t;
  std::string text;
  std::vector<std::string> expected;  // "line:text"
  std::mt19937 rng(7);
  std::uint64_t line = 0;
  while (text.size() < 1800 * 1024) {
    ++line;
    const bool hit = rng() % 97 == 0;
    std::string body = std::string(rng() % 3000, 'a' + static_cast<char>(rng() % 3));
    if (hit) body += " needle" + std::to_string(line % 10);
    text += body + (rng() % 2 ? "\r\n" : "\n");
    if (hit) expected.push_back(std::to_string(line) + ":" + body.substr(0, MATCH_TEXT_MAX_CHARS));
  }
  text += "last needle7";  // no line feed
  expected.push_back(std::to_string(line + 1) + ":last needle7");
  t.file("big.txt", text);
  for (const char* pattern : {"needle", "ne+dle\\d$", "(?i)NEEDLE[0-9]"}) {
    SCOPED_TRACE(pattern);
    SearchArgs a;
    a.root = t.path();
    a.pattern = pattern;
    auto out = run_search(a);
    ASSERT_TRUE(out.ok());
    std::vector<std::string> lines;
    for (const JsonValue& m : out->data.find("matches")->as_array()) {
      lines.push_back(std::to_string(m.find("line")->as_number().as_unsigned()) + ":" + m.find("text")->as_string());
    }
    const std::size_t n = std::min<std::size_t>(expected.size(), MAX_SEARCH_MATCHES);
    EXPECT_EQ(lines, std::vector<std::string>(expected.begin(), expected.begin() + static_cast<long>(n)));
  }
}

}  // namespace
}  // namespace qn

namespace qn {
namespace {

TEST(StoppableSort, SortsLikeStdSortAndKeepsEveryElementWhenStopped) {
  std::mt19937 rng(3);
  for (std::size_t n : {0u, 1u, 4096u, 4097u, 10000u, 70001u}) {
    std::vector<std::uint32_t> v(n);
    for (auto& x : v) x = rng() % 1000;
    std::vector<std::uint32_t> want = v;
    std::sort(want.begin(), want.end());
    std::vector<std::uint32_t> got = v;
    EXPECT_TRUE(sort_unless_stopped(got, std::less<std::uint32_t>()));
    EXPECT_EQ(got, want) << n;
  }
  // Stopped at some moment in the runs or the merges: the same elements.
  for (int i = 0; i < 20; ++i) {
    std::vector<std::uint32_t> v(300000);
    for (auto& x : v) x = rng();
    std::vector<std::uint32_t> want = v;
    std::sort(want.begin(), want.end());
    std::thread timer([i] {
      std::this_thread::sleep_for(std::chrono::microseconds(i * 500));
      request_stop(StopReason::Cancelled);
    });
    const bool done = sort_unless_stopped(v, std::less<std::uint32_t>());
    timer.join();
    clear_stop();
    if (done) {
      EXPECT_EQ(v, want);
    } else {
      std::sort(v.begin(), v.end());
      EXPECT_EQ(v, want) << "elements lost when stopped";
    }
  }
}

}  // namespace
}  // namespace qn
