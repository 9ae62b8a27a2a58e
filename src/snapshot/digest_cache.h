// The process-lifetime cache of file digests, keyed by absolute path.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "snapshot/entry.h"
#include "snapshot/file_stamp.h"

namespace qn {

struct CachedDigest {
  FileStamp stamp;      // the file's stamp when `digest` was computed
  Sha256Digest digest;
};

// One per process, used only by the thread that runs the snapshot command.
// Never bounded, never evicted: a record is replaced when its path is hashed
// successfully again and otherwise lives until the process ends.
class DigestCache {
 public:
  DigestCache() = default;
  DigestCache(const DigestCache&) = delete;
  DigestCache& operator=(const DigestCache&) = delete;

  // The record for `path` if its stamp equals `stamp`, else nullptr.
  const CachedDigest* find_valid(const std::string& path, const FileStamp& stamp) const {
    auto it = records_.find(path);
    if (it == records_.end() || !(it->second.stamp == stamp)) return nullptr;
    return &it->second;
  }
  // The record for `path`, valid or not, or nullptr.
  const CachedDigest* find(const std::string& path) const {
    auto it = records_.find(path);
    return it == records_.end() ? nullptr : &it->second;
  }
  // Inserts or replaces the record of `path`.
  void store(std::string path, const FileStamp& stamp, const Sha256Digest& digest) {
    records_.insert_or_assign(std::move(path), CachedDigest{stamp, digest});
  }
  std::size_t size() const { return records_.size(); }

  std::uint64_t hits = 0;    // digests served from records since start
  std::uint64_t misses = 0;  // files sent to hashing since start

 private:
  std::unordered_map<std::string, CachedDigest> records_;
};

}  // namespace qn
