#include <gtest/gtest.h>
#include <sys/stat.h>

#include "snapshot/digest_phase.h"
#include "snapshot/hash_file.h"
#include "snapshot/snapshot.h"
#include "common/temp_tree.h"
#include "unit/snapshot_result.h"

namespace qn {
namespace {

using test::entry_of;
using test::error_items;
using testing_support::make_dir;
using test::raw_field;
using testing_support::TempTree;
using testing_support::write_file;

using test::Snap;
using test::snap;

// The files of these tests are written microseconds before they are
// hashed, so the same-tick rule would keep every digest out of the cache;
// it has tests of its own, and is narrowed here to "changed after hashing
// began".
class NoSameTickMargin : public ::testing::Environment {
 public:
  void SetUp() override { set_same_tick_margin_for_tests(0); }
  void TearDown() override { set_same_tick_margin_for_tests(-1); }
};
const auto* const g_no_margin = ::testing::AddGlobalTestEnvironment(new NoSameTickMargin);

// Changes one chosen file while it is being hashed, once.
std::string g_victim;
void change_victim_once(const std::string& path) {
  if (path == g_victim) {
    ::chmod(path.c_str(), 0600);
    g_victim.clear();
  }
}

TEST(SnapshotDigestCache, BehaviourAcrossRequests) {
  TempTree d;
  make_dir(d / "sub");
  write_file(d / "a", "alpha");
  write_file(d / "sub/b", "bravo!");
  write_file(d / "sub/c", "");
  DigestCache cache;

  Snap first = snap(d.path(), cache);
  EXPECT_EQ(first.hits(), 0u);
  EXPECT_EQ(first.misses(), 3u);
  EXPECT_EQ(first.s.bytes_scanned, 11u);
  EXPECT_EQ(cache.size(), 3u);

  // Unchanged: every file from the cache, nothing read.
  Snap again = snap(d.path(), cache);
  EXPECT_EQ(again.hits(), 3u);
  EXPECT_EQ(again.misses(), 0u);
  EXPECT_EQ(again.s.bytes_scanned, 0u);
  for (const char* p : {"a", "sub/b", "sub/c"}) EXPECT_EQ(again.sha(p), first.sha(p)) << p;

  // The same directory named through a link and a relative path shares records.
  ASSERT_EQ(::symlink(d.path().c_str(), (d.path() + "-link").c_str()), 0);
  Snap linked = snap(d.path() + "-link/sub/..", cache);
  ::unlink((d.path() + "-link").c_str());
  EXPECT_EQ(linked.hits(), 3u);
  EXPECT_EQ(linked.misses(), 0u);

  // New content: one miss, bytes of the new size, a new digest.
  write_file(d / "sub/b", "bravo!!!");
  Snap changed = snap(d.path(), cache);
  EXPECT_EQ(changed.hits(), 2u);
  EXPECT_EQ(changed.misses(), 1u);
  EXPECT_EQ(changed.s.bytes_scanned, 8u);
  EXPECT_NE(changed.sha("sub/b"), first.sha("sub/b"));

  // Touched only: hashed again, same digest, record replaced by the new stamp.
  struct timespec t[2] = {{0, UTIME_OMIT}, {1000, 1}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "a").c_str(), t, 0), 0);
  Snap touched = snap(d.path(), cache);
  EXPECT_EQ(touched.misses(), 1u);
  EXPECT_EQ(touched.s.bytes_scanned, 5u);
  EXPECT_EQ(touched.sha("a"), first.sha("a"));
  ASSERT_TRUE(cache.find(d / "a").has_value());
  EXPECT_EQ(cache.find(d / "a")->stamp.mtime_ns, static_cast<TimeNs>(1000000000001));

  // An integrity snapshot in between touches neither records nor counters.
  const std::uint64_t hits = cache.hits, misses = cache.misses;
  Snap integ = snap(d.path(), cache, "integrity");
  EXPECT_EQ(integ.hits() + integ.misses(), 0u);
  EXPECT_EQ(cache.hits, hits);
  EXPECT_EQ(cache.misses, misses);
  EXPECT_EQ(cache.size(), 3u);

  // A new file that fails to hash: a miss, no digest, no record; fixed later.
  write_file(d / "sub/new", "fresh");
  g_victim = d / "sub/new";
  set_hash_file_test_hook(change_victim_once);
  Snap failed = snap(d.path(), cache);
  set_hash_file_test_hook(nullptr);
  EXPECT_EQ(failed.misses(), 1u);
  EXPECT_EQ(failed.hits(), 3u);
  EXPECT_EQ(failed.sha("sub/new"), "");
  EXPECT_EQ(failed.s.bytes_scanned, 0u);
  EXPECT_EQ(error_items(failed.s.data), std::vector<std::string>{"sub/new: file berubah saat snapshot content dibaca"});
  EXPECT_EQ(*failed.s.data.find("complete"), JsonValue::boolean(false));
  EXPECT_FALSE(cache.find(d / "sub/new").has_value());
  Snap fixed = snap(d.path(), cache);
  EXPECT_EQ(fixed.misses(), 1u);
  EXPECT_EQ(fixed.s.bytes_scanned, 5u);
  EXPECT_TRUE(cache.find(d / "sub/new").has_value());
  EXPECT_TRUE(error_items(fixed.s.data).empty());

