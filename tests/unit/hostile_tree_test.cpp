// Trees that work against the worker: directories swapped for links to
// outside the root while requests run, trees deeper than the descriptor
// limit, ignore files that are huge, links or not files at all, and
// pseudo-files whose listed size is not their content.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "glob/glob_command.h"
#include "search/search.h"
#include "snapshot/digest_cache.h"
#include "snapshot/snapshot.h"
#include "common/temp_tree.h"
#include "unit/snapshot_result.h"

namespace qn {
namespace {

using testing_support::ChildRun;
using testing_support::run_in_child;
using testing_support::run_unprivileged;
using testing_support::TempTree;

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

// One line per result item: "complete=<0|1>", then "path:text" per match,
// the path per glob match, or each snapshot entry's compact JSON.
std::string search_lines(const std::string& root, const std::string& path, const std::string& pattern) {
  SearchArgs a;
  a.root = root;
  a.path = path;
  a.pattern = pattern;
  auto r = run_search(a);
  if (!r.ok()) return "failed: " + r.error() + "\n";
  std::string out = std::string("complete=") + (r->data.find("complete")->as_bool() ? "1" : "0") + "\n";
  for (const JsonValue& m : r->data.find("matches")->as_array()) {
    out += m.find("path")->as_string() + ":" + m.find("text")->as_string() + "\n";
  }
  return out;
}

std::string glob_lines(const std::string& root, const std::string& path) {
  GlobArgs a;
  a.root = root;
  a.path = path;
  auto r = run_glob(a);
  if (!r.ok()) return "failed: " + r.error() + "\n";
  std::string out = std::string("complete=") + (r->data.find("complete")->as_bool() ? "1" : "0") + "\n";
  for (const JsonValue& m : r->data.find("matches")->as_array()) out += m.as_string() + "\n";
  return out;
}

std::string snapshot_lines(const std::string& root, const std::string& mode, DigestCache& cache) {
  auto r = run_snapshot(SnapshotArgs{root, mode, 50000}, cache);
  if (!r.ok()) return "failed: " + r.error() + "\n";
  std::string out = std::string("complete=") + (r->data.find("complete")->as_bool() ? "1" : "0") + "\n";
  for (const std::string& e : test::entry_texts(r->data)) out += e + "\n";
  for (const JsonValue& e : r->data.find("errors")->as_array()) out += "error " + e.as_string() + "\n";
  return out;
}

TEST(HostileTree, DirectorySwappedForALinkToOutsideNeverLeaksOutsideContent) {
  // root/d and root/dl trade places in a tight loop: one is the real
  // directory, the other a link to outside/d, whose files carry the marker
  // OUTSIDE, an outside-only name, and digests no inside file has.
  TempTree t;
  const std::string inside = "inside NEEDLE\n";
  const std::string outside = "OUTSIDE NEEDLE from beyond the root\n";
  t.file("root/d/sub2/in.txt", inside);
  t.file("root/d/sub2/deeper/in2.txt", inside);
  t.file("outside/d/sub2/in.txt", outside);
  t.file("outside/d/sub2/deeper/in2.txt", outside);
  t.file("outside/d/sub2/out_only.txt", outside);
  t.link(t.at("outside/d"), "root/dl");
  const std::string root = t.at("root");
  const std::string outside_sha = sha256_hex(outside);

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string a = root + "/d", b = root + "/dl";
    while (!stop.load(std::memory_order_relaxed)) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });

  // The result lines that show outside content, if any.
  auto leaked = [&](const std::string& lines) {
    std::string found;
    for (std::size_t at = 0, end; at < lines.size(); at = end + 1) {
      end = lines.find('\n', at);
      const std::string line = lines.substr(at, end - at);
      if (line.find("OUTSIDE") != std::string::npos || line.find("out_only") != std::string::npos ||
          line.find(outside_sha) != std::string::npos) {
        found += line + "\n";
      }
    }
    return found;
  };
  DigestCache cache;
  long requests = 0;
  std::string leak;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (leak.empty() && std::chrono::steady_clock::now() < until && requests < 20000) {
    for (const std::string& out :
         {search_lines(root, "d/sub2", "NEEDLE"), search_lines(root, "dl/sub2", "NEEDLE"),
          search_lines(root, ".", "NEEDLE"), glob_lines(root, "d/sub2"), glob_lines(root, "dl"),
          snapshot_lines(root, "evidence", cache), snapshot_lines(root, "integrity", cache)}) {
      ++requests;
      if (leak.empty()) leak = leaked(out);
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(leak, "") << "after " << requests << " requests and " << swaps.load() << " swaps";
  std::printf("race: %ld requests, %ld swaps\n", requests, swaps.load());
}

// Builds `levels` nested directories named "dddd" below `top` by relative
// calls (the whole path is longer than the kernel takes at once), with
// deep.txt holding `text` at the bottom.
void make_deep_tree(const std::string& top, int levels, const std::string& text) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "dddd", 0755), 0);
    const int next = ::openat(fd, "dddd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int f = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::write(f, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(f);
  ::close(fd);
}

