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

// Most bytes the records of one answer may take (with the walk's error
// items): a full 500,000-entry snapshot of ordinary paths is some 120 MB,
// while 300 nested directories of 255-byte names make each record tens of
// kilobytes long. Records beyond it are not listed and one error item says
// so ("batas 268435456 byte jawaban tercapai").
inline constexpr std::size_t MAX_SNAPSHOT_ANSWER_BYTES = std::size_t{256} << 20;

// Tests only: another byte limit for the answers; 0 restores the default.
void set_snapshot_answer_limit_for_tests(std::size_t bytes);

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