  // A record for a path whose object is no longer a regular file never matches.
  ::unlink((d / "a").c_str());
  ASSERT_EQ(::mkfifo((d / "a").c_str(), 0644), 0);
  Snap fifo = snap(d.path(), cache);
  EXPECT_EQ(fifo.misses(), 0u);
  EXPECT_EQ(fifo.sha("a"), "");
}

// Outcomes are merged in walk order whatever order the workers finish in;
// files whose metadata cannot be read come first and count as nothing; a
// hashing failure is a miss that adds no record and no bytes.
TEST(SnapshotDigestPhase, ErrorOrderAndCounting) {
  TempTree d;
  EntryList entries;
  auto add_file = [&](const std::string& name) {
    auto r = build_entry(d / name, name);
    ASSERT_TRUE(r.ok()) << r.error();
    entries.push_back(std::move(*r));
  };
  std::vector<std::string> want{"from the walk"};
  std::vector<std::string> want_hash_errors;
  std::uint64_t want_bytes = 0;
  for (int i = 0; i < 40; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    // Later files are smaller, so they tend to finish first.
    write_file(d / name, std::string(static_cast<std::size_t>(40 - i) * 3000, 'q'));
    add_file(name);
    if (i % 5 == 2) {
      want_hash_errors.push_back(name + ": file berubah saat snapshot content dibaca");
    } else {
      want_bytes += static_cast<std::uint64_t>(40 - i) * 3000;
    }
    if (i % 10 == 3) {
      std::string gone = "gone" + std::to_string(i);
      write_file(d / gone, "x");
      add_file(gone);
      ::unlink((d / gone).c_str());
      want.push_back(gone + ": No such file or directory (os error 2)");
    }
  }
  want.insert(want.end(), want_hash_errors.begin(), want_hash_errors.end());
  auto dir = build_entry(d.path(), "./");
  ASSERT_TRUE(dir.ok());
  entries.push_back(std::move(*dir));  // not a file: never looked up
  // Every fifth file changes while it is read.
  set_hash_file_test_hook([](const std::string& p) {
    const std::string name = p.substr(p.rfind('/') + 1);
    if (name[0] == 'f' && std::stoi(name.substr(1)) % 5 == 2) ::chmod(p.c_str(), 0600);
  });
  DigestCache cache;
  std::vector<std::string> errors{"from the walk"};
  const std::uint64_t bytes = digest_phase(entries, errors, d.path(), cache);
  set_hash_file_test_hook(nullptr);

  EXPECT_EQ(errors, want);
  EXPECT_EQ(bytes, want_bytes);
  EXPECT_EQ(cache.misses, 40u);
  EXPECT_EQ(cache.hits, 0u);
  EXPECT_EQ(cache.size(), 32u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SnapshotEntry& e = entries[i];
    if (e.path[0] == 'f') {
      EXPECT_EQ(e.has_sha256, std::stoi(e.path.substr(1)) % 5 != 2) << e.path;
    } else {
      EXPECT_FALSE(e.has_sha256) << e.path;
    }
  }
}

// The stamp is read when digests are looked up, after the walk: a file that
// changed since the walk is not served its old cached digest, and its new
// digest is taken, while the entry keeps the metadata the walk listed.
TEST(SnapshotDigestPhase, StampIsReadAfterTheWalk) {
  TempTree d;
  write_file(d / "cached", "one");
  write_file(d / "fresh", "two");
  DigestCache cache;
  Sha256Digest old_digest{};
  {
    auto e = build_entry(d / "cached", "cached");
    EntryList entries;
    entries.push_back(std::move(*e));
    std::vector<std::string> errors;
    digest_phase(entries, errors, d.path(), cache);
    ASSERT_TRUE(entries[0].has_sha256);
    old_digest = entries[0].sha256;
  }
  EntryList entries;
  entries.push_back(std::move(*build_entry(d / "cached", "cached")));
  entries.push_back(std::move(*build_entry(d / "fresh", "fresh")));
  // Both change after the walk recorded them.
  write_file(d / "cached", "one, then more");
  write_file(d / "fresh", "two, then more");
  std::vector<std::string> errors;
  EXPECT_EQ(digest_phase(entries, errors, d.path(), cache), 28u);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(cache.misses, 3u);
  EXPECT_EQ(cache.hits, 0u);
  ASSERT_TRUE(entries[0].has_sha256);
  EXPECT_NE(entries[0].sha256, old_digest);
  EXPECT_EQ(entries[0].size, 3u);  // the walk's metadata is not refreshed
  ASSERT_TRUE(entries[1].has_sha256);
  // Both digests are those of the current contents, which are equal in length
  // but differ, and are what the cache now holds.
  EXPECT_NE(entries[0].sha256, entries[1].sha256);
  ASSERT_TRUE(cache.find(d / "cached").has_value());
  EXPECT_EQ(cache.find(d / "cached")->stamp.size, 14u);
}

}  // namespace
}  // namespace qn