// Moves every level of the chain up to `top` under a short name, so the
// tree can be removed by path.
void flatten_deep_tree(const std::string& top) {
  const int t = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string cur = "dddd";
  for (int k = 0;; ++k) {
    const int fd = ::openat(t, cur.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) break;
    const std::string moved = "level" + std::to_string(k);
    const bool ok = ::renameat(fd, "dddd", t, moved.c_str()) == 0;
    ::close(fd);
    if (!ok) break;
    cur = moved;
  }
  ::close(t);
}

TEST(HostileTree, TreeDeeperThanTheDescriptorLimitIsWalkedWhole) {
  TempTree t;
  constexpr int LEVELS = 1100;  // about 5,500 bytes of path below the root
  make_deep_tree(t.path(), LEVELS, "deep NEEDLE\n");
  std::string deep;
  for (int i = 0; i < LEVELS; ++i) deep += "dddd/";
  deep += "deep.txt";

  const ChildRun run = run_in_child([&] {
    struct rlimit rl{1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return std::string("setrlimit failed");
    DigestCache cache;
    std::string out = "glob " + glob_lines(t.path(), ".");
    out += "search " + search_lines(t.path(), ".", "NEEDLE");
    for (const char* mode : {"integrity", "evidence"}) {
      const std::string lines = snapshot_lines(t.path(), mode, cache);
      const std::size_t at = lines.find("\"path\":\"" + deep + "\"");
      out += std::string("snapshot ") + mode + " " + lines.substr(0, lines.find('\n') + 1);
      out += at == std::string::npos ? "missing\n"
             : lines.find("\"sha256\":\"" + sha256_hex("deep NEEDLE\n") + "\"", at) != std::string::npos
                 ? "found with digest\n"
                 : "found\n";
      if (lines.find("error ") != std::string::npos) out += lines.substr(lines.find("error "), 200) + "\n";
    }
    // The long path shown short.
    for (std::size_t at; (at = out.find(deep)) != std::string::npos;) out.replace(at, deep.size(), "<deep>");
    return out;
  });
  flatten_deep_tree(t.path());
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(run.out,
            "glob complete=1\n<deep>\n"
            "search complete=1\n<deep>:deep NEEDLE\n"
            "snapshot integrity complete=1\nfound\n"
            "snapshot evidence complete=1\nfound with digest\n");
}

void write_big(const std::string& path, std::size_t bytes) {
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += "a\n";
  std::ofstream f(path, std::ios::binary);
  for (std::size_t done = 0; done < bytes; done += chunk.size()) f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

// Runs `fn` in a child whose address space may grow by no more than
// `extra_mib` beyond what it holds at the start.
ChildRun run_with_memory_cap(std::size_t extra_mib, const std::function<std::string()>& fn) {
  return run_in_child([&]() -> std::string {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::size_t vm_kib = 0;
    while (std::getline(status, line)) {
      if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoul(line.substr(7));
    }
    if (vm_kib == 0) return "no memory cap";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator reserves address space in large regions of its
    // own and aborts when one is refused, so the cap is only meaningful (and
    // only set) in builds without one; the answers are checked in both.
    const rlim_t cap = (vm_kib << 10) + (extra_mib << 20);
    struct rlimit rl{cap, cap};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) return "no memory cap";
#endif
    alarm(60);  // a read without end shows as a signal, not a hung suite
    return fn();
  });
}

TEST(HostileTree, IgnoreFilesAreReadWithABoundAndOnlyWhenRegular) {
  TempTree t;
  t.file("w/sub/keep.txt", "NEEDLE\n");
  // Above the walk start: a 32 MiB .ignore, which is unreadable (an error
  // item) and is not read whole.
  write_big(t.at("w/.ignore"), 32u << 20);
  // Inside the walk: one as big, which holds no rules and no item.
  write_big(t.at("w/sub/.ignore"), 32u << 20);
  ChildRun run = run_with_memory_cap(512, [&] { return search_lines(t.at("w"), "sub", "NEEDLE"); });
  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
  EXPECT_EQ(run.out, "complete=0\nsub/keep.txt:NEEDLE\n");

  // A repository's exclude file that is a link to an endless pseudo-file:
  // links are not followed, so it holds no rules.
  TempTree r;
  r.file("repo/.git/HEAD", "ref: refs/heads/main\n");
  r.link("/proc/self/pagemap", "repo/.git/info/exclude");
  r.file("repo/sub/keep.txt", "NEEDLE\n");
  // A worktree whose git directory (outside the tree, named by its .git
  // file) holds such a link: that one is read as named, and only up to the
  // cap, so it is unreadable.
  r.file("wt/.git", "gitdir: " + r.at("gitdir") + "\n");
  r.link("/proc/self/pagemap", "gitdir/info/exclude");
  r.file("wt/sub/keep.txt", "NEEDLE\n");
  run = run_with_memory_cap(512, [&] {
    return search_lines(r.at("repo"), "sub", "NEEDLE") + glob_lines(r.at("repo"), ".") +
           search_lines(r.at("wt"), "sub", "NEEDLE");
  });
  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
  EXPECT_EQ(run.out,
            "complete=1\nsub/keep.txt:NEEDLE\n"
            "complete=1\nsub/keep.txt\n"
            "complete=0\nsub/keep.txt:NEEDLE\n");
}

TEST(HostileTree, DirectoryOrPipeNamedLikeAnIgnoreFileAboveTheStartHoldsNoRules) {
  TempTree t;
  t.file("w/sub/keep.txt", "NEEDLE\n");
  t.file("w/.gitignore/x");  // a directory
  t.file("w/.git/HEAD");
  ASSERT_EQ(::mkfifo(t.at("w/.ignore").c_str(), 0600), 0);
  t.mode("w/.gitignore", 0700);  // unreadable for anyone but root
  const std::string expected = "complete=1\nsub/keep.txt:NEEDLE\n";
  EXPECT_EQ(search_lines(t.at("w"), "sub", "NEEDLE"), expected);
  EXPECT_EQ(run_unprivileged([&] { return search_lines(t.at("w"), "sub", "NEEDLE"); }), expected);
}

TEST(HostileTree, PseudoFilesAreReadForWhatTheyHoldNotWhatTheyList) {
  struct stat st;
  if (::stat("/proc/sys/kernel/ostype", &st) != 0 || ::stat("/proc/self/status", &st) != 0) {
    GTEST_SKIP() << "no /proc";
  }
  ASSERT_EQ(st.st_size, 0);
  std::string ostype;
  std::getline(std::ifstream("/proc/sys/kernel/ostype"), ostype);
  ASSERT_FALSE(ostype.empty());

  // Listed as empty, holds a line.
  EXPECT_EQ(search_lines("/proc/sys/kernel", "ostype", "."), "complete=1\nostype:" + ostype + "\n");

  // Listed as empty, holds more than the per-file cap: passed over like a
  // file that lists more, and what was read of it counts against the budget.
  std::ifstream syms("/proc/kallsyms", std::ios::binary);
  std::string held((std::istreambuf_iterator<char>(syms)), std::istreambuf_iterator<char>());
  if (::stat("/proc/kallsyms", &st) == 0 && st.st_size == 0 && held.size() > MAX_SEARCH_FILE_BYTES) {
    SearchArgs a;
    a.root = "/proc";
    a.path = "kallsyms";
    a.pattern = "T";
    auto r = run_search(a);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->data.find("matches")->as_array().size(), 0u);
    EXPECT_TRUE(r->data.find("complete")->as_bool());
    EXPECT_EQ(r->files_scanned, 0u);
    EXPECT_EQ(r->bytes_scanned, MAX_SEARCH_FILE_BYTES);
  }

  // A snapshot hashes no more than one byte past the listed size: a
  // pseudo-file's content does not match its stamp, and a whole process
  // directory, every task's endless pagemap included, comes back promptly.
  const ChildRun run = run_in_child([] {
    alarm(60);
    DigestCache cache;
    auto s = run_snapshot(SnapshotArgs{"/proc/self", "evidence", 50000}, cache);
    if (!s.ok()) return "failed: " + s.error();
    std::string out;
    for (const JsonValue& e : s->data.find("errors")->as_array()) {
      if (e.as_string() == "status: file berubah saat snapshot content dibaca") out += "status changed\n";
    }
    return out;
  });
  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
  EXPECT_EQ(run.out, "status changed\n");
}

