#include "snapshot/snapshot.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "json/sink.h"
#include "json/escape.h"
#include "snapshot/digest_phase.h"
#include "support/dir.h"
#include "support/fd.h"
#include "support/os_error.h"
#include "support/stop.h"
#include "support/task_pool.h"
#include "support/utf8.h"
#include "workspace/scope.h"

namespace qn {

namespace {

std::atomic<std::size_t> g_answer_limit{MAX_SNAPSHOT_ANSWER_BYTES};

bool needs_display_change(std::string_view name) {
  return name.find('\\') != std::string_view::npos || !utf8_valid(name);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p = dir;
  if (p.back() != '/') p.push_back('/');
  p += name;
  return p;
}

bool skipped_in_evidence(std::string_view name) {
  return name == ".git" || name == ".qor" || name == "node_modules";
}

// Reads every name of the open directory ("." and ".." left out). What the
// listing cannot deliver (a failed read) is skipped silently: the directory
// keeps what was read before.
void list_names(int fd, std::vector<char>& buf, std::vector<std::string>& names) {
  for_each_dir_entry(fd, buf, [&names](std::string_view name, unsigned char) { names.emplace_back(name); });
}

// Directories with at least this many children have their metadata read on
// the pool, in chunks of PARALLEL_STAT_CHUNK names.
constexpr std::size_t PARALLEL_STAT_MIN = 48;
constexpr std::size_t PARALLEL_STAT_CHUNK = 16;

struct StatResult {
  int err = 0;
  struct stat st;
};

// 16 bytes: a 500,000-record sort holds one per record.
struct Key {
  const char* data;
  std::uint32_t size;
  std::uint32_t index;
  std::string_view path() const { return std::string_view(data, size); }
};

// Byte at `d`, or -1 past the end, so a prefix sorts before its extensions.
inline int byte_at(const Key& k, std::size_t d) {
  return d < k.size ? static_cast<unsigned char>(k.data[d]) : -1;
}

// Three-way radix quicksort by unsigned byte order. Display paths share long
// prefixes (every file of a directory repeats its path), which a comparison
// sort would compare again and again; this looks at each byte position once
// per partition step. All keys agree on their first `depth` bytes.
void sort_keys(Key* a, std::size_t n, std::size_t depth) {
  while (n > 1) {
    if (n < 12) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = i; j > 0 && a[j].path().substr(depth) < a[j - 1].path().substr(depth); --j) {
          std::swap(a[j], a[j - 1]);
        }
      }
      return;
    }
    const int x = byte_at(a[0], depth), y = byte_at(a[n / 2], depth), z = byte_at(a[n - 1], depth);
    const int pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
    std::size_t lt = 0, i = 0, gt = n;
    while (i < gt) {
      const int c = byte_at(a[i], depth);
      if (c < pivot) {
        std::swap(a[lt++], a[i++]);
      } else if (c > pivot) {
        std::swap(a[i], a[--gt]);
      } else {
        ++i;
      }
    }
    // Recurse into the two smaller parts and loop on the largest, so the
    // nesting stays logarithmic whatever the names look like. The middle
    // part goes one byte deeper, unless its keys all end here (equal).
    const std::size_t eq = pivot < 0 ? 0 : gt - lt;
    const std::size_t below = lt, above = n - gt;
    if (eq >= below && eq >= above) {
      sort_keys(a, below, depth);
      sort_keys(a + gt, above, depth);
      a += lt;
      n = eq;
      ++depth;
    } else if (below >= above) {
      sort_keys(a + lt, eq, depth + 1);
      sort_keys(a + gt, above, depth);
      n = below;
    } else {
      sort_keys(a, below, depth);
      sort_keys(a + lt, eq, depth + 1);
      a += gt;
      n = above;
    }
  }
}

struct PendingDir {
  std::string rel;      // root-relative real bytes ("" for the root)
  std::string display;  // root-relative display base ("" for the root)
};

enum class SnapshotMode { Evidence, Integrity };

