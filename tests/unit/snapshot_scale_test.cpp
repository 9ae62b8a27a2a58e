// The snapshot where it meets replaced files, files changed within one clock
// tick, hard links, answers and caches that could grow without bound, and a
// request told to stop.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "json/writer.h"
#include "snapshot/digest_cache.h"
#include "snapshot/digest_phase.h"
#include "snapshot/hash_file.h"
#include "snapshot/snapshot.h"
#include "support/stop.h"
#include "common/temp_tree.h"
#include "unit/snapshot_result.h"

namespace qn {
namespace {

using test::entry_of;
using test::entry_texts;
using test::error_items;
using test::sha_hex;
using test::raw_field;
using testing_support::make_dir;
using testing_support::TempTree;
using testing_support::write_file;

using test::Snap;
using test::snap;

// Puts the margin of the same-tick rule back however a test ends.
struct MarginScope {
  explicit MarginScope(TimeNs ns) { set_same_tick_margin_for_tests(ns); }
  ~MarginScope() { set_same_tick_margin_for_tests(-1); }
};

// A workspace swapped for another whose file has the same path, size and
// times (one `touch -m -d` gives both the same status-change time too):
// the cached digest of the old file must not be served for the new one.
TEST(SnapshotStamp, ReplacedFileIsNotServedTheOldDigest) {
  MarginScope margin(0);
  TempTree d;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string w = d / ("w" + std::to_string(round));
    const std::string w2 = w + "-next";
    make_dir(w);
    make_dir(w2);
    write_file(w + "/f.txt", "old content " + std::to_string(round));
    write_file(w2 + "/f.txt", "new content " + std::to_string(round));
    // One call for both, as `touch` does: the status-change times come out
    // equal more often than not, which is the case that fooled the cache.
    const struct timespec t[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (w + "/f.txt").c_str(), t, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (w2 + "/f.txt").c_str(), t, 0), 0);
    DigestCache cache;
    Snap first = snap(w, cache);
    EXPECT_EQ(first.sha("f.txt"), sha_hex("old content " + std::to_string(round)));
    ASSERT_EQ(::rename(w.c_str(), (w + "-old").c_str()), 0);
    ASSERT_EQ(::rename(w2.c_str(), w.c_str()), 0);
    Snap second = snap(w, cache);
    EXPECT_EQ(second.hits(), 0u);
    EXPECT_EQ(second.misses(), 1u);
    EXPECT_EQ(second.sha("f.txt"), sha_hex("new content " + std::to_string(round)));
  }
}

// A digest computed while the file's status-change time lay within the
// margin of the moment hashing began is not served later: the next
// snapshot hashes the file again. Once the change is older than the margin
// the record is kept and served.
TEST(SnapshotStamp, DigestOfAFileChangedWithinTheTickIsHashedAgain) {
  TempTree d;
  write_file(d / "fresh", "fresh");
  DigestCache cache;
  {
    MarginScope margin(TimeNs{3600} * 1000000000);  // everything counts as changed just now
    Snap first = snap(d.path(), cache);
    EXPECT_EQ(first.misses(), 1u);
    EXPECT_EQ(first.sha("fresh"), sha_hex("fresh"));
    EXPECT_FALSE(cache.find(d / "fresh").has_value());
    Snap second = snap(d.path(), cache);
    EXPECT_EQ(second.hits(), 0u);
    EXPECT_EQ(second.misses(), 1u);
    EXPECT_EQ(second.s.bytes_scanned, 5u);
  }
  MarginScope margin(0);
  Snap third = snap(d.path(), cache);
  EXPECT_EQ(third.misses(), 1u);
  Snap fourth = snap(d.path(), cache);
  EXPECT_EQ(fourth.hits(), 1u);
  EXPECT_EQ(fourth.misses(), 0u);
}

// The default margin: a file changed long ago is served from the second
// snapshot on; one whose status-change time lies in the future (a clock
// set back, a server's clock ahead) never is.
TEST(SnapshotStamp, DefaultMarginServesOldFilesOnly) {
  TempTree d;
  write_file(d / "f", "content");
  // The status-change time cannot be set back; waiting past the kernel's
  // clock tick (a few milliseconds) makes the file old enough.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  DigestCache cache;
  snap(d.path(), cache);
  Snap again = snap(d.path(), cache);
  EXPECT_EQ(again.hits(), 1u);
}

std::mutex g_hashed_mu;
std::map<std::string, int> g_hashed;
void count_hashed(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_hashed_mu);
  ++g_hashed[path];
}

