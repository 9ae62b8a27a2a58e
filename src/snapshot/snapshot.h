// The snapshot command: one record per object of a tree, with file digests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "json/command_result.h"
#include "snapshot/digest_cache.h"
#include "snapshot/entry.h"

namespace qn {

// Largest accepted `max_entries`.
inline constexpr std::size_t MAX_SNAPSHOT_ENTRIES = 500000;

struct SnapshotArgs {
  std::string root;
  std::string mode = "evidence";
  std::size_t max_entries = 50000;
};

// The result document {"cache","complete","entries","errors","maxEntries",
// "mode"} with files scanned = number of entries and bytes scanned = bytes
// hashed, or a failure message (bad mode, bad limit, unusable root).
CommandOutcome run_snapshot(const SnapshotArgs& args, DigestCache& cache);

// The walk alone: fills `entries` (walk order) and `errors` below the
// canonical directory `root`. Exposed for tests of the walk order and limit.
void snapshot_walk(const std::string& root, bool evidence, std::size_t max_entries,
                   EntryList& entries, std::vector<std::string>& errors);

}  // namespace qn