// `name` below the root-relative directory `dir` ("" for the root).
std::string child_of(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p = dir;
  p.push_back('/');
  p += name;
  return p;
}

// The root's own record, made from its descriptor (the root is "./"), or the
// error item that stands in for it.
void record_root(int root_fd, int root_err, EntryList& entries, std::vector<std::string>& errors) {
  struct stat st;
  const int err = root_err != 0 ? root_err : ::fstat(root_fd, &st) != 0 ? errno : 0;
  if (err == 0) {
    // A directory: the record cannot fail.
    entries.push_back(std::move(*build_entry_from(st, root_fd, "", "./")));
  } else {
    errors.push_back(".: " + os_error_text(err));
  }
}

// Reads the metadata of names[0..ahead) of the open directory `dfd` on the
// pool, in chunks, into stats[0..ahead).
void stat_ahead(int dfd, const std::vector<std::string>& names, std::size_t ahead,
                std::vector<StatResult>& stats) {
  stats.resize(ahead);
  const std::size_t chunks = (ahead + PARALLEL_STAT_CHUNK - 1) / PARALLEL_STAT_CHUNK;
  task_pool_run(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(ahead, (c + 1) * PARALLEL_STAT_CHUNK);
    for (std::size_t k = c * PARALLEL_STAT_CHUNK; k < end; ++k) {
      stats[k].err = ::fstatat(dfd, names[k].c_str(), &stats[k].st, AT_SYMLINK_NOFOLLOW) != 0 ? errno : 0;
    }
  });
}

// The bytes an error item adds to the answer: its JSON string and a comma.
std::size_t error_item_size(const std::string& m) {
  std::size_t n = 1;
  escape_json_string(m, [&n](const char*, std::size_t k) { n += k; });
  return n;
}

