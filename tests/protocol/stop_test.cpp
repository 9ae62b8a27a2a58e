// Stopping requests without stopping the worker, black-box: `version`,
// `cancel` (its id rules, a request running or waiting its turn), the
// `timeoutMs` deadline, a host that writes far ahead of what it reads, and a
// host that goes away in the middle of a request.
//
// Timing: these run on loaded machines. A test asserts an order of
// magnitude (a hang of 10 s answered within a few seconds), never a
// latency; the latencies are the stop benchmark's business.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_tree.h"
#include "common/worker_process.h"
#include "json/reader.h"
#include "json/writer.h"

namespace qn::testing {
namespace {

using testing_support::TempTree;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

std::string metrics(int files = 0, int bytes = 0) {
  return "\"metrics\":{\"durationMs\":D,\"filesScanned\":" + std::to_string(files) +
         ",\"bytesScanned\":" + std::to_string(bytes) + "}}";
}

std::string found(const std::string& id, bool yes) {
  return "{\"id\":" + id + ",\"ok\":true,\"data\":{\"found\":" + (yes ? "true" : "false") + "}," + metrics();
}

std::string hang(const std::string& id) {
  return "{\"id\":" + id + ",\"command\":\"__test_hang\"}\n";
}

std::string cancel(const std::string& id) {
  return "{\"id\":\"c\",\"command\":\"cancel\",\"args\":{\"id\":" + id + "}}\n";
}

std::string hang_answer(const std::string& id) {
  return "{\"id\":" + id + ",\"ok\":false,\"error\":{\"code\":\"FAULT_TEST\",\"message\":\"fault hang selesai\"}," +
         metrics();
}

WorkerOptions fault_hook() {
  WorkerOptions o;
  o.set_env = {"QORVANE_NATIVE_FAULT_TEST=1"};
  return o;
}

JsonValue parse(const std::string& line) {
  auto v = parse_json(line);
  EXPECT_TRUE(v.ok()) << line;
  return v.ok() ? std::move(v).value() : JsonValue();
}

// The member at `path` below an object, or null when any step is missing
// (an answer of the wrong shape fails the test instead of crashing it).
const JsonValue& member(const JsonValue& v, std::initializer_list<const char*> path) {
  static const JsonValue missing;
  const JsonValue* at = &v;
  for (const char* key : path) {
    if (!at->is_object() || (at = at->find(key)) == nullptr) return missing;
  }
  return *at;
}

std::uint64_t duration_ms(const JsonValue& response) {
  const JsonValue& d = member(response, {"metrics", "durationMs"});
  return d.is_number() ? d.as_number().as_unsigned() : 0;
}

// The `data.matches` of a response, as compact JSON texts.
std::vector<std::string> matches_of(const JsonValue& response) {
  std::vector<std::string> out;
  const JsonValue& matches = member(response, {"data", "matches"});
  if (!matches.is_array()) return {"<no matches>"};
  for (const JsonValue& m : matches.as_array()) out.push_back(to_json(m));
  return out;
}

// Whether process `pid` (a child not yet waited for) ends within `limit`;
// if not, it is killed, so that a test fails instead of hanging.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z') return true;
    if (Clock::now() >= until) {
      ::kill(pid, SIGKILL);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool is_prefix(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

TEST(Version, NamesTheReleaseAndTheExtensions) {
  const WorkerRun run = run_worker("{\"id\":1,\"command\":\"version\",\"args\":[1,2]}\n");
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(mask_duration(run.lines[0]),
            "{\"id\":1,\"ok\":true,\"data\":{\"extensions\":[\"timeoutMs\",\"cancel\"],\"protocolVersion\":1,"
            "\"version\":\"0.1.0\"}," +
                metrics());
}

// Each row: the id of a running hang, cancels that must not name it, and one
// that must. The answers arrive in order once the last cancel ends the hang.
TEST(Cancel, NamesARequestByJsonValueEquality) {
  struct Case {
    std::string id;
    std::vector<std::string> others;  // not this request
    std::string same;                 // this request, written differently
  } cases[] = {
      {"1", {"\"1\"", "true", "[1]", "2", "1.5", "-1", "null"}, "1.0"},
      {"1", {}, "1e0"},
      {"-3", {"3", "-3.5"}, "-3.0"},
      {"0", {"false"}, "-0.0"},
      {"18446744073709551615", {"18446744073709551614"}, "18446744073709551615"},
      {"\"aA\"", {"\"aa\"", "\"aA \""}, "\"a\\u0041\""},
      {"{\"a\":[1,2],\"b\":1}", {"{\"a\":[2,1],\"b\":1}", "{\"a\":[1,2]}", "{\"a\":[1,2],\"b\":1,\"c\":null}"},
       "{\"b\":1.0,\"a\":[1,2]}"},
      {"{\"a\":1}", {}, "{\"a\":0,\"a\":1}"},  // a repeated key counts with its last value
      {"null", {"\"null\"", "0", "[]", "{}"}, "null"},
      {"[]", {"{}", "[null]"}, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " vs " + c.same);
    WorkerProcess w(fault_hook());
    std::string input = hang(c.id);
    for (const auto& o : c.others) input += cancel(o);
    input += cancel(c.same);
    const auto sent = Clock::now();
    w.send(input);
    w.close_input();
    Lines expected{hang_answer(c.id)};
    for (std::size_t i = 0; i < c.others.size(); ++i) expected.push_back(found("\"c\"", false));
    expected.push_back(found("\"c\"", true));
    Lines got;
    for (const auto& l : w.read_remaining_lines()) got.push_back(mask_duration(l));
    EXPECT_EQ(got, expected);
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(8)) << "the hang was not cut short";
    EXPECT_EQ(exit_code(w.wait()), 0);
  }
}

TEST(Cancel, FindsNothingThatIsNotWaitingOrRunning) {
  // Before any request, after one was answered, and its own id.
  WorkerProcess w;
  w.send("{\"id\":\"c\",\"command\":\"cancel\",\"args\":{\"id\":1}}\n");
  ASSERT_EQ(mask_duration(w.read_line().value_or("")), found("\"c\"", false));
  w.send("{\"id\":1,\"command\":\"ping\"}\n");
  ASSERT_TRUE(w.read_line());
  w.send("{\"id\":\"c\",\"command\":\"cancel\",\"args\":[1]}\n");
  ASSERT_EQ(mask_duration(w.read_line().value_or("")), found("\"c\"", false));
  w.send("{\"id\":\"c\",\"command\":\"cancel\",\"args\":[\"c\"]}\n");
  ASSERT_EQ(mask_duration(w.read_line().value_or("")), found("\"c\"", false));
  w.close_input();
  EXPECT_EQ(exit_code(w.wait()), 0);
}

TEST(Cancel, BadArgumentsAreInvalidArgs) {
  struct Case {
    std::string args, message;
  } cases[] = {
      {"", "invalid type: null, expected struct CancelArgs"},
      {",\"args\":5", "invalid type: integer `5`, expected struct CancelArgs"},
      {",\"args\":{}", "missing field `id`"},
      {",\"args\":{\"ID\":1}", "missing field `id`"},
      {",\"args\":[]", "invalid length 0, expected struct CancelArgs with 1 elements"},
      {",\"args\":[1,2]", "invalid length 2, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    const WorkerRun run = run_worker("{\"id\":7,\"command\":\"cancel\"" + c.args + "}\n");
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(mask_duration(run.lines[0]),
              "{\"id\":7,\"ok\":false,\"error\":{\"code\":\"INVALID_ARGS\",\"message\":\"" + c.message + "\"}," +
                  metrics());
  }
}

// A scratch tree the working commands list and search.
struct SmallTree {
  TempTree tree;
  SmallTree() {
    tree.file("a.txt", "needle\n");
    tree.file("b/c.txt", "x\nneedle\n");
    tree.file("d.txt", "needle\n");
  }
  std::string root() const { return "\"" + tree.path() + "\""; }
};

TEST(Cancel, ARequestWaitingItsTurnAnswersAtOnceHavingDoneNothing) {
  SmallTree t;
  WorkerProcess w(fault_hook());
  w.send(hang("1") +
         "{\"id\":2,\"command\":\"glob\",\"args\":{\"root\":" + t.root() + "}}\n"
         "{\"id\":3,\"command\":\"search\",\"args\":{\"root\":" + t.root() + ",\"pattern\":\"needle\"}}\n"
         "{\"id\":3,\"command\":\"ping\"}\n" +  // same id: stopped too, with nothing to stop
         "{\"id\":4,\"command\":\"glob\",\"args\":{\"root\":\"/nonexistent-root-qn\"}}\n" + cancel("2") +
         cancel("3") + cancel("4") + cancel("1"));
  w.close_input();
  Lines got;
  for (const auto& l : w.read_remaining_lines()) got.push_back(mask_duration(l));
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0], hang_answer("1"));
  EXPECT_EQ(got[1], "{\"id\":2,\"ok\":true,\"data\":{\"complete\":false,\"interrupted\":\"cancelled\",\"matches\":[],"
                    "\"truncated\":false}," + metrics());
  EXPECT_EQ(got[2], "{\"id\":3,\"ok\":true,\"data\":{\"complete\":false,\"interrupted\":\"cancelled\",\"matches\":[]}," +
                        metrics());
  EXPECT_EQ(got[3], "{\"id\":3,\"ok\":true,\"data\":{\"pong\":true,\"protocolVersion\":1}," + metrics());
  // Its arguments are still checked: a bad root fails as it would have.
  EXPECT_EQ(got[4].find("{\"id\":4,\"ok\":false,\"error\":{\"code\":\"GLOB_FAILED\""), 0u) << got[4];
  EXPECT_EQ(got[5], found("\"c\"", true));
  EXPECT_EQ(got[6], found("\"c\"", true));
  EXPECT_EQ(got[7], found("\"c\"", true));
  EXPECT_EQ(got[8], found("\"c\"", true));
  EXPECT_EQ(exit_code(w.wait()), 0);
}

TEST(Deadline, RunsFromTheRequestsOwnStartNotFromWhenItWasRead) {
  // The glob waits behind a hang longer than its deadline, then has its
  // whole budget: it answers complete.
  SmallTree t;
  WorkerProcess w(fault_hook());
  w.send(hang("1") + "{\"id\":2,\"command\":\"glob\",\"args\":{\"root\":" + t.root() + ",\"timeoutMs\":3000}}\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  w.send(cancel("1"));
  w.close_input();
  Lines got;
  for (const auto& l : w.read_remaining_lines()) got.push_back(mask_duration(l));
  EXPECT_EQ(got, (Lines{hang_answer("1"),
                        "{\"id\":2,\"ok\":true,\"data\":{\"complete\":true,\"matches\":[\"a.txt\",\"b/c.txt\",\"d.txt\"],"
                        "\"truncated\":false}," + metrics(3),
                        found("\"c\"", true)}));
}

TEST(Extensions, ARequestThatUsesNoneIsAnsweredAsBefore) {
  // A deadline that does not run out changes nothing either; neither does a
  // cancel that names nothing.
  SmallTree t;
  const std::string glob = "{\"id\":1,\"command\":\"glob\",\"args\":{\"root\":" + t.root();
  const std::string search = "{\"id\":1,\"command\":\"search\",\"args\":{\"root\":" + t.root() + ",\"pattern\":\"needle\"";
  const WorkerRun plain = run_worker(glob + "}}\n" + search + "}}\n");
  const WorkerRun timed = run_worker(cancel("99") + glob + ",\"timeoutMs\":600000}}\n" + search +
                                     ",\"timeoutMs\":2147483647}}\n");
  ASSERT_EQ(plain.lines.size(), 2u);
  ASSERT_EQ(timed.lines.size(), 3u);
  EXPECT_EQ(mask_duration(plain.lines[0]),
            "{\"id\":1,\"ok\":true,\"data\":{\"complete\":true,\"matches\":[\"a.txt\",\"b/c.txt\",\"d.txt\"],"
            "\"truncated\":false}," + metrics(3));
  EXPECT_EQ(mask_duration(timed.lines[1]), mask_duration(plain.lines[0]));
  EXPECT_EQ(mask_duration(timed.lines[2]), mask_duration(plain.lines[1]));
  EXPECT_EQ(plain.lines[1].find("interrupted"), std::string::npos);
}

// Files that take the search long: lines of 1499 word characters (é) and a
// no-break space, refused by \w{1500} only after a look at every character.
// "a.txt" and "z.txt" hold one matching line each, first and last in walk
// order.
struct SlowTree {
  TempTree tree;
  explicit SlowTree(int files) {
    std::string group;
    for (int i = 0; i < 1499; ++i) group += "\u00e9";
    group += "\u00a0";
    std::string line;
    while (line.size() < 20000) line += group;
    line += "\n";
    std::string text;
    while (text.size() + line.size() <= (2u << 20)) text += line;
    for (int i = 0; i < files; ++i) tree.file("m" + std::to_string(10 + i) + ".txt", text);
    std::string hit;
    for (int i = 0; i < 1500; ++i) hit += "\u00e9";
    tree.file("a.txt", hit + "\n");
    tree.file("z.txt", hit + "\n");
  }
  std::string request(const std::string& id, const std::string& extra) const {
    return "{\"id\":" + id + ",\"command\":\"search\",\"args\":{\"root\":\"" + tree.path() +
           "\",\"pattern\":\"\\\\w{1500}\"" + extra + "}}\n";
  }
};

TEST(Deadline, StopsASearchWithTheLinesFoundSoFarInOrder) {
  SlowTree t(12);
  const auto full_start = Clock::now();
  const WorkerRun full = run_worker(t.request("1", ""));
  const auto full_time = Clock::now() - full_start;
  ASSERT_EQ(full.lines.size(), 1u);
  const JsonValue whole = parse(full.lines[0]);
  const std::vector<std::string> all = matches_of(whole);
  ASSERT_EQ(all.size(), 2u) << full.lines[0];

  const auto start = Clock::now();
  const WorkerRun cut = run_worker(t.request("2", ",\"timeoutMs\":100"));
  const auto cut_time = Clock::now() - start;
  ASSERT_EQ(cut.lines.size(), 1u);
  const JsonValue part = parse(cut.lines[0]);
  EXPECT_EQ(member(part, {"data", "complete"}), JsonValue::boolean(false)) << cut.lines[0];
  EXPECT_EQ(member(part, {"data", "interrupted"}), JsonValue::string("deadline")) << cut.lines[0];
  const std::vector<std::string> some = matches_of(part);
  EXPECT_TRUE(is_prefix(some, all)) << cut.lines[0];
  EXPECT_LT(some.size(), all.size());
  EXPECT_GE(duration_ms(part), 100u);
  EXPECT_LT(cut_time, full_time / 2) << "the full search took "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(full_time).count()
                                     << " ms";
}

TEST(Cancel, StopsARunningSearchAndKeepsTheWorker) {
  SlowTree t(12);
  WorkerProcess w;
  w.send(t.request("1", ""));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto sent = Clock::now();
  w.send(cancel("1") + "{\"id\":2,\"command\":\"ping\"}\n");
  const auto first = w.read_line();
  const auto answered = Clock::now();
  ASSERT_TRUE(first);
  const JsonValue part = parse(*first);
  EXPECT_EQ(member(part, {"data", "interrupted"}), JsonValue::string("cancelled")) << *first;
  EXPECT_EQ(member(part, {"data", "complete"}), JsonValue::boolean(false)) << *first;
  EXPECT_EQ(mask_duration(w.read_line().value_or("")), found("\"c\"", true));
  EXPECT_NE(w.read_line().value_or("").find("\"pong\":true"), std::string::npos);
  EXPECT_LT(answered - sent, std::chrono::seconds(2));
  w.close_input();
  EXPECT_EQ(exit_code(w.wait()), 0);
}

TEST(Queue, AHostThatWritesFarAheadIsHeldBackNotBuffered) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident size is not meaningful under AddressSanitizer";
#endif
  WorkerProcess small;
  small.send("{\"id\":0,\"command\":\"ping\"}\n");
  small.close_input();
  small.read_remaining_lines();
  small.wait();

  // 10,000 requests of 4 KiB (40 MiB) written before a single answer is
  // read: the worker may hold a bounded few of them, not all.
  constexpr int N = 10000;
  const std::string pad(4096, 'x');
  WorkerProcess w;
  for (int i = 0; i < N; ++i) {
    w.send("{\"id\":" + std::to_string(i) + ",\"command\":\"ping\",\"args\":\"" + pad + "\"}\n");
  }
  w.close_input();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int next = 0;
  bool in_order = true;
  for (const auto& l : w.read_remaining_lines()) {
    in_order = in_order && l.rfind("{\"id\":" + std::to_string(next) + ",\"ok\":true", 0) == 0;
    ++next;
  }
  EXPECT_EQ(next, N);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(exit_code(w.wait()), 0);
  EXPECT_LT(w.peak_rss_kib() - small.peak_rss_kib(), 16 * 1024)
      << "one ping: " << small.peak_rss_kib() << " KiB, 40 MiB of requests: " << w.peak_rss_kib() << " KiB";
}

// The host closes its end of the worker's output while a request runs: the
// request stops and the worker ends as on any output failure.
TEST(HostGone, TheRunningRequestStopsAndTheWorkerEnds) {
  SlowTree slow(12);
  const std::string requests[] = {hang("1"), slow.request("1", "")};
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, 60));
    WorkerProcess w(fault_hook());
    w.send("{\"id\":0,\"command\":\"ping\"}\n");
    ASSERT_TRUE(w.read_line());
    w.send(request);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.close_output();
    EXPECT_TRUE(ends_within(w.pid(), std::chrono::seconds(2)));
    EXPECT_EQ(exit_code(w.wait()), 1);
    const std::string err = w.stderr_text();
    EXPECT_EQ(err, "Error: writing standard output failed: Broken pipe (os error 32)\n");
  }
}

TEST(HostGone, AnIdleWorkerEndsToo) {
  WorkerProcess w;
  w.send("{\"id\":0,\"command\":\"ping\"}\n");
  ASSERT_TRUE(w.read_line());
  w.close_output();  // standard input stays open
  EXPECT_TRUE(ends_within(w.pid(), std::chrono::seconds(2)));
  EXPECT_EQ(exit_code(w.wait()), 1);
}

}  // namespace
}  // namespace qn::testing