// Every name of a file with several links gets its digest, the content is
// read once per snapshot, and each name counts as the miss or hit it is.
TEST(SnapshotLinks, HardLinksAreHashedOnce) {
  MarginScope margin(0);
  TempTree d;
  make_dir(d / "a");
  make_dir(d / "b");
  const std::string content(200000, 'x');
  write_file(d / "a/one", content);
  ASSERT_EQ(::link((d / "a/one").c_str(), (d / "a/two").c_str()), 0);
  ASSERT_EQ(::link((d / "a/one").c_str(), (d / "b/three").c_str()), 0);
  write_file(d / "b/other", "other");
  DigestCache cache;
  {
    std::lock_guard<std::mutex> lk(g_hashed_mu);
    g_hashed.clear();
  }
  set_hash_file_test_hook(count_hashed);
  Snap first = snap(d.path(), cache);
  set_hash_file_test_hook(nullptr);
  for (const char* p : {"a/one", "a/two", "b/three"}) EXPECT_EQ(first.sha(p), sha_hex(content)) << p;
  EXPECT_EQ(first.sha("b/other"), sha_hex("other"));
  EXPECT_EQ(first.misses(), 4u);
  EXPECT_EQ(first.s.bytes_scanned, content.size() + 5);
  EXPECT_EQ(g_hashed.size(), 2u);  // one of the three names, and b/other
  for (const auto& [path, n] : g_hashed) EXPECT_EQ(n, 1) << path;
  EXPECT_TRUE(first.complete());

  Snap second = snap(d.path(), cache);
  EXPECT_EQ(second.hits(), 4u);
  EXPECT_EQ(second.s.bytes_scanned, 0u);

  // Changed: every name is a miss again, still read once.
  write_file(d / "a/one", content + "y");
  {
    std::lock_guard<std::mutex> lk(g_hashed_mu);
    g_hashed.clear();
  }
  set_hash_file_test_hook(count_hashed);
  Snap third = snap(d.path(), cache);
  set_hash_file_test_hook(nullptr);
  EXPECT_EQ(third.misses(), 3u);
  EXPECT_EQ(third.hits(), 1u);
  EXPECT_EQ(g_hashed.size(), 1u);
  for (const char* p : {"a/one", "a/two", "b/three"}) EXPECT_EQ(third.sha(p), sha_hex(content + "y")) << p;
}

// Siblings are hashed through one handle on their directory, opened when
// their metadata was read. A directory swapped for another meanwhile (the
// old one moved away, a new one with a same-named file put in its place)
// leaves every digest describing the file that was listed and probed; the
// next snapshot finds the new file by its other inode.
// The hook runs on every pool thread: the directory to swap is read and
// taken under a lock.
std::mutex g_swap_mutex;
std::string g_swap_dir;
void swap_directory_once(const std::string& path) {
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(g_swap_mutex);
    if (g_swap_dir.empty() || path != g_swap_dir + "/a") return;
    dir.swap(g_swap_dir);
  }
  ASSERT_EQ(::rename(dir.c_str(), (dir + "-moved").c_str()), 0);
  make_dir(dir);
  write_file(dir + "/b", "B2");
}

TEST(SnapshotDirectoryHandles, SwappedDirectoryKeepsDigestsOfTheListedFiles) {
  MarginScope margin(0);
  TempTree d;
  make_dir(d / "d");
  write_file(d / "d/a", "A1");
  write_file(d / "d/b", "B1");
  DigestCache cache;
  g_swap_dir = d / "d";
  set_hash_file_test_hook(swap_directory_once);
  Snap first = snap(d.path(), cache);
  set_hash_file_test_hook(nullptr);
  EXPECT_TRUE(g_swap_dir.empty());
  EXPECT_EQ(first.sha("d/a"), sha_hex("A1"));
  EXPECT_EQ(first.sha("d/b"), sha_hex("B1"));
  EXPECT_TRUE(first.complete());
  Snap second = snap(d.path(), cache);
  EXPECT_EQ(second.sha("d/b"), sha_hex("B2"));
  EXPECT_EQ(second.sha("d-moved/b"), sha_hex("B1"));
  EXPECT_EQ(second.misses(), 3u);  // d/b, and the moved files under their new paths
  EXPECT_EQ(entry_of(second.s.data, "d/a"), "");  // gone with the old directory
}