// Fills `entries` (walk order) and `errors` below the canonical directory
// `root`, stopping at `max_entries` records or when the records and items
// would make the answer longer than the byte limit. Returns false when the
// request was told to stop before the walk was done.
bool snapshot_walk(const std::string& root, SnapshotMode mode, std::size_t max_entries, EntryList& entries,
                   std::vector<std::string>& errors) {
  // The root is opened by its canonical path; every directory below it is
  // reached from that descriptor one name at a time without following a
  // link, so a directory swapped for a link meanwhile is not entered through
  // it. Only the root and the directory being listed are held open, however
  // deep the tree.
  Fd root_fd = open_root_dir(root.c_str());
  const int root_err = root_fd.valid() ? 0 : errno;
  std::vector<PendingDir> pending;
  pending.push_back(PendingDir{std::string(), std::string()});
  record_root(root_fd.get(), root_err, entries, errors);
  // What the records and the walk's items take in the answer, every file
  // counted with a digest in evidence mode whether or not it gets one, so
  // the cut does not depend on hashing.
  const std::size_t answer_limit = g_answer_limit.load(std::memory_order_relaxed);
  const bool digests = mode == SnapshotMode::Evidence;
  std::size_t answer_bytes = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) answer_bytes += entry_json_size(entries[i], false) + 1;
  for (const std::string& m : errors) answer_bytes += error_item_size(m);
  auto add_error = [&](std::string m) {
    answer_bytes += error_item_size(m);
    errors.push_back(std::move(m));
  };

  std::vector<std::string> names;
  std::vector<char> listing;
  std::vector<StatResult> stats;
  while (!pending.empty()) {
    if (stop_requested()) return false;
    PendingDir dir = std::move(pending.back());
    pending.pop_back();

    auto dir_abs = [&] { return dir.rel.empty() ? root : join(root, dir.rel); };
    Fd dfd = open_beneath(root_fd.get(), dir.rel, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!dfd.valid()) {
      const int err = root_err != 0 ? root_err : errno;
      add_error(utf8_lossy(dir_abs()) + ": " + os_error_text(err));
      continue;
    }
    names.clear();
    list_names(dfd.get(), listing, names);
    std::sort(names.begin(), names.end());

    // In a big directory the children's metadata is read ahead on the pool;
    // the records are still made one by one, in name order, below. Only as
    // many names are read ahead as could still be recorded (plus the three
    // that evidence mode may skip); the rest, if reached, are read in line.
    const std::size_t room = max_entries - std::min(max_entries, entries.size());
    const std::size_t ahead = names.size() >= PARALLEL_STAT_MIN ? std::min(names.size(), room + 3) : 0;
    if (ahead > 0) stat_ahead(dfd.get(), names, ahead, stats);
    for (std::size_t k = 0; k < names.size(); ++k) {
      // One relaxed load per name: a directory of a million names stops
      // within a few of them.
      if (stop_requested()) return false;
      const std::string& name = names[k];
      std::string rel = child_of(dir.rel, name);
      std::string base =
          needs_display_change(name) ? child_of(dir.display, display_text(name)) : child_of(dir.display, name);

      struct stat own;
      const struct stat* stp = &own;
      if (k < ahead) {
        if (stats[k].err != 0) {
          add_error(base + ": " + os_error_text(stats[k].err));
          continue;
        }
        stp = &stats[k].st;
      } else if (::fstatat(dfd.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
        add_error(base + ": " + os_error_text(errno));
        continue;
      }
      const struct stat& st = *stp;
      const bool is_dir = S_ISDIR(st.st_mode);
      if (mode == SnapshotMode::Evidence && is_dir && skipped_in_evidence(name)) continue;

      if (entries.size() >= max_entries) {
        errors.push_back("batas " + std::to_string(max_entries) + " entri tercapai");
        return true;
      }

      std::string display = is_dir ? base + "/" : base;
      // The record is made from the metadata just read: a second read of the
      // same name costs as much as the rest of the walk and could only
      // disagree with the first if the object changed in between.
      auto rec = build_entry_from(st, dfd.get(), name.c_str(), std::move(display));
      if (!rec) {
        add_error(utf8_lossy(join(dir_abs(), name)) + ": " + rec.error());
        continue;
      }
      SnapshotEntry& e = *rec;
      const std::size_t size = entry_json_size(e, digests && e.kind == EntryKind::File) + 1;
      if (answer_bytes + size > answer_limit) {
        errors.push_back("batas " + std::to_string(answer_limit) + " byte jawaban tercapai");
        return true;
      }
      answer_bytes += size;
      if (base != rel) e.set_open_rel_path(rel);
      const bool enter = e.kind == EntryKind::Dir;
      entries.push_back(std::move(e));
      if (enter) pending.push_back(PendingDir{std::move(rel), std::move(base)});
    }
  }
  return true;
}

struct CheckedArgs {
  SnapshotMode mode;
  std::string root;  // canonical
};

// The checks that alone can fail the command, in their fixed order: mode,
// limit, root. Nothing has been listed when one fails.
Result<CheckedArgs, std::string> check_args(const SnapshotArgs& args) {
  SnapshotMode mode;
  if (args.mode == "evidence") {
    mode = SnapshotMode::Evidence;
  } else if (args.mode == "integrity") {
    mode = SnapshotMode::Integrity;
  } else {
    return fail("mode snapshot tidak dikenal: " + args.mode);
  }
  if (args.max_entries == 0 || args.max_entries > MAX_SNAPSHOT_ENTRIES) {
    return fail(std::string("max_entries harus 1..500000"));
  }
  auto root = resolve_root(args.root);
  if (!root) return fail(std::move(root.error()));
  return CheckedArgs{mode, std::move(*root)};
}

// The order of the records by display path (the paths are unique, so any
// sort gives the same order). The records themselves stay where they are:
// the answer is written through this order.
std::vector<std::uint32_t> display_order(const EntryList& entries) {
  const std::size_t count = entries.size();
  // Keys side by side in one array: the comparisons touch the path bytes
  // only, not the records they belong to.
  std::vector<Key> keys(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& p = entries[i].path;
    keys[i] = Key{p.data(), static_cast<std::uint32_t>(p.size()), static_cast<std::uint32_t>(i)};
  }
  sort_keys(keys.data(), keys.size(), 0);
  std::vector<std::uint32_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = keys[i].index;
  return order;
}

