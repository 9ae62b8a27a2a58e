#include "snapshot/digest_phase.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "snapshot/hash_file.h"
#include "support/dir.h"
#include "support/fd.h"
#include "support/os_error.h"
#include "support/saturating.h"
#include "support/task_pool.h"

namespace qn {

std::string entry_abs_path(const std::string& root, const SnapshotEntry& e) {
  const std::string& rel = e.open_rel_path.empty() ? e.path : e.open_rel_path;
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

// A file entry whose metadata is to be read: its index in the entries and
// its absolute path.
struct Probe {
  std::size_t index = 0;
  std::string path;
};

struct Probed {
  int err = 0;  // errno of the metadata read, 0 on success
  FileStamp stamp;
};

// Where each run of siblings starts in `probes`, then probes.size().
// Siblings are next to each other in walk order.
std::vector<std::size_t> sibling_runs(const std::vector<Probe>& probes) {
  std::vector<std::size_t> run_starts;
  for (std::size_t k = 0; k < probes.size(); ++k) {
    const std::string_view path = probes[k].path;
    const std::string_view dir = path.substr(0, path.rfind('/') + 1);
    if (k == 0 || std::string_view(probes[k - 1].path).substr(0, probes[k - 1].path.rfind('/') + 1) != dir) {
      run_starts.push_back(k);
    }
  }
  run_starts.push_back(probes.size());
  return run_starts;
}

// The probe step: reads every probed file's current metadata, without
// following a link, on the pool. Each run of siblings is read relative to
// its directory, opened once below `root_fd` (whose open failed with
// `root_err` when not 0), so a file costs one name lookup rather than a walk
// of its whole absolute path. `rel_at` is where the root-relative part of a
// path starts.
std::vector<Probed> probe_files(const std::vector<Probe>& probes, int root_fd, int root_err, std::size_t rel_at) {
  const std::vector<std::size_t> run_starts = sibling_runs(probes);
  std::vector<Probed> probed(probes.size());
  task_pool_run(run_starts.size() - 1, [&](std::size_t r) {
    const std::size_t begin = run_starts[r];
    const std::size_t end = run_starts[r + 1];
    const std::string& first = probes[begin].path;
    const std::size_t name_at = first.rfind('/') + 1;
    // The directory below the root, without its final "/" ("" for the root).
    const std::size_t rel_end = name_at > rel_at ? name_at - 1 : rel_at;
    Fd dfd;
    if (root_err == 0) {
      dfd = open_beneath(root_fd, std::string_view(first).substr(rel_at, rel_end - rel_at), O_PATH | O_DIRECTORY);
    }
    const int dir_err = root_err != 0 ? root_err : dfd.valid() ? 0 : errno;
    for (std::size_t k = begin; k < end; ++k) {
      struct stat st;
      if (dir_err != 0) {
        probed[k].err = dir_err;
      } else if (::fstatat(dfd.get(), probes[k].path.c_str() + name_at, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        probed[k].err = errno;
      } else {
        probed[k].stamp = stamp_of(st);
      }
    }
  });
  return probed;
}

}  // namespace

std::uint64_t digest_phase(EntryList& entries, std::vector<std::string>& errors, const std::string& root,
                           DigestCache& cache) {
  // A file's stamp is its metadata as read now, after the walk: a digest is
  // served from the cache only for the file's current state, and the stamp
  // travels with the job so hash_file can tell whether the file changed
  // while it was read. Reading that metadata is the whole cost of a warm
  // snapshot, so each batch of reads runs on the pool; the cache itself is
  // only touched here, on the calling thread.
  //
  // Below the root every path is reached from its descriptor without
  // following a link: a directory swapped for one meanwhile fails the read
  // of what lies below it rather than leading outside the root.
  Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int root_err = root_fd.valid() ? 0 : errno;
  const std::size_t rel_at = root.empty() || root.back() == '/' ? root.size() : root.size() + 1;
  std::uint64_t bytes = 0;
  std::vector<std::string> metadata_errors;
  std::vector<std::string> hash_errors;
  std::vector<HashJob> jobs;
  auto run_jobs = [&] {
    std::vector<HashOutcome> outcomes =
        parallel_map(std::move(jobs), [](HashJob j) { return hash_file(std::move(j)); });
    jobs.clear();
    for (HashOutcome& o : outcomes) {
      SnapshotEntry& e = entries[o.index];
      if (!o.ok) {
        hash_errors.push_back(e.path + ": " + o.error);
        continue;
      }
      bytes = saturating_add(bytes, o.stamp.size);
      e.sha256 = o.digest;
      e.has_sha256 = true;
      cache.store(std::move(o.path), o.stamp, o.digest);
    }
  };

  std::vector<Probe> probes;
  auto run_probes = [&] {
    const std::vector<Probed> probed = probe_files(probes, root_fd.get(), root_err, rel_at);
    for (std::size_t k = 0; k < probes.size(); ++k) {
      SnapshotEntry& e = entries[probes[k].index];
      if (probed[k].err != 0) {
        metadata_errors.push_back(e.path + ": " + os_error_text(probed[k].err));
        continue;
      }
      if (const CachedDigest* rec = cache.find_valid(probes[k].path, probed[k].stamp)) {
        ++cache.hits;
        e.sha256 = rec->digest;
        e.has_sha256 = true;
      } else {
        ++cache.misses;
        jobs.push_back(HashJob{std::move(probes[k].path), probes[k].index, probed[k].stamp, root_fd.get(), rel_at});
      }
    }
    probes.clear();
    if (!jobs.empty()) run_jobs();
  };

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SnapshotEntry& e = entries[i];
    if (e.kind != EntryKind::File) continue;
    probes.push_back(Probe{i, entry_abs_path(root, e)});
    if (probes.size() == JOB_BATCH) run_probes();
  }
  if (!probes.empty()) run_probes();

  // Metadata failures first, then hashing failures, each in walk order.
  for (auto& m : metadata_errors) errors.push_back(std::move(m));
  for (auto& h : hash_errors) errors.push_back(std::move(h));
  return bytes;
}

}  // namespace qn
