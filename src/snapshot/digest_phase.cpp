#include "snapshot/digest_phase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <utility>

#include "snapshot/hash_file.h"
#include "support/dir.h"
#include "support/fd.h"
#include "support/os_error.h"
#include "support/saturating.h"
#include "support/stop.h"
#include "support/task_pool.h"

namespace qn {

std::string entry_abs_path(const std::string& root, const SnapshotEntry& e) {
  const std::string& rel = e.open_rel_path().empty() ? e.path : e.open_rel_path();
  std::string p;
  p.reserve(root.size() + 1 + rel.size());
  p = root;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p += rel;
  return p;
}

std::string snapshot_stopped_text(std::size_t files_without_digest) {
  std::string s = SNAPSHOT_STOPPED_TEXT;
  if (files_without_digest > 0) s += ": " + std::to_string(files_without_digest) + " file tanpa sha256";
  return s;
}

namespace {

constexpr TimeNs NS_PER_S = 1000000000;

// Files are probed, hashed and merged this many at a time: the outcome of a
// whole 500,000-file tree never has to be held at once. Order is unchanged,
// since every batch is merged in walk order before the next one is made.
constexpr std::size_t JOB_BATCH = 8192;
// A batch also ends at this many directories: each stays open from the
// probe to the end of the batch's hashing, and the descriptors a process may
// hold are few.
constexpr std::size_t BATCH_DIRS = 256;
// And at this many bytes of paths: each file the cache cannot serve carries
// its absolute path to the hashing, and in a tree of long names a batch of
// them would otherwise hold hundreds of megabytes.
constexpr std::size_t BATCH_PATH_BYTES = std::size_t{4} << 20;

std::atomic<std::int64_t> g_margin_for_tests{-1};

// How long after a change the file system may still stamp the same
// status-change time: the kernel takes file times from a clock that moves
// in ticks, and a file system that keeps whole seconds only (or two, as
// some do) moves in those. Times with no fraction of a second are taken for
// the latter: at worst a file is hashed once more than needed.
TimeNs same_tick_margin(const FileStamp& stamp) {
  const std::int64_t forced = g_margin_for_tests.load(std::memory_order_relaxed);
  if (forced >= 0) return forced;
  static const TimeNs tick = [] {
    struct timespec res {};
    TimeNs t = ::clock_getres(CLOCK_REALTIME_COARSE, &res) == 0 ? time_ns(res) : 0;
    return std::max<TimeNs>(t, NS_PER_S / 1000);
  }();
  return stamp.ctime_ns % NS_PER_S == 0 ? 2 * NS_PER_S : tick;
}

TimeNs now_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return time_ns(ts);
}

// What the probe step found for one file.
struct Probed {
  int err = 0;            // errno of the metadata read, 0 on success
  bool stopped = false;   // not read: the request was told to stop
  std::uint64_t nlink = 0;
  FileStamp stamp;
  std::uint64_t key = 0;                     // the file's cache key
  std::uint32_t record = DigestCache::NONE;  // a hit: the record served
  std::string path;                          // a miss: its absolute path, for hashing
};

// The name of an entry's object relative to the root, as found.
const std::string& rel_of(const SnapshotEntry& e) { return e.open_rel_path().empty() ? e.path : e.open_rel_path(); }

// The directory part of a root-relative name, its final "/" included ("" for
// a file in the root itself).
std::string_view dir_part(const std::string& rel) { return std::string_view(rel).substr(0, rel.rfind('/') + 1); }

// A file with several names: the first of its names met in this snapshot
// is hashed, the others take its outcome when their stamp is the same.
struct LinkedFile {
  FileStamp stamp;
  enum class State { Pending, Ok, Failed, Stopped } state = State::Pending;
  Sha256Digest digest{};
  std::string error;
};

class Batch {
 public:
  Batch(EntryList& entries, const std::string& root, int root_fd, int root_err, DigestCache& cache, DigestTally& tally,
        std::vector<std::string>& metadata_errors, std::vector<std::string>& hash_errors)
      : entries_(entries),
        root_(root),
        root_fd_(root_fd),
        root_err_(root_err),
        cache_(cache),
        tally_(tally),
        metadata_errors_(metadata_errors),
        hash_errors_(hash_errors),
        rel_at_(root.empty() || root.back() == '/' ? root.size() : root.size() + 1) {}

  // Adds a file entry; runs the batch when it is full.
  void add(std::size_t index) {
    const std::string& rel = rel_of(entries_[index]);
    if (probes_.empty() || dir_part(rel_of(entries_[probes_.back()])) != dir_part(rel)) {
      if (run_starts_.size() == BATCH_DIRS) run();
      run_starts_.push_back(probes_.size());
    }
    probes_.push_back(index);
    path_bytes_ += root_.size() + rel.size();
    if (probes_.size() == JOB_BATCH || path_bytes_ >= BATCH_PATH_BYTES) run();
  }

