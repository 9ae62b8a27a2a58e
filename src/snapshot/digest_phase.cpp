#include "snapshot/digest_phase.h"

#include <limits>

#include "snapshot/hash_file.h"
#include "snapshot/task_pool.h"

namespace qn {

std::string entry_abs_path(const std::string& root, const SnapshotEntry& e) {
  const std::string& rel = e.real_path.empty() ? e.path : e.real_path;
  std::string p;
  p.reserve(root.size() + 1 + rel.size());
  p = root;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p += rel;
  return p;
}

namespace {

// Jobs are made, hashed and merged this many at a time: the outcome of a
// whole 500,000-file tree never has to be held at once. Order is unchanged,
// since every batch is merged in job order before the next one is made.
constexpr std::size_t JOB_BATCH = 8192;

}  // namespace

std::uint64_t digest_phase(EntryList& entries, std::vector<std::string>& errors, const std::string& root,
                           DigestCache& cache) {
  // The stamp of a file is the metadata its entry lists. A cached digest is
  // served only for exactly that state, and a fresh digest is kept only if
  // the file still has it after the last read, so a listed digest always
  // belongs to the listed size and times. A file that moved on since the
  // walk fails with the change message instead of pairing new content with
  // old metadata.
  std::uint64_t bytes = 0;
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  std::vector<HashJob> jobs;
  auto run_batch = [&] {
    std::vector<HashOutcome> outcomes = parallel_map(std::move(jobs), hash_file);
    jobs.clear();
    for (HashOutcome& o : outcomes) {
      SnapshotEntry& e = entries[o.index];
      if (!o.ok) {
        errors.push_back(e.path + ": " + o.error);
        continue;
      }
      bytes = o.stamp.size > MAX - bytes ? MAX : bytes + o.stamp.size;
      e.sha256 = o.digest;
      e.has_sha256 = true;
      cache.store(std::move(o.path), o.stamp, o.digest);
    }
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SnapshotEntry& e = entries[i];
    if (e.kind != EntryKind::File) continue;
    std::string path = entry_abs_path(root, e);
    const FileStamp stamp{e.mode, e.size, e.mtime_ns, e.ctime_ns};
    if (const CachedDigest* rec = cache.find_valid(path, stamp)) {
      ++cache.hits;
      e.sha256 = rec->digest;
      e.has_sha256 = true;
    } else {
      ++cache.misses;
      jobs.push_back(HashJob{std::move(path), i, stamp});
      if (jobs.size() == JOB_BATCH) run_batch();
    }
  }
  if (!jobs.empty()) run_batch();
  return bytes;
}

}  // namespace qn
