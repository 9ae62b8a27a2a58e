// The digest step of an "evidence" snapshot: cache lookups, parallel hashing
// of the rest, merge in walk order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snapshot/digest_cache.h"
#include "snapshot/entry.h"

namespace qn {

// Sets `sha256` on the file entries of `entries` (in walk order), appends its
// own items to `errors`, updates `cache`, and returns the bytes hashed
// (saturating). `root` is the canonical root the entries are relative to.
std::uint64_t digest_phase(EntryList& entries, std::vector<std::string>& errors,
                           const std::string& root, DigestCache& cache);

// The absolute path of an entry's object: `root` joined with its name as
// found in the directory (not the display path).
std::string entry_abs_path(const std::string& root, const SnapshotEntry& e);

}  // namespace qn