  void run() {
    if (probes_.empty()) return;
    // The moment hashing begins, for the same-tick rule: taken before any
    // metadata of the batch is read, so it is never later than the reads.
    const TimeNs started = now_ns();
    run_starts_.push_back(probes_.size());
    std::vector<Fd> dirs(run_starts_.size() - 1);
    std::vector<Probed> probed = probe(dirs);
    std::vector<HashJob> jobs;
    std::vector<std::uint32_t> job_of(probes_.size(), UINT32_MAX);
    // Hits were served on the pool; the misses become jobs here, in walk
    // order, where the files with several names are sorted out.
    for (std::size_t r = 0; r + 1 < run_starts_.size(); ++r) {
      for (std::size_t k = run_starts_[r]; k < run_starts_[r + 1]; ++k) {
        Probed& p = probed[k];
        if (p.stopped || p.err != 0) continue;
        if (p.record != DigestCache::NONE) {
          ++cache_.hits;
          cache_.touch(p.record);
          continue;
        }
        ++cache_.misses;
        if (p.nlink > 1) {
          // The first name met is hashed; a later one with the same stamp
          // takes its outcome. One whose stamp differs (the file changed in
          // between) is hashed on its own.
          auto [it, fresh] = links_.try_emplace(std::make_pair(p.stamp.dev, p.stamp.ino),
                                                LinkedFile{p.stamp, LinkedFile::State::Pending, {}, {}});
          if (!fresh && it->second.stamp == p.stamp) continue;
        }
        job_of[k] = static_cast<std::uint32_t>(jobs.size());
        const std::size_t name_at = p.path.rfind('/') + 1;
        jobs.push_back(HashJob{std::move(p.path), probes_[k], p.stamp, root_fd_, rel_at_, dirs[r].get(), name_at});
      }
    }
    std::vector<HashOutcome> outcomes =
        parallel_map(std::move(jobs), [](HashJob j) { return hash_file(std::move(j)); });
    dirs.clear();
    merge(probed, job_of, outcomes, started);
    probes_.clear();
    run_starts_.clear();
    path_bytes_ = 0;
  }