// A root that another user may list but not search (read without execute):
// the listing is all there is, so glob and search report what it shows and
// the snapshot lists the root with one error item per child.
TEST(HostileTree, RootThatCanBeListedButNotSearched) {
  for (const mode_t m : {mode_t{0444}, mode_t{0744}}) {
    TempTree t;
    t.file("w/a-b", "NEEDLE\n");
    t.file("w/f", "NEEDLE\n");
    t.file("w/sub/x");
    t.mode("w", m);
    const std::string root = t.at("w");
    const std::string out = run_unprivileged([&] {
      std::string o;
      GlobArgs g;
      g.root = root;
      g.pattern = "a[\\-xZ]b";
      auto gr = run_glob(g);
      if (!gr.ok()) return "glob failed: " + gr.error();
      o += "glob complete=" + std::to_string(gr->data.find("complete")->as_bool()) + "\n";
      for (const JsonValue& v : gr->data.find("matches")->as_array()) o += v.as_string() + "\n";
      o += "search " + search_lines(root, ".", "NEEDLE");
      for (const char* mode : {"evidence", "integrity"}) {
        DigestCache cache;
        auto r = run_snapshot(SnapshotArgs{root, mode, 50000}, cache);
        if (!r.ok()) return o + "snapshot failed: " + r.error();
        o += std::string(mode) + " complete=" + std::to_string(r->data.find("complete")->as_bool()) + "\n";
        for (const std::string& p : test::entry_paths(r->data)) o += p + "\n";
        for (const std::string& e : test::error_items(r->data)) o += "error " + e + "\n";
      }
      return o;
    });
    const std::string denied = ": Permission denied (os error 13)\n";
    EXPECT_EQ(out, "glob complete=0\na-b\n"
                   "search complete=0\n"
                   "evidence complete=0\n./\nerror a-b" + denied + "error f" + denied + "error sub" + denied +
                   "integrity complete=0\n./\nerror a-b" + denied + "error f" + denied + "error sub" + denied)
        << "mode " << std::oct << m;
  }
}

