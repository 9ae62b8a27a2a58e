// The matchers look at the request's stop flag inside their long loops: a
// match on one long line (or one long path) that would run for seconds
// returns soon after another thread sets the flag. Each case's input is
// sized so that an unstopped run takes several seconds even on a fast
// machine (QN_STOP_TEST_CALIBRATE=1 prints the unstopped times and how
// long each stopped call took after the flag), while a
// stopped one must return within STOP_MARGIN of the flag: a generous
// margin for a loaded machine, far below the unstopped time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pattern/glob.h"
#include "pattern/regex.h"
#include "pattern/regex_bits.h"
#include "pattern/regex_nfa.h"
#include "pattern/regex_parse.h"
#include "support/stop.h"

namespace qn {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto STOP_AFTER = std::chrono::milliseconds(50);
constexpr auto STOP_MARGIN = std::chrono::milliseconds(750);

// The printable ASCII characters but `letter`, as a class.
std::string without(char letter) {
  auto esc = [](char c) { return std::string("[]\\^-").find(c) != std::string::npos ? std::string("\\") + c : std::string(1, c); };
  return "[ -" + esc(static_cast<char>(letter - 1)) + esc(static_cast<char>(letter + 1)) + "-~]";
}

const std::string LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";

// Branches of thirty classes each leaving out a letter: any subset of a
// branch's positions is alive at a character, whatever the matcher.
std::string random_branches(int branches, unsigned seed) {
  std::mt19937 rnd(seed);
  std::string out;
  for (int b = 0; b < branches; ++b) {
    if (b) out += '|';
    for (int j = 0; j < 30; ++j) out += without(LETTERS[rnd() % LETTERS.size()]);
    out += '#';
  }
  return out;
}

// Letters one in a few characters, `z` between; no `#`, so nothing matches.
std::string dense_line(std::size_t bytes, unsigned seed) {
  std::mt19937 rnd(seed);
  std::string out(bytes, 'z');
  for (char& c : out) {
    if (rnd() % 100 < 85) c = LETTERS[rnd() % LETTERS.size()];
  }
  return out;
}

// Runs of `run` copies of `unit`, each cut by `cut`.
std::string runs_line(std::size_t bytes, const std::string& unit, std::size_t run, const std::string& cut) {
  std::string out;
  out.reserve(bytes + unit.size() * run + cut.size());
  while (out.size() < bytes) {
    for (std::size_t k = 0; k < run; ++k) out += unit;
    out += cut;
  }
  return out;
}

struct StopCase {
  const char* name;
  // Builds the case's matcher and input, and returns one long call on
  // them, its answer dropped. One case's input at a time is held: the
  // largest is a few hundred megabytes.
  std::function<std::function<void()>()> make;
};

// Runs `c` with the flag set STOP_AFTER into the call; returns how long the
// call took from the flag.
Clock::duration stopped_run(const std::function<void()>& run) {
  clear_stop();
  const auto start = Clock::now();
  std::thread stopper([] {
    std::this_thread::sleep_for(STOP_AFTER);
    request_stop(StopReason::Cancelled);
  });
  run();
  const auto took = Clock::now() - start;
  stopper.join();
  clear_stop();
  return took - std::min<Clock::duration>(took, STOP_AFTER);
}

std::vector<StopCase> cases() {
  std::vector<StopCase> out;
  // Bit-parallel matcher, several characters a pass (9,000 positions).
  out.push_back({"bits, passes", [] {
                   auto m = std::make_shared<SearchMatcher>(SearchMatcher::compile(random_branches(300, 1), true).value());
                   auto line = std::make_shared<std::string>(dense_line(std::size_t{48} << 20, 2));
                   return std::function<void()>([m, line] { (void)m->is_match_line(*line); });
                 }});
  // Bit-parallel matcher, a character at a time with steps of other
  // distances (optional counts).
  out.push_back({"bits, blocks", [] {
                   std::string pattern;
                   for (char l : LETTERS) {
                     if (!pattern.empty()) pattern += '|';
                     pattern += without(l);
                     pattern += "{1,300}#";
                   }
                   auto parsed = regex::parse(pattern, false);
                   auto bits = std::shared_ptr<regex::BitMatcher>(regex::BitMatcher::build(parsed.value()));
                   EXPECT_TRUE(bits != nullptr);
                   auto line = std::make_shared<std::string>(dense_line(std::size_t{24} << 20, 3));
                   return std::function<void()>([bits, line] {
                     if (bits) (void)bits->is_match_by_blocks(*line);
                   });
                 }});
  // Exact matcher with counting sets, over runs one short of the count.
  out.push_back({"exact matcher", [] {
                   auto parsed = regex::parse("(?i)\\w{1500}", false);
                   auto nfa = std::make_shared<regex::Nfa>(parsed.value());
                   auto line = std::make_shared<std::string>(runs_line(std::size_t{256} << 20, "\xC3\xA9", 1499, "\xC2\xA0"));
                   return std::function<void()>([nfa, line] { (void)nfa->is_match(*line); });
                 }});
  // The engine over a buffer, in slices: a pattern it takes about a
  // microsecond a byte for (two branches of a count of one class each
  // keep thousands of states alive), over short lines and over one long
  // line.
  for (const bool one_line : {false, true}) {
    out.push_back({one_line ? "engine, one long line" : "engine, buffer of lines", [one_line] {
                     auto m = std::make_shared<SearchMatcher>(
                         SearchMatcher::compile("(?:[a-q][^u-z]{15}x|[c-s][^p-t]{15}y)", true).value());
                     std::string text;
                     std::mt19937 rnd(4);
                     while (text.size() < (std::size_t{8} << 20)) {
                       for (int k = 0; k < 200; ++k) text += static_cast<char>('a' + rnd() % 20);
                       text += one_line ? 'u' : '\n';
                     }
                     auto buffer = std::make_shared<std::string>(std::move(text));
                     return std::function<void()>([m, buffer] {
                       (void)m->for_each_matching_line(*buffer, [](const LineMatch&) { return true; });
                     });
                   }});
  }
  // Glob set simulation: many branches of two-letter pieces between stars
  // (not single units, so not the ordered form), over a path that holds
  // every unit the branches need but never their end.
  out.push_back({"glob", [] {
                   std::string pattern = "{";
                   std::mt19937 rnd(5);
                   for (int b = 0; b < 4000; ++b) {
                     if (b) pattern += ',';
                     for (int k = 0; k < 3; ++k) {
                       pattern += '*';
                       pattern += static_cast<char>('a' + rnd() % 26);
                       pattern += static_cast<char>('a' + rnd() % 26);
                     }
                     pattern += "*QR";
                   }
                   pattern += '}';
                   auto g = std::make_shared<Glob>(Glob::compile(pattern).value());
                   std::string path;
                   while (path.size() < (std::size_t{1} << 19)) {
                     path += static_cast<char>('a' + rnd() % 26);
                     if (rnd() % 50 == 0) path += 'Q';
                   }
                   path += 'R';
                   auto p = std::make_shared<std::string>(std::move(path));
                   return std::function<void()>([g, p] { (void)g->matches(*p); });
                 }});
  return out;
}

TEST(PatternStop, LongCallsReturnSoonAfterTheFlag) {
  const bool calibrate = std::getenv("QN_STOP_TEST_CALIBRATE") != nullptr;
  for (const StopCase& c : cases()) {
    const std::function<void()> run = c.make();
    if (calibrate) {
      clear_stop();
      const auto start = Clock::now();
      run();
      std::printf("%s: unstopped %lld ms\n", c.name,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    }
    const auto after = stopped_run(run);
    if (calibrate) {
      std::printf("%s: returned %lld ms after the flag\n", c.name,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
    }
    EXPECT_LT(after, STOP_MARGIN) << c.name << ": "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(after).count()
                                  << " ms after the flag";
    EXPECT_FALSE(stop_requested());
  }
}

// A matcher stopped part way answers the next calls as if it never was:
// the state it keeps between calls (the exact matcher's learnt steps, the
// glob's walk of the directory the paths share) is whole or dropped.
TEST(PatternStop, CallsAfterAStopAnswerAsBefore) {
  auto nfa_re = regex::parse("(?i)\\w{1500}", false);
  regex::Nfa nfa(nfa_re.value());
  request_stop(StopReason::Deadline);
  (void)nfa.is_match(runs_line(std::size_t{4} << 20, "\xC3\xA9", 1499, "\xC2\xA0"));
  clear_stop();
  EXPECT_TRUE(nfa.is_match(runs_line(1, "\xC3\xA9", 1500, "")));
  EXPECT_FALSE(nfa.is_match(runs_line(1, "\xC3\xA9", 1499, "\xC2\xA0")));

  // Branches of single characters between stars, many more than a walk
  // reads between two looks at the flag; paths of one directory.
  std::mt19937 rnd(11);
  std::string pattern = "{";
  for (int b = 0; b < 6000; ++b) {
    if (b) pattern += ',';
    for (int k = 0; k < 8; ++k) pattern += std::string("*") + static_cast<char>('a' + rnd() % 20);
    pattern += '*';
  }
  pattern += '}';
  auto g = Glob::compile(pattern);
  ASSERT_TRUE(g.ok());
  auto random_text = [&](std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += static_cast<char>('a' + rnd() % 26);
    return out;
  };
  const std::string dir = random_text(20) + "/";
  std::vector<std::string> files;
  for (int k = 0; k < 40; ++k) files.push_back(dir + random_text(k % 2 ? 6 : 30));
  // The first file makes the directory known, the second is stopped while
  // the directory is walked for the files below it, the rest must answer
  // as the plain simulation does.
  (void)g.value().matches(files[0]);
  request_stop(StopReason::Cancelled);
  (void)g.value().matches(files[1]);
  clear_stop();
  int matched = 0;
  for (const std::string& f : files) {
    const bool want = g.value().matches_slow(f);
    matched += want;
    EXPECT_EQ(g.value().matches(f), want) << f;
  }
  // Both answers occur, or the comparison says little.
  EXPECT_GT(matched, 0);
  EXPECT_LT(matched, static_cast<int>(files.size()));
}

}  // namespace
}  // namespace qn
