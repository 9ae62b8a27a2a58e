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

}  // namespace qn