// Git directories reached through links below the root: the outside file's
// lines would decide what is listed. Each tree holds secret.txt, which the
// outside exclude file names; reached without links, none of them holds a
// rule, so secret.txt is listed.
TEST(HostileTree, LinksOnTheWayToTheGitDirectoryHoldNoRules) {
  TempTree out;
  for (const char* d : {"file", "gitdir", "common"}) out.file(std::string(d) + "/info/exclude", "secret.txt\n");
  out.file("file/exclude", "secret.txt\n");

  struct Case {
    const char* name;
    std::function<void(const TempTree&)> make;
  };
  const Case cases[] = {
      {"info/exclude a link", [&](const TempTree& t) {
         t.file("w/.git", "gitdir: gx\n");
         t.file("w/gx/HEAD");
         t.link(out.at("file/exclude"), "w/gx/info/exclude");
       }},
      {"git directory a link", [&](const TempTree& t) {
         t.file("w/.git", "gitdir: gl\n");
         t.link(out.at("gitdir"), "w/gl");
       }},
      {"common directory a link", [&](const TempTree& t) {
         t.file("w/.git", "gitdir: gc\n");
         t.file("w/gc/commondir", "cl\n");
         t.link(out.at("common"), "w/gc/cl");
       }},
      {"commondir a link", [&](const TempTree& t) {
         t.file("w/.git", "gitdir: gk\n");
         t.file("w/gk/common.txt", out.at("common") + "\n");
         t.link("common.txt", "w/gk/commondir");
       }},
  };
  for (const Case& c : cases) {
    TempTree t;
    c.make(t);
    t.file("w/sub/secret.txt", "NEEDLE\n");
    t.file("w/sub/plain.txt", "NEEDLE\n");
    const std::string w = t.at("w");
    EXPECT_EQ(search_lines(w, ".", "NEEDLE"), "complete=1\nsub/plain.txt:NEEDLE\nsub/secret.txt:NEEDLE\n") << c.name;
    const std::string listed = glob_lines(w, ".");
    EXPECT_NE(listed.find("sub/secret.txt\n"), std::string::npos) << c.name << "\n" << listed;
  }

  // What the repository's own files name without a link on the way still
  // counts: a git directory inside the root, and a linked worktree's git
  // directory outside it with its common directory.
  TempTree t;
  t.file("in/.git", "gitdir: meta/gd\n");
  t.file("in/meta/gd/info/exclude", "secret.txt\n");
  t.file("in/sub/secret.txt", "NEEDLE\n");
  t.file("in/sub/plain.txt", "NEEDLE\n");
  t.file("main/.git/info/exclude", "secret.txt\n");
  t.file("main/.git/worktrees/wt/commondir", "../..\n");
  t.file("wt/.git", "gitdir: " + t.at("main/.git/worktrees/wt") + "\n");
  t.file("wt/sub/secret.txt", "NEEDLE\n");
  t.file("wt/sub/plain.txt", "NEEDLE\n");
  EXPECT_EQ(search_lines(t.at("in"), ".", "NEEDLE"), "complete=1\nsub/plain.txt:NEEDLE\n");
  EXPECT_EQ(search_lines(t.at("wt"), ".", "NEEDLE"), "complete=1\nsub/plain.txt:NEEDLE\n");
}

