/*
 * Runs the snapshot command against small temporary trees and checks the JSON document it returns:
 * argument errors, the order of entries, which directories each mode skips, how the entry limit
 * cuts the walk, digests and error items. Each test builds its tree with TempTree helpers, calls
 * run_snapshot through snap or directly, and reads fields back with the test helpers. A
 * DigestCache passed in records hits, misses and stored paths, so the tests can tell which files
 * were looked up. A global environment sets the same-tick margin to zero for the whole program.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>

#include "snapshot/digest_phase.h"
#include "snapshot/snapshot.h"
#include "common/temp_tree.h"
#include "unit/snapshot_result.h"

namespace qn {
namespace {

// The files of these tests are written microseconds before they are
// hashed, so the same-tick rule would keep every digest out of the cache;
// it has tests of its own, and is narrowed here to "changed after hashing
// began".
class NoSameTickMargin : public ::testing::Environment {
 public:
  // Runs once before any test, so every snapshot here sees a zero margin.
  void SetUp() override { set_same_tick_margin_for_tests(0); }
  // Runs once after all tests and passes -1 in place of the zero set by SetUp.
  void TearDown() override { set_same_tick_margin_for_tests(-1); }
};
// Registering from a namespace-scope initializer puts the environment in place before
// RUN_ALL_TESTS; googletest owns and deletes it.
const auto* const g_no_margin = ::testing::AddGlobalTestEnvironment(new NoSameTickMargin);


using test::entry_of;
using test::entry_paths;
using test::error_items;
using test::sha_hex;
using testing_support::make_dir;
using test::raw_field;
using testing_support::TempTree;
using testing_support::write_file;

using Paths = std::vector<std::string>;

// On failure it records a non-fatal failure and returns an empty CommandSuccess, so the calling
// test goes on and fails on its own checks.
CommandSuccess snap(const std::string& root, const std::string& mode, std::size_t max, DigestCache& cache) {
  CommandOutcome r = run_snapshot(SnapshotArgs{root, mode, max}, cache);
  if (!r.ok()) {
    ADD_FAILURE() << "snapshot failed: " << r.error();
    return CommandSuccess{};
  }
  return std::move(r.value());
}

TEST(SnapshotCommand, ArgumentChecksInOrder) {
  TempTree d;
  write_file(d / "file", "x");
  struct Case {
    std::string root, mode;
    std::size_t max;
    std::string message;
  };
  // The cases fix the order of checks, mode first, then max_entries, then root. For example a
  // missing root with mode "bogus" reports the mode, and a missing root with 500001 reports the
  // limit. The mode match is case-sensitive, and the NUL case is built with an explicit length of
  // 6 so the byte stays in the string.
  const Case cases[] = {
      {d.path(), "Evidence", 50000, "mode snapshot tidak dikenal: Evidence"},
      {d.path(), "", 50000, "mode snapshot tidak dikenal: "},
      {d / "missing", "bogus", 0, "mode snapshot tidak dikenal: bogus"},
      {d.path(), "integrity", 0, "max_entries harus 1..500000"},
      {d.path(), "evidence", 500001, "max_entries harus 1..500000"},
      {d / "missing", "integrity", 500001, "max_entries harus 1..500000"},
      {d / "missing", "evidence", 1, "root tidak dapat dibuka: No such file or directory (os error 2)"},
      {d / "file/x", "evidence", 1, "root tidak dapat dibuka: Not a directory (os error 20)"},
      {"", "evidence", 1, "root tidak dapat dibuka: No such file or directory (os error 2)"},
      {std::string("/tmp\0x", 6), "evidence", 1, "root tidak dapat dibuka: file name contained an unexpected NUL byte"},
      {d / "file", "evidence", 1, "root bukan direktori"},
  };
  DigestCache cache;
  for (const Case& c : cases) {
    CommandOutcome r = run_snapshot(SnapshotArgs{c.root, c.mode, c.max}, cache);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // No rejected call may touch the cache.
  EXPECT_EQ(cache.hits + cache.misses + cache.size(), 0u);
  // 500000 is accepted, so the range is inclusive at its top.
  EXPECT_TRUE(run_snapshot(SnapshotArgs{d.path(), "integrity", 500000}, cache).ok());
}

TEST(SnapshotCommand, EmptyRootDocument) {
  TempTree d;
  DigestCache cache;
  for (const char* mode : {"integrity", "evidence"}) {
    CommandSuccess s = snap(d.path(), mode, 50000, cache);
    const JsonValue& doc = s.data;
    ASSERT_TRUE(doc.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.as_object()) keys.push_back(k);
    // The keys are checked in iteration order, which is sorted here.
    EXPECT_EQ(keys, (Paths{"cache", "complete", "entries", "errors", "maxEntries", "mode"}));
    EXPECT_EQ(*doc.find("cache")->find("hits"), JsonValue::number(std::uint64_t{0}));
    EXPECT_EQ(*doc.find("cache")->find("misses"), JsonValue::number(std::uint64_t{0}));
    EXPECT_EQ(*doc.find("complete"), JsonValue::boolean(true));
    EXPECT_EQ(*doc.find("maxEntries"), JsonValue::number(std::uint64_t{50000}));
    EXPECT_EQ(*doc.find("mode"), JsonValue::string(mode));
    EXPECT_EQ(entry_paths(doc), Paths{"./"});
    EXPECT_EQ(raw_field(entry_of(doc, "./"), "kind"), "dir");
    EXPECT_TRUE(error_items(doc).empty());
    // files_scanned counts every record, the root directory included, so an empty root gives 1.
    EXPECT_EQ(s.files_scanned, 1u);
    EXPECT_EQ(s.bytes_scanned, 0u);
  }
}

TEST(SnapshotCommand, FinalOrderIsByteOrderOfDisplayPaths) {
  TempTree d;
  write_file(d / "a.txt", "1");
  make_dir(d / "a");
  write_file(d / "a/b", "22");
  write_file(d / "a0", "333");
  write_file(d / "-x", "");
  write_file(d / "B", "");
  write_file(d / "\xc3\xa9", "");
  DigestCache cache;
  CommandSuccess s = snap(d.path(), "integrity", 50000, cache);
  // Plain byte order explains each step: '-' (0x2D) sorts before '.' (0x2E), "B" before lowercase,
  // "a.txt" before "a/" since '.' < '/', "a/b" before "a0" since '/' (0x2F) < '0' (0x30), and the
  // é bytes 0xC3 0xA9 sort after all ASCII.
  EXPECT_EQ(entry_paths(s.data), (Paths{"-x", "./", "B", "a.txt", "a/", "a/b", "a0", "\xc3\xa9"}));
  EXPECT_EQ(s.files_scanned, 8u);
  // Integrity mode leaves sha256 empty for every entry, files included.
  for (const std::string& t : test::entry_texts(s.data)) EXPECT_EQ(raw_field(t, "sha256"), "") << t;
}

// Evidence mode skips only real directories named exactly .git, .qor or node_modules, at any
// depth. A file named .qor, a differently cased Node_modules and a link named node_modules are all
// kept, and links are recorded with their target and not followed.
TEST(SnapshotCommand, EvidenceSkipsTheThreeDirectoriesOnly) {
  TempTree d;
  for (const char* dir : {".git", ".qor", "src", "src/node_modules", "src/node_modules/pkg", "Node_modules", "real"}) {
    make_dir(d / dir);
  }
  write_file(d / ".git/HEAD", "ref");
  write_file(d / "src/node_modules/pkg/i.js", "js");
  write_file(d / "src/.qor", "a file named like a skipped dir");
  write_file(d / "real/f", "f");
  ASSERT_EQ(::symlink("real", (d / "node_modules").c_str()), 0);  // a link, not a directory
  ASSERT_EQ(::symlink("real", (d / "linkdir").c_str()), 0);

  DigestCache cache;
  CommandSuccess ev = snap(d.path(), "evidence", 50000, cache);
  EXPECT_EQ(entry_paths(ev.data),
            (Paths{"./", "Node_modules/", "linkdir", "node_modules", "real/", "real/f", "src/", "src/.qor"}));
  EXPECT_EQ(raw_field(entry_of(ev.data, "src/.qor"), "sha256"), sha_hex("a file named like a skipped dir"));
  EXPECT_EQ(raw_field(entry_of(ev.data, "linkdir"), "kind"), "link");
  EXPECT_EQ(raw_field(entry_of(ev.data, "linkdir"), "target"), "real");
  EXPECT_TRUE(error_items(ev.data).empty());

  CommandSuccess in = snap(d.path(), "integrity", 50000, cache);
  EXPECT_EQ(entry_paths(in.data),
            (Paths{"./", ".git/", ".git/HEAD", ".qor/", "Node_modules/", "linkdir", "node_modules", "real/", "real/f",
                   "src/", "src/.qor", "src/node_modules/", "src/node_modules/pkg/", "src/node_modules/pkg/i.js"}));
}

// Children are all recorded before any is entered, and sibling directories
// are entered last-name first: the limit shows which records were kept.
TEST(SnapshotCommand, LimitKeepsWalkOrderPrefix) {
  TempTree d;
  for (const char* dir : {"a", "b", "b/x", "c"}) make_dir(d / dir);
  for (const char* f : {"a/1", "a/2", "b/1", "b/x/deep", "c/1", "z"}) write_file(d / f, f);
  struct Case {
    std::size_t max;
    Paths kept;
  };
  // A trace for max 8: root (1), then a/, b/, c/ and z (5); c is entered first, giving c/1 (6);
  // then b gives b/1 and b/x/ (8). With max 9, b/x is entered before a, adding b/x/deep. The kept
  // paths are listed in byte order, not walk order.
  const Case cases[] = {
      {1, {"./"}},
      {5, {"./", "a/", "b/", "c/", "z"}},
      {6, {"./", "a/", "b/", "c/", "c/1", "z"}},
      {8, {"./", "a/", "b/", "b/1", "b/x/", "c/", "c/1", "z"}},
      {9, {"./", "a/", "b/", "b/1", "b/x/", "b/x/deep", "c/", "c/1", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    DigestCache cache;
    CommandSuccess s = snap(d.path(), "evidence", c.max, cache);
    EXPECT_EQ(entry_paths(s.data), c.kept);
    EXPECT_EQ(error_items(s.data), Paths{"batas " + std::to_string(c.max) + " entri tercapai"});
    EXPECT_EQ(*s.data.find("complete"), JsonValue::boolean(false));
    // Only the recorded files were looked up and hashed.
    std::uint64_t files = 0;
    // Each case uses a fresh cache, so each kept entry without a trailing slash is exactly one
    // miss.
    for (const std::string& p : c.kept) files += p.back() != '/';
    EXPECT_EQ(cache.misses, files);
  }
  DigestCache cache;
  // 11 is the whole tree: root, a, b, b/x, c and six files. Reaching the limit exactly adds no
  // error item.
  CommandSuccess all = snap(d.path(), "evidence", 11, cache);
  EXPECT_TRUE(error_items(all.data).empty());
  EXPECT_EQ(all.files_scanned, 11u);
  TempTree empty;
  // An empty root with max 1 fills the limit with "./" alone and reports no error.
  CommandSuccess one = snap(empty.path(), "evidence", 1, cache);
  EXPECT_TRUE(error_items(one.data).empty());
}

// A directory big enough to have its metadata read ahead keeps the same
// recorded prefix and the same skips.
TEST(SnapshotCommand, LimitInABigDirectory) {
  TempTree d;
  Paths names;
  for (int i = 0; i < 150; ++i) {
    char n[8];
    std::snprintf(n, sizeof n, "n%03d", i);
    names.push_back(n);
    write_file(d / n, n);
  }
  make_dir(d / ".git");
  make_dir(d / "node_modules");
  // Zero-padded names make byte order equal numeric order, so max keeps "./" and the first max-1
  // names. The skipped .git and node_modules do not count, which is why 151 (root plus 150 files)
  // is complete.
  for (std::size_t max : {2u, 40u, 151u}) {
    SCOPED_TRACE(max);
    DigestCache cache;
    CommandSuccess s = snap(d.path(), "evidence", max, cache);
    Paths want{"./"};
    want.insert(want.end(), names.begin(), names.begin() + static_cast<long>(max - 1));
    EXPECT_EQ(entry_paths(s.data), want);
    EXPECT_EQ(error_items(s.data), max == 151 ? Paths{} : Paths{"batas " + std::to_string(max) + " entri tercapai"});
  }
}

// More records than one storage chunk: every record arrives, in order, with
// its own digest, after the records were reordered and released.
TEST(SnapshotCommand, ManyRecordsKeepTheirOrderAndDigests) {
  // Because 7919 is prime and shares no factor with 1500, i*7919%1500 visits each of 0..1499 once,
  // so every name is created exactly once, in scrambled order. Each file's content is its own
  // relative path, so its digest can be checked against sha_hex(path).
  TempTree d;
  Paths want{"./"};
  for (const char* dir : {"b", "a", "c"}) {
    make_dir(d / dir);
    want.push_back(std::string(dir) + "/");
    for (int i = 0; i < 1500; ++i) {
      const std::string rel = std::string(dir) + "/" + std::to_string(i * 7919 % 1500);
      write_file(d / rel, rel);
      want.push_back(rel);
    }
  }
  std::sort(want.begin(), want.end());
  DigestCache cache;
  CommandSuccess s = snap(d.path(), "evidence", 50000, cache);
  EXPECT_EQ(entry_paths(s.data), want);
  EXPECT_TRUE(error_items(s.data).empty());
  for (const std::string& t : test::entry_texts(s.data)) {
    const std::string p = raw_field(t, "path");
    if (p.back() != '/') {
      ASSERT_EQ(raw_field(t, "sha256"), sha_hex(p)) << p;
    }
  }
}

// Names built from bytes around "/" in value, with shared prefixes, in
// nested directories: the final order is plain byte order of the paths.
TEST(SnapshotCommand, FinalOrderOfManyNearlyEqualNames) {
  TempTree d;
  const std::string alphabet[] = {"a", ".", "0", "-", "~", "\xc3\xa9", "A"};
  Paths want{"./"};
  std::uint32_t seed = 12345;
  // A linear congruential step whose upper bits, taken modulo 7, index the alphabet.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 7; };
  for (const std::string dir : {"a", "a0", "a.", "b"}) {
    make_dir(d / dir);
    want.push_back(dir + "/");
    for (int i = 0; i < 60; ++i) {
      std::string name = "a";
      const int len = static_cast<int>(next() % 4);
      for (int k = 0; k < len; ++k) name += alphabet[next()];
      // Duplicates are skipped so want holds each path once, as the walk reports it.
      if (name == "." || std::find(want.begin(), want.end(), dir + "/" + name) != want.end()) continue;
      write_file(d / (dir + "/" + name), "");
      want.push_back(dir + "/" + name);
    }
  }
  std::sort(want.begin(), want.end());
  DigestCache cache;
  CommandSuccess s = snap(d.path(), "integrity", 50000, cache);
  EXPECT_EQ(entry_paths(s.data), want);
}

TEST(SnapshotCommand, RootThroughALinkIsResolvedFirst) {
  TempTree d;
  make_dir(d / "target");
  write_file(d / "target/f", "x");
  ASSERT_EQ(::symlink("target", (d / "via").c_str()), 0);
  DigestCache cache;
  CommandSuccess s = snap(d / "via", "evidence", 50000, cache);
  // The root link is resolved before the walk, so entries are relative to target and the root is
  // "./", not a link.
  EXPECT_EQ(entry_paths(s.data), (Paths{"./", "f"}));
}

// A name whose display differs from its bytes is still read under its own
// name: the backslash name must not be confused with the real "x/y".
TEST(SnapshotCommand, FilesAreReadUnderTheirRealNames) {
  TempTree d;
  write_file(d / "x\\y", "backslash");
  make_dir(d / "x");
  write_file(d / "x/y", "slash");
  write_file(d / "bad\xff", "invalid name");
  make_dir(d / "dir\xfe");
  write_file(d / "dir\xfe/in", "inside");
  DigestCache cache;
  CommandSuccess s = snap(d.path(), "evidence", 50000, cache);
  // The streamed message is only evaluated when the check fails, when the vector is not empty.
  EXPECT_TRUE(error_items(s.data).empty()) << error_items(s.data)[0];
  int seen_xy = 0;
  for (const std::string& t : test::entry_texts(s.data)) {
    const std::string p = raw_field(t, "path");
    if (p == "x/y") {
      ++seen_xy;
      // Both names display as "x/y"; the size tells them apart, 9 bytes for "backslash" and 5 for
      // "slash".
      EXPECT_EQ(raw_field(t, "sha256"), sha_hex(raw_field(t, "size") == "9" ? "backslash" : "slash"));
    }
  }
  EXPECT_EQ(seen_xy, 2);
  // Bytes that are not valid UTF-8 are displayed as U+FFFD (EF BF BD), while the cache below is
  // keyed by the real bytes.
  EXPECT_EQ(raw_field(entry_of(s.data, "bad\xef\xbf\xbd"), "sha256"), sha_hex("invalid name"));
  EXPECT_EQ(raw_field(entry_of(s.data, "dir\xef\xbf\xbd/in"), "sha256"), sha_hex("inside"));
  EXPECT_TRUE(cache.find(d / "bad\xff").has_value());
  EXPECT_TRUE(cache.find(d / "x\\y").has_value());
  // The sum is the four contents: "backslash" 9, "slash" 5, "invalid name" 12 and "inside" 6.
  EXPECT_EQ(s.bytes_scanned, 9u + 5 + 12 + 6);
}

TEST(SnapshotCommand, UnreadableDirectoryAndFileAsUnprivilegedUser) {
  TempTree d;
  make_dir(d / "open");
  make_dir(d / "closed", 0700);
  write_file(d / "closed/hidden", "h");
  write_file(d / "open/secret", "s", 0600);
  write_file(d / "open/public", "p", 0644);
  const std::string root = d.path();
  // The lambda flattens the result into a string, marking each entry that has a digest with "#",
  // so one comparison covers it.
  std::string got = testing_support::run_unprivileged([&] {
    DigestCache cache;
    CommandOutcome r = run_snapshot(SnapshotArgs{root, "evidence", 50000}, cache);
    if (!r.ok()) return "failed: " + r.error();
    std::string out;
    for (const std::string& p : entry_paths(r->data)) out += p + (raw_field(entry_of(r->data, p), "sha256").empty() ? "" : "#") + "|";
    for (const std::string& e : error_items(r->data)) out += "\n" + e;
    return out;
  });
  // The closed directory is listed but not entered, and its error uses the absolute root path. The
  // unreadable file is listed without a digest, and its error uses its display path.
  EXPECT_EQ(got, "./|closed/|open/|open/public#|open/secret|\n" + root +
                     "/closed: Permission denied (os error 13)\nopen/secret: Permission denied (os error 13)");
}

TEST(SnapshotCommand, NamedPipesAndSocketsAreListedNotRead) {
  TempTree d;
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0);
  DigestCache cache;
  CommandSuccess s = snap(d.path(), "evidence", 50000, cache);
  EXPECT_EQ(raw_field(entry_of(s.data, "pipe"), "kind"), "other");
  EXPECT_EQ(raw_field(entry_of(s.data, "pipe"), "sha256"), "");
  // Zero misses shows the pipe was never looked up, which matters because opening a FIFO for
  // reading blocks until a writer appears.
  EXPECT_EQ(cache.misses, 0u);
}

}  // namespace
}  // namespace qn
