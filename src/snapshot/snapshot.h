// The snapshot command: one record per object of a tree, with file digests.
#pragma once

#include <cstddef>
#include <string>

#include "json/outcome.h"
#include "snapshot/digest_cache.h"

namespace qn {

struct SnapshotArgs {
  std::string root;
  std::string mode = "evidence";
  std::size_t max_entries = 50000;
};

CommandOutcome run_snapshot(const SnapshotArgs& args, DigestCache& cache);

}  // namespace qn