// The ignore files of a stranger's repository, each legal: they cost time
// and memory within fixed bounds, or are refused (an error item, so the
// listing is marked incomplete) instead of ending the worker.
TEST(HostileTree, IgnoreFilesCostBoundedTimeAndMemory) {
  std::string rules;  // 1 MiB: 262,144 rules with no literal text
  while (rules.size() < (1u << 20)) rules += "*q?\n";
  ASSERT_EQ(rules.size(), 1u << 20);

  // The same file hard-linked at three nested levels, under an address
  // space of 64 MiB more than the process holds: answered in full.
  TempTree t;
  t.file("w/.ignore", rules);
  t.dir("w/l1/l2");
  ASSERT_EQ(::link(t.at("w/.ignore").c_str(), t.at("w/l1/.ignore").c_str()), 0);
  ASSERT_EQ(::link(t.at("w/.ignore").c_str(), t.at("w/l1/l2/.ignore").c_str()), 0);
  t.file("w/l1/l2/keep.txt", "NEEDLE\n");
  t.file("w/l1/l2/qx", "NEEDLE\n");  // ignored by *q?
  ChildRun run = run_with_memory_cap(64, [&] {
    return glob_lines(t.at("w"), ".") + search_lines(t.at("w"), ".", "NEEDLE");
  });
  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
  EXPECT_EQ(run.out,
            "complete=1\n.ignore\nl1/.ignore\nl1/l2/.ignore\nl1/l2/keep.txt\n"
            "complete=1\nl1/l2/keep.txt:NEEDLE\n");

  // Every level of a deep tree holds 1 MiB of different rules that no
  // literal text selects, half of them negated: the files beyond the
  // budget are refused and the rest apply.
  std::string distinct;
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'z'; ++b) {
      for (char c = 'a'; c <= 'z'; ++c) distinct += std::string(distinct.size() % 2 ? "!" : "") + "*" + a + b + c + "?\n";
    }
  }
  distinct.resize((1u << 20) - 1, '#');
  distinct += "\n";
  TempTree d;
  std::string level = "w";
  for (int k = 0; k < 20; ++k) {
    d.file(level + "/.ignore", k == 0 ? std::string("*.SKIP\n") : distinct);
    for (int i = 0; i < 50; ++i) d.file(level + "/f" + std::to_string(i) + ".txt");
    d.file(level + "/X.SKIP");
    level += "/d";
  }
  run = run_with_memory_cap(64, [&] {
    std::string out;
    for (const char* pattern : {"**/X.SKIP", "**/f7.txt"}) {
      GlobArgs g;
      g.root = d.at("w");
      g.pattern = pattern;
      const auto start = std::chrono::steady_clock::now();
      auto r = run_glob(g);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (!r.ok()) return "failed: " + r.error();
      out += std::string(pattern) + " complete=" + (r->data.find("complete")->as_bool() ? "1" : "0") +
             " matches=" + std::to_string(r->data.find("matches")->as_array().size()) +
             (ms.count() < 10000 ? "" : " slow") + "\n";
    }
    return out;
  });
  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
  EXPECT_EQ(run.out, "**/X.SKIP complete=0 matches=0\n**/f7.txt complete=0 matches=20\n");
}

}  // namespace
}  // namespace qn