 private:
  // Reads every probed file's current metadata, without following a link,
  // and looks it up in the cache, on the pool: each run of siblings relative
  // to its directory, opened once below the root and kept in `dirs` for the
  // hashing that follows. A hit's digest is set on its entry right here;
  // the cache is only read while this runs.
  std::vector<Probed> probe(std::vector<Fd>& dirs) {
    std::vector<Probed> probed(probes_.size());
    task_pool_run(dirs.size(), [&](std::size_t r) {
      const std::size_t begin = run_starts_[r];
      const std::size_t end = run_starts_[r + 1];
      if (stop_requested()) {
        for (std::size_t k = begin; k < end; ++k) probed[k].stopped = true;
        return;
      }
      const std::string_view dir_rel = dir_part(rel_of(entries_[probes_[begin]]));
      // The directory below the root, without its final "/" ("" for the root).
      if (root_err_ == 0) {
        dirs[r] = open_beneath(root_fd_, dir_rel.substr(0, dir_rel.empty() ? 0 : dir_rel.size() - 1),
                               O_PATH | O_DIRECTORY);
      }
      const int dir_err = root_err_ != 0 ? root_err_ : dirs[r].valid() ? 0 : errno;
      // The absolute path of each file: the directory's, then its name.
      std::string path = root_;
      if (path.empty() || path.back() != '/') path.push_back('/');
      path += dir_rel;
      const std::size_t name_at = path.size();
      for (std::size_t k = begin; k < end; ++k) {
        Probed& p = probed[k];
        SnapshotEntry& e = entries_[probes_[k]];
        path.resize(name_at);
        path += std::string_view(rel_of(e)).substr(dir_rel.size());
        struct stat st;
        if (stop_requested()) {
          p.stopped = true;
          continue;
        }
        if (dir_err != 0) {
          p.err = dir_err;
          continue;
        }
        if (::fstatat(dirs[r].get(), path.c_str() + name_at, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          p.err = errno;
          continue;
        }
        p.stamp = stamp_of(st);
        p.nlink = st.st_nlink;
        p.key = DigestCache::key_of(path);
        p.record = cache_.lookup(p.key, p.stamp);
        if (p.record != DigestCache::NONE) {
          e.sha256 = cache_.digest_at(p.record);
          e.has_sha256 = true;
        } else {
          p.path = path;
        }
      }
    });
    return probed;
  }

  // A successful digest goes into the cache unless the file changed so
  // recently that the same tick could still hold another change.
  void remember(std::uint64_t key, const FileStamp& stamp, const Sha256Digest& digest, TimeNs started) {
    if (stamp.ctime_ns >= started - same_tick_margin(stamp)) {
      cache_.erase(key);
    } else {
      cache_.store(key, stamp, digest);
    }
  }

  void merge(const std::vector<Probed>& probed, const std::vector<std::uint32_t>& job_of,
             std::vector<HashOutcome>& outcomes, TimeNs started) {
    for (std::size_t k = 0; k < probes_.size(); ++k) {
      const Probed& p = probed[k];
      SnapshotEntry& e = entries_[probes_[k]];
      if (p.stopped) {
        ++tally_.not_digested;
        continue;
      }
      if (p.err != 0) {
        metadata_errors_.push_back(e.path + ": " + os_error_text(p.err));
        continue;
      }
      if (e.has_sha256) continue;  // a hit
      LinkedFile* link = nullptr;
      if (p.nlink > 1) {
        auto it = links_.find(std::make_pair(p.stamp.dev, p.stamp.ino));
        if (it != links_.end() && it->second.stamp == p.stamp) link = &it->second;
      }
      if (job_of[k] == UINT32_MAX) {
        // Another name of a file hashed earlier in this snapshot.
        switch (link->state) {
          case LinkedFile::State::Ok:
            e.sha256 = link->digest;
            e.has_sha256 = true;
            remember(p.key, p.stamp, link->digest, started);
            break;
          case LinkedFile::State::Failed:
            hash_errors_.push_back(e.path + ": " + link->error);
            break;
          case LinkedFile::State::Stopped:
          case LinkedFile::State::Pending:
            ++tally_.not_digested;
            break;
        }
        continue;
      }
      HashOutcome& o = outcomes[job_of[k]];
      if (o.stopped) {
        ++tally_.not_digested;
        if (link != nullptr) link->state = LinkedFile::State::Stopped;
        continue;
      }
      if (!o.ok) {
        hash_errors_.push_back(e.path + ": " + o.error);
        if (link != nullptr) {
          link->state = LinkedFile::State::Failed;
          link->error = std::move(o.error);
        }
        continue;
      }
      tally_.bytes_hashed = saturating_add(tally_.bytes_hashed, o.stamp.size);
      e.sha256 = o.digest;
      e.has_sha256 = true;
      remember(p.key, o.stamp, o.digest, started);
      if (link != nullptr) {
        link->state = LinkedFile::State::Ok;
        link->digest = o.digest;
      }
    }
  }

  EntryList& entries_;
  const std::string& root_;
  int root_fd_;
  int root_err_;
  DigestCache& cache_;
  DigestTally& tally_;
  std::vector<std::string>& metadata_errors_;
  std::vector<std::string>& hash_errors_;
  std::size_t rel_at_;  // where the root-relative part of an absolute path begins
  std::vector<std::size_t> probes_;       // this batch's files (entry indices), in walk order
  std::vector<std::size_t> run_starts_;   // where each run of siblings begins in probes_
  std::size_t path_bytes_ = 0;            // bytes of the absolute paths of probes_
  // Files with more than one name, by device and inode, for the whole phase.
  std::map<std::pair<std::uint64_t, std::uint64_t>, LinkedFile> links_;
};

}  // namespace

void set_same_tick_margin_for_tests(TimeNs margin_ns) {
  g_margin_for_tests.store(margin_ns < 0 ? -1 : static_cast<std::int64_t>(margin_ns), std::memory_order_relaxed);
}

DigestTally digest_files(EntryList& entries, std::vector<std::string>& errors, const std::string& root,
                         DigestCache& cache) {
  // A file's stamp is its metadata as read now, after the walk: a digest is
  // served from the cache only for the file's current state, and the stamp
  // travels with the job so hash_file can tell whether the file changed
  // while it was read. Reading that metadata is the whole cost of a warm
  // snapshot, so each batch of reads runs on the pool; the cache itself is
  // only changed here, on the calling thread.
  //
  // Below the root every path is reached from its descriptor without
  // following a link: a directory swapped for one meanwhile fails the read
  // of what lies below it rather than leading outside the root.
  Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int root_err = root_fd.valid() ? 0 : errno;
  cache.begin_request();
  DigestTally tally;
  std::vector<std::string> metadata_errors;
  std::vector<std::string> hash_errors;
  {
    Batch batch(entries, root, root_fd.get(), root_err, cache, tally, metadata_errors, hash_errors);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].kind == EntryKind::File) batch.add(i);
    }
    batch.run();
  }
  // Metadata failures first, then hashing failures, each in walk order.
  for (auto& m : metadata_errors) errors.push_back(std::move(m));
  for (auto& h : hash_errors) errors.push_back(std::move(h));
  return tally;
}

std::uint64_t digest_phase(EntryList& entries, std::vector<std::string>& errors, const std::string& root,
                           DigestCache& cache) {
  const DigestTally t = digest_files(entries, errors, root, cache);
  if (t.not_digested > 0) errors.push_back(snapshot_stopped_text(t.not_digested));
  return t.bytes_hashed;
}

}  // namespace qn