// Answers whose records took at least this much memory give it back when
// they are dropped; a trim costs about a millisecond per hundred megabytes
// of heap, nothing next to such a snapshot.
constexpr std::size_t TRIM_AFTER_BYTES = std::size_t{8} << 20;

// The "entries" array, written straight from the records when the answer
// is written: the records are held until then, their text never is.
class EntriesText final : public RawSource {
 public:
  EntriesText(EntryList entries, std::vector<std::uint32_t> order)
      : entries_(std::move(entries)), order_(std::move(order)) {}
  // Dropped once the answer is written. The records of a big snapshot are
  // many small blocks the allocator keeps for reuse; an idle worker should
  // hold its cache and little else, so the free pages go back to the system.
  ~EntriesText() override {
    std::size_t held = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) held += sizeof(SnapshotEntry) + entries_[i].path.capacity();
    entries_ = EntryList();
    std::vector<std::uint32_t>().swap(order_);
    if (held >= TRIM_AFTER_BYTES) ::malloc_trim(0);
  }
  void write(ByteSink& out) const override {
    out.put('[');
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i > 0) out.put(',');
      write_entry_json(out, entries_[order_[i]]);
    }
    out.put(']');
  }

 private:
  EntryList entries_;
  std::vector<std::uint32_t> order_;  // indices into entries_, by display path
};

JsonValue entries_json(EntryList& entries) {
  std::vector<std::uint32_t> order = display_order(entries);
  return JsonValue::raw(std::make_shared<const EntriesText>(std::move(entries), std::move(order)));
}

// The result document; `hits` and `misses` are this call's share of the
// cache's counters.
JsonValue result_document(const SnapshotArgs& args, JsonValue entries, std::vector<std::string> errors,
                          std::uint64_t hits, std::uint64_t misses) {
  JsonValue cache_obj = JsonValue::object();
  cache_obj.set("hits", JsonValue::number(hits));
  cache_obj.set("misses", JsonValue::number(misses));
  const bool complete = errors.empty();
  JsonValue errs = JsonValue::array();
  for (std::string& m : errors) errs.push(JsonValue::string(std::move(m)));

  JsonValue doc = JsonValue::object();
  doc.set("cache", std::move(cache_obj));
  doc.set("complete", JsonValue::boolean(complete));
  doc.set("entries", std::move(entries));
  doc.set("errors", std::move(errs));
  doc.set("maxEntries", JsonValue::number(static_cast<std::uint64_t>(args.max_entries)));
  doc.set("mode", JsonValue::string(args.mode));
  return doc;
}

}  // namespace

void set_snapshot_answer_limit_for_tests(std::size_t bytes) {
  g_answer_limit.store(bytes == 0 ? MAX_SNAPSHOT_ANSWER_BYTES : bytes, std::memory_order_relaxed);
}

CommandOutcome run_snapshot(const SnapshotArgs& args, DigestCache& cache) {
  auto checked = check_args(args);
  if (!checked) return fail(std::move(checked.error()));
  const std::string& root = checked->root;

  const std::uint64_t hits_before = cache.hits;
  const std::uint64_t misses_before = cache.misses;
  EntryList entries;
  std::vector<std::string> errors;
  const bool walked = snapshot_walk(root, checked->mode, args.max_entries, entries, errors);
  DigestTally tally;
  if (checked->mode == SnapshotMode::Evidence) tally = digest_files(entries, errors, root, cache);
  // A request told to stop answers with what it has, and one item says the
  // answer is cut short (and how many files it leaves without a digest).
  if (!walked || tally.not_digested > 0) errors.push_back(snapshot_stopped_text(tally.not_digested));
  const std::uint64_t bytes_hashed = tally.bytes_hashed;
  const std::size_t count = entries.size();

  JsonValue doc = result_document(args, entries_json(entries), std::move(errors), cache.hits - hits_before,
                                  cache.misses - misses_before);
  return CommandSuccess{std::move(doc), count, bytes_hashed};
}

}  // namespace qn
