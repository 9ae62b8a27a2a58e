// The process-lifetime cache of file digests, keyed by absolute path.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "snapshot/entry.h"
#include "snapshot/file_stamp.h"

namespace qn {

// The most memory the records may take. About 96 bytes a file, so some
// 2.6 million files: more than any few workspaces a host works in hold,
// and a bound a moved or renamed workspace cannot push the worker past.
inline constexpr std::size_t DIGEST_CACHE_MAX_BYTES = std::size_t{256} << 20;

struct CachedDigest {
  FileStamp stamp;      // the file's stamp when `digest` was computed
  Sha256Digest digest;
};

// One per process, used only by the thread that runs the snapshot command,
// except that lookups may run on several threads at once while nothing is
// stored or erased.
//
// A record is keyed by a 64-bit seeded hash of the file's absolute path,
// not by the path itself: a key takes 8 bytes however deep the file lies.
// Two paths whose hashes collide share one slot and can only turn hits into
// misses: a record is served only for a file whose stamp, device and inode
// included, matches, and a file with the same device and inode is the same
// file. When the records would take more than the bound, those used longest
// ago (by request) are dropped.
class DigestCache {
 public:
  // Index of a record, or NONE.
  static constexpr std::uint32_t NONE = UINT32_MAX;

  explicit DigestCache(std::size_t max_bytes = DIGEST_CACHE_MAX_BYTES);
  DigestCache(const DigestCache&) = delete;
  DigestCache& operator=(const DigestCache&) = delete;

  // The key of an absolute path.
  static std::uint64_t key_of(std::string_view path);

  // The record stored under `key` if its stamp equals `stamp`, else NONE.
  std::uint32_t lookup(std::uint64_t key, const FileStamp& stamp) const;
  const Sha256Digest& digest_at(std::uint32_t record) const { return records_[record].digest; }
  // Marks a record as used by the running request.
  void touch(std::uint32_t record) { records_[record].used = generation_; }

  // Inserts or replaces the record under `key`; may drop the records used
  // longest ago to stay within the bound.
  void store(std::uint64_t key, const FileStamp& stamp, const Sha256Digest& digest);
  // Drops the record under `key`, if any.
  void erase(std::uint64_t key);

  // Starts a new request: what it touches counts as used after what earlier
  // requests touched.
  void begin_request() { ++generation_; }

  // The record of `path`, valid or not (tests and diagnostics).
  std::optional<CachedDigest> find(std::string_view path) const;
  std::size_t size() const { return records_.size(); }
  // The memory the records and their index take.
  std::size_t bytes() const;

  std::uint64_t hits = 0;    // digests served from records since start
  std::uint64_t misses = 0;  // files sent to hashing since start

 private:
  // 96 bytes: the stamp's times are kept as seconds and nanoseconds.
  struct Record {
    std::uint64_t key;
    std::uint64_t dev;
    std::uint64_t ino;
    std::uint64_t size;
    std::int64_t mtime_s;
    std::int64_t ctime_s;
    std::uint32_t mtime_ns;
    std::uint32_t ctime_ns;
    std::uint32_t mode;
    std::uint32_t used;  // generation of the request that last used it
    Sha256Digest digest;
  };

  // The slot that holds `key`, or the empty slot where it would go.
  std::size_t slot_of(std::uint64_t key) const;
  void grow();
  void erase_record(std::uint32_t record);
  void evict();
  static FileStamp stamp_of_record(const Record& r);

  std::vector<Record> records_;       // dense, in no order
  std::vector<std::uint32_t> slots_;  // open addressing by key, NONE when empty
  std::size_t max_bytes_;
  std::uint32_t generation_ = 1;
};

}  // namespace qn
