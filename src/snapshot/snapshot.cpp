#include "snapshot/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "snapshot/digest_phase.h"
#include "support/dir.h"
#include "support/fd.h"
#include "support/os_error.h"
#include "support/task_pool.h"
#include "support/utf8.h"
#include "workspace/scope.h"

namespace qn {

namespace {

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

struct Key {
  std::string_view path;
  std::uint32_t index;
};

// Byte at `d`, or -1 past the end, so a prefix sorts before its extensions.
inline int byte_at(const Key& k, std::size_t d) {
  return d < k.path.size() ? static_cast<unsigned char>(k.path[d]) : -1;
}

// Three-way radix quicksort by unsigned byte order. Display paths share long
// prefixes (every file of a directory repeats its path), which a comparison
// sort would compare again and again; this looks at each byte position once
// per partition step. All keys agree on their first `depth` bytes.
void sort_keys(Key* a, std::size_t n, std::size_t depth) {
  while (n > 1) {
    if (n < 12) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = i; j > 0 && a[j].path.substr(depth) < a[j - 1].path.substr(depth); --j) {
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

// Fills `entries` (walk order) and `errors` below the canonical directory
// `root`, stopping at `max_entries` records.
void snapshot_walk(const std::string& root, SnapshotMode mode, std::size_t max_entries, EntryList& entries,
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

  std::vector<std::string> names;
  std::vector<char> listing;
  std::vector<StatResult> stats;
  while (!pending.empty()) {
    PendingDir dir = std::move(pending.back());
    pending.pop_back();

    auto dir_abs = [&] { return dir.rel.empty() ? root : join(root, dir.rel); };
    Fd dfd = open_beneath(root_fd.get(), dir.rel, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!dfd.valid()) {
      const int err = root_err != 0 ? root_err : errno;
      errors.push_back(utf8_lossy(dir_abs()) + ": " + os_error_text(err));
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
      const std::string& name = names[k];
      std::string rel = child_of(dir.rel, name);
      std::string base =
          needs_display_change(name) ? child_of(dir.display, display_text(name)) : child_of(dir.display, name);

      struct stat own;
      const struct stat* stp = &own;
      if (k < ahead) {
        if (stats[k].err != 0) {
          errors.push_back(base + ": " + os_error_text(stats[k].err));
          continue;
        }
        stp = &stats[k].st;
      } else if (::fstatat(dfd.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
        errors.push_back(base + ": " + os_error_text(errno));
        continue;
      }
      const struct stat& st = *stp;
      const bool is_dir = S_ISDIR(st.st_mode);
      if (mode == SnapshotMode::Evidence && is_dir && skipped_in_evidence(name)) continue;

      if (entries.size() >= max_entries) {
        errors.push_back("batas " + std::to_string(max_entries) + " entri tercapai");
        return;
      }

      std::string display = is_dir ? base + "/" : base;
      // The record is made from the metadata just read: a second read of the
      // same name costs as much as the rest of the walk and could only
      // disagree with the first if the object changed in between.
      auto rec = build_entry_from(st, dfd.get(), name.c_str(), std::move(display));
      if (!rec) {
        errors.push_back(utf8_lossy(join(dir_abs(), name)) + ": " + rec.error());
        continue;
      }
      SnapshotEntry& e = *rec;
      if (base != rel) e.open_rel_path = rel;
      const bool enter = e.kind == EntryKind::Dir;
      entries.push_back(std::move(e));
      if (enter) pending.push_back(PendingDir{std::move(rel), std::move(base)});
    }
  }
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

// Puts the records themselves into display-path order (the paths are
// unique, so any sort gives the same order): sorts indices, then moves each
// record once along its permutation cycle.
void sort_by_display_path(EntryList& entries) {
  const std::size_t count = entries.size();
  // Keys side by side in one array: the comparisons touch the path bytes
  // only, not the records they belong to.
  std::vector<Key> keys(count);
  for (std::size_t i = 0; i < count; ++i) keys[i] = Key{entries[i].path, static_cast<std::uint32_t>(i)};
  sort_keys(keys.data(), keys.size(), 0);
  std::vector<std::uint32_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = keys[i].index;
  std::vector<Key>().swap(keys);
  for (std::size_t start = 0; start < count; ++start) {
    if (order[start] == start) continue;
    SnapshotEntry held = std::move(entries[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      entries[at] = std::move(entries[from]);
      order[at] = static_cast<std::uint32_t>(at);
      at = from;
    }
    entries[at] = std::move(held);
    order[at] = static_cast<std::uint32_t>(at);
  }
}

// The "entries" array, consuming `entries`: each record becomes one compact
// text, and the records' memory goes back chunk by chunk as they are
// converted, so the records and their texts are never both held whole.
JsonValue entries_json(EntryList& entries) {
  const std::size_t count = entries.size();
  JsonValue::Array list;
  list.reserve(count);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text.clear();
    append_entry_json(text, entries[i]);
    list.push_back(JsonValue::raw(std::string(text)));
    if ((i + 1) % EntryList::CHUNK == 0) entries.release_before(i + 1);
  }
  entries = EntryList();
  return JsonValue::array(std::move(list));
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

CommandOutcome run_snapshot(const SnapshotArgs& args, DigestCache& cache) {
  auto checked = check_args(args);
  if (!checked) return fail(std::move(checked.error()));
  const std::string& root = checked->root;

  const std::uint64_t hits_before = cache.hits;
  const std::uint64_t misses_before = cache.misses;
  EntryList entries;
  std::vector<std::string> errors;
  snapshot_walk(root, checked->mode, args.max_entries, entries, errors);
  const std::uint64_t bytes_hashed =
      checked->mode == SnapshotMode::Evidence ? digest_phase(entries, errors, root, cache) : 0;
  const std::size_t count = entries.size();

  sort_by_display_path(entries);
  JsonValue doc = result_document(args, entries_json(entries), std::move(errors), cache.hits - hits_before,
                                  cache.misses - misses_before);
  return CommandSuccess{std::move(doc), count, bytes_hashed};
}

}  // namespace qn