// An answer that would pass the byte limit lists the records that fit, ends
// with one item naming the limit, and is not complete; the written answer
// stays within the limit.
TEST(SnapshotAnswerLimit, RecordsBeyondTheByteLimitAreNotListed) {
  TempTree d;
  std::string name(255, 'n');
  std::string rel;
  for (int depth = 0; depth < 12; ++depth) {
    rel += (rel.empty() ? "" : "/") + name.substr(0, 200 + depth);
    make_dir(d / rel);
    write_file(d / (rel + "/f"), "x");
  }
  for (const char* mode : {"integrity", "evidence"}) {
    SCOPED_TRACE(mode);
    DigestCache cache;
    Snap full = snap(d.path(), cache, mode);
    ASSERT_TRUE(full.complete());
    const std::size_t full_size = to_json(*full.s.data.find("entries")).size();
    const std::size_t limit = full_size / 2;
    set_snapshot_answer_limit_for_tests(limit);
    Snap cut = snap(d.path(), cache, mode);
    set_snapshot_answer_limit_for_tests(0);
    EXPECT_FALSE(cut.complete());
    EXPECT_EQ(error_items(cut.s.data), std::vector<std::string>{"batas " + std::to_string(limit) + " byte jawaban tercapai"});
    const std::size_t cut_size = to_json(*cut.s.data.find("entries")).size();
    EXPECT_LE(cut_size, limit);
    EXPECT_GT(cut_size, limit / 2);
    EXPECT_LT(entry_texts(cut.s.data).size(), entry_texts(full.s.data).size());
    EXPECT_EQ(cut.s.files_scanned, entry_texts(cut.s.data).size());
  }
  EXPECT_EQ(MAX_SNAPSHOT_ANSWER_BYTES, std::size_t{256} << 20);
}

// The cache against a plain map under random stores, replacements, erases
// and lookups: a slot lost or found twice by the open addressing shows as
// a disagreement.
TEST(DigestCacheTable, AgreesWithAPlainMap) {
  DigestCache cache;
  std::unordered_map<std::uint64_t, std::pair<FileStamp, Sha256Digest>> oracle;
  std::mt19937_64 rng(12345);
  for (int step = 0; step < 200000; ++step) {
    // Few distinct keys with clustered low bits, so probe runs are long.
    const std::uint64_t key = (rng() % 3000) << (step % 2 == 0 ? 0 : 20);
    const int op = static_cast<int>(rng() % 10);
    FileStamp st;
    st.size = rng() % 4;
    st.ino = key;
    st.mtime_ns = static_cast<TimeNs>(rng() % 3) - 1;  // before 1970 included
    Sha256Digest dg{};
    dg[0] = static_cast<unsigned char>(rng());
    if (op < 5) {
      cache.store(key, st, dg);
      oracle[key] = {st, dg};
    } else if (op < 7) {
      cache.erase(key);
      oracle.erase(key);
    } else {
      auto it = oracle.find(key);
      const std::uint32_t r = cache.lookup(key, it == oracle.end() ? st : it->second.first);
      ASSERT_EQ(r != DigestCache::NONE, it != oracle.end()) << step;
      if (it != oracle.end()) {
        ASSERT_EQ(cache.digest_at(r), it->second.second) << step;
      }
    }
  }
  EXPECT_EQ(cache.size(), oracle.size());
  for (const auto& [key, rec] : oracle) EXPECT_NE(cache.lookup(key, rec.first), DigestCache::NONE);
}

// Bounded in bytes: what was used by the latest requests stays, what was
// used longest ago goes first.
TEST(DigestCacheTable, BoundedWithTheLeastRecentlyUsedDroppedFirst) {
  constexpr std::size_t BOUND = 1 << 20;
  DigestCache cache(BOUND);
  FileStamp st;
  Sha256Digest dg{};
  std::uint64_t next = 1;
  // Request 1 fills about half; request 2 uses a few of those again.
  cache.begin_request();
  for (; next <= 4000; ++next) cache.store(DigestCache::key_of(std::to_string(next)), st, dg);
  cache.begin_request();
  for (std::uint64_t k = 1; k <= 100; ++k) {
    const std::uint32_t r = cache.lookup(DigestCache::key_of(std::to_string(k)), st);
    ASSERT_NE(r, DigestCache::NONE);
    cache.touch(r);
  }
  // Requests 3.. store far more than fits.
  for (int req = 0; req < 5; ++req) {
    cache.begin_request();
    for (int i = 0; i < 4000; ++i, ++next) cache.store(DigestCache::key_of(std::to_string(next)), st, dg);
    EXPECT_LE(cache.bytes(), BOUND);
  }
  for (std::uint64_t k = next - 4000; k < next; ++k) {
    EXPECT_NE(cache.lookup(DigestCache::key_of(std::to_string(k)), st), DigestCache::NONE) << k;
  }
  EXPECT_EQ(cache.lookup(DigestCache::key_of("4000"), st), DigestCache::NONE);
  EXPECT_GT(cache.size(), 5000u);
  EXPECT_LE(DIGEST_CACHE_MAX_BYTES / 96, 2800000u);
}

