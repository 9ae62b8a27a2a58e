// The digest step of an "evidence" snapshot: cache lookups, parallel hashing
// of the rest, merge in walk order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snapshot/digest_cache.h"
#include "snapshot/entry.h"

namespace qn {

// The error item of a snapshot told to stop before it was done, and the
// text that follows it when files were left without a digest
// ("snapshot dihentikan sebelum selesai: 3 file tanpa sha256").
inline constexpr const char* SNAPSHOT_STOPPED_TEXT = "snapshot dihentikan sebelum selesai";
std::string snapshot_stopped_text(std::size_t files_without_digest);

struct DigestTally {
  std::uint64_t bytes_hashed = 0;  // saturating
  // Files left without a digest because the request was told to stop.
  std::size_t not_digested = 0;
};

// Sets `sha256` on the file entries of `entries` (in walk order), appends its
// own items to `errors`, updates `cache`, and returns the bytes hashed. Files
// left undone by a stop get no item of their own: the caller names them all
// in one. `root` is the canonical root the entries are relative to.
DigestTally digest_files(EntryList& entries, std::vector<std::string>& errors, const std::string& root,
                         DigestCache& cache);

// digest_files, with the one stop item appended when files were left undone.
std::uint64_t digest_phase(EntryList& entries, std::vector<std::string>& errors, const std::string& root,
                           DigestCache& cache);

// The absolute path of an entry's object: `root` joined with its name as
// found in the directory (not the display path).
std::string entry_abs_path(const std::string& root, const SnapshotEntry& e);

// A digest computed while the file's status-change time lay within this
// much of the moment hashing began is served no later snapshot: the file
// could have been rewritten within the same clock tick without its times
// showing it. Tests only: a margin in nanoseconds replaces the one derived
// from the file system; a negative value restores it.
void set_same_tick_margin_for_tests(TimeNs margin_ns);

}  // namespace qn
