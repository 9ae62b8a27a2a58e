#include "snapshot/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "snapshot/digest_phase.h"
#include "support/fd.h"
#include "support/os_error.h"
#include "support/utf8.h"

namespace qn {

namespace {

// A name as the host sees it: invalid UTF-8 as U+FFFD, then "\" as "/".
std::string display_of(std::string_view name) {
  std::string s = utf8_valid(name) ? std::string(name) : utf8_lossy(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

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

struct PendingDir {
  std::string abs;      // absolute path, real bytes
  std::string rel;      // root-relative real bytes ("" for the root)
  std::string display;  // root-relative display base ("" for the root)
};

}  // namespace

void snapshot_walk(const std::string& root, bool evidence, std::size_t max_entries,
                   std::vector<SnapshotEntry>& entries, std::vector<std::string>& errors) {
  std::vector<PendingDir> pending;
  pending.push_back(PendingDir{root, std::string(), std::string()});
  {
    auto rec = build_entry(root, "./");
    if (rec) {
      entries.push_back(std::move(*rec));
    } else {
      errors.push_back(".: " + rec.error());
    }
  }

  std::vector<std::string> names;
  while (!pending.empty()) {
    PendingDir dir = std::move(pending.back());
    pending.pop_back();

    // O_NOFOLLOW: a directory that was swapped for a link since it was
    // listed is not entered through the link.
    Fd dfd(::open(dir.abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!dfd.valid()) {
      errors.push_back(utf8_lossy(dir.abs) + ": " + os_error_text(errno));
      continue;
    }
    names.clear();
    {
      DIR* d = ::fdopendir(::dup(dfd.get()));
      if (d == nullptr) {
        errors.push_back(utf8_lossy(dir.abs) + ": " + os_error_text(errno));
        continue;
      }
      while (dirent* de = ::readdir(d)) {
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        names.emplace_back(n);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
      std::string rel = dir.rel.empty() ? name : dir.rel + "/" + name;
      std::string base;
      if (needs_display_change(name)) {
        base = dir.display.empty() ? display_of(name) : dir.display + "/" + display_of(name);
      } else {
        base = dir.display.empty() ? name : dir.display + "/" + name;
      }

      struct stat st;
      if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        errors.push_back(base + ": " + os_error_text(errno));
        continue;
      }
      const bool is_dir = S_ISDIR(st.st_mode);
      if (evidence && is_dir && skipped_in_evidence(name)) continue;

      if (entries.size() >= max_entries) {
        errors.push_back("batas " + std::to_string(max_entries) + " entri tercapai");
        return;
      }

      std::string display = is_dir ? base + "/" : base;
      auto rec = build_entry_at(dfd.get(), name.c_str(), std::move(display));
      if (!rec) {
        errors.push_back(utf8_lossy(join(dir.abs, name)) + ": " + rec.error());
        continue;
      }
      SnapshotEntry& e = *rec;
      if (base != rel) e.real_path = rel;
      const bool enter = e.kind == EntryKind::Dir;
      entries.push_back(std::move(e));
      if (enter) pending.push_back(PendingDir{join(dir.abs, name), std::move(rel), std::move(base)});
    }
  }
}

CommandOutcome run_snapshot(const SnapshotArgs& args, DigestCache& cache) {
  bool evidence;
  if (args.mode == "evidence") {
    evidence = true;
  } else if (args.mode == "integrity") {
    evidence = false;
  } else {
    return fail("mode snapshot tidak dikenal: " + args.mode);
  }
  if (args.max_entries == 0 || args.max_entries > MAX_SNAPSHOT_ENTRIES) {
    return fail(std::string("max_entries harus 1..500000"));
  }
  if (args.root.find('\0') != std::string::npos) {
    return fail(std::string("root tidak dapat dibuka: ") + NUL_IN_PATH_TEXT);
  }
  std::string root;
  {
    char* rp = ::realpath(args.root.c_str(), nullptr);
    if (rp == nullptr) return fail("root tidak dapat dibuka: " + os_error_text(errno));
    root = rp;
    std::free(rp);
  }
  struct stat rst;
  if (::stat(root.c_str(), &rst) != 0 || !S_ISDIR(rst.st_mode)) {
    return fail(std::string("root bukan direktori"));
  }

  const std::uint64_t hits_before = cache.hits;
  const std::uint64_t misses_before = cache.misses;

  std::vector<SnapshotEntry> entries;
  std::vector<std::string> errors;
  snapshot_walk(root, evidence, args.max_entries, entries, errors);
  const std::uint64_t bytes_hashed = evidence ? digest_phase(entries, errors, root, cache) : 0;
  const bool complete = errors.empty();

  // Sort indices, not the records: far less to move.
  std::vector<std::uint32_t> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return entries[a].path < entries[b].path; });

  // Each record becomes one compact text, and its own strings are released
  // as it is converted, so the records and their texts are never both whole.
  JsonValue::Array list;
  list.reserve(entries.size());
  std::string text;
  for (std::uint32_t i : order) {
    SnapshotEntry& e = entries[i];
    text.clear();
    append_entry_json(text, e);
    list.push_back(JsonValue::raw(std::string(text)));
    std::string().swap(e.path);
    std::string().swap(e.target);
    std::string().swap(e.real_path);
  }
  const std::uint64_t count = entries.size();
  std::vector<SnapshotEntry>().swap(entries);

  JsonValue cache_obj = JsonValue::object();
  cache_obj.set("hits", JsonValue::number(cache.hits - hits_before));
  cache_obj.set("misses", JsonValue::number(cache.misses - misses_before));
  JsonValue errs = JsonValue::array();
  for (std::string& m : errors) errs.push(JsonValue::string(std::move(m)));

  JsonValue doc = JsonValue::object();
  doc.set("cache", std::move(cache_obj));
  doc.set("complete", JsonValue::boolean(complete));
  doc.set("entries", JsonValue::array(std::move(list)));
  doc.set("errors", std::move(errs));
  doc.set("maxEntries", JsonValue::number(static_cast<std::uint64_t>(args.max_entries)));
  doc.set("mode", JsonValue::string(args.mode));
  return CommandSuccess{std::move(doc), count, bytes_hashed};
}

}  // namespace qn