// Stops the request while a chosen file is being hashed.
std::string g_stop_at;
void stop_when_hashed(const std::string& path) {
  if (path == g_stop_at) request_stop(StopReason::Cancelled);
}

struct StopScope {
  ~StopScope() {
    set_hash_file_test_hook(nullptr);
    clear_stop();
  }
};

// Told to stop mid-hash: every entry the walk recorded is listed, the files
// hashed before the stop keep their digests (and the cache keeps them), the
// others have none and one item counts them.
TEST(SnapshotStop, StoppedWhileHashing) {
  MarginScope margin(0);
  StopScope scope;
  TempTree d;
  // Many small files in one directory: the pool hashes them in order of
  // their index, so the stop lands with some done and most not.
  for (int i = 0; i < 3000; ++i) write_file(d / ("f" + std::to_string(10000 + i)), std::to_string(i));
  DigestCache cache;
  g_stop_at = d / "f10100";
  set_hash_file_test_hook(stop_when_hashed);
  Snap stopped = snap(d.path(), cache);
  set_hash_file_test_hook(nullptr);
  clear_stop();
  EXPECT_EQ(stopped.s.files_scanned, 3001u);
  std::map<std::string, std::string> sha_of;
  for (const std::string& t : entry_texts(stopped.s.data)) sha_of[raw_field(t, "path")] = raw_field(t, "sha256");
  std::size_t with = 0, without = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "f" + std::to_string(10000 + i);
    ASSERT_EQ(sha_of.count(name), 1u) << name;
    const std::string sha = sha_of[name];
    if (sha.empty()) {
      ++without;
    } else {
      ++with;
      EXPECT_EQ(sha, sha_hex(std::to_string(i))) << name;
      EXPECT_TRUE(cache.find(d / name).has_value()) << name;
    }
  }
  EXPECT_GT(with, 0u);
  EXPECT_GT(without, 0u);
  EXPECT_EQ(error_items(stopped.s.data),
            std::vector<std::string>{"snapshot dihentikan sebelum selesai: " + std::to_string(without) +
                                     " file tanpa sha256"});
  EXPECT_FALSE(stopped.complete());
  EXPECT_EQ(stopped.misses(), 3000u);  // every job made counts, done or not
  // What was done is not done again.
  Snap after = snap(d.path(), cache);
  EXPECT_EQ(after.hits(), with);
  EXPECT_EQ(after.misses(), without);
  EXPECT_TRUE(after.complete());
}

// Told to stop before the walk: the root alone, and the one item.
TEST(SnapshotStop, StoppedBeforeTheWalk) {
  StopScope scope;
  TempTree d;
  write_file(d / "a", "a");
  for (const char* mode : {"evidence", "integrity"}) {
    SCOPED_TRACE(mode);
    DigestCache cache;
    request_stop(StopReason::Deadline);
    Snap s = snap(d.path(), cache, mode);
    clear_stop();
    EXPECT_EQ(test::entry_paths(s.s.data), std::vector<std::string>{"./"});
    EXPECT_EQ(error_items(s.s.data), std::vector<std::string>{"snapshot dihentikan sebelum selesai"});
    EXPECT_FALSE(s.complete());
  }
}

// A huge file stops between two pieces: the answer comes back long before
// the file could have been read, without its digest.
TEST(SnapshotStop, HugeFileStopsBetweenPieces) {
  StopScope scope;
  TempTree d;
  {
    const int fd = ::open((d / "huge").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{16} << 30), 0);  // sparse: no blocks, minutes to hash
    ::close(fd);
  }
  DigestCache cache;
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stopped_at = std::chrono::steady_clock::now();
    request_stop(StopReason::Cancelled);
  });
  Snap s = snap(d.path(), cache);
  const auto answered = std::chrono::steady_clock::now();
  stopper.join();
  clear_stop();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(answered - stopped_at).count(), 1000);
  EXPECT_EQ(s.sha("huge"), "");
  EXPECT_EQ(error_items(s.s.data),
            std::vector<std::string>{"snapshot dihentikan sebelum selesai: 1 file tanpa sha256"});
  EXPECT_FALSE(cache.find(d / "huge").has_value());
}

}  // namespace
}  // namespace qn
