#include "snapshot/snapshot.h"

namespace qn {

CommandOutcome run_snapshot(const SnapshotArgs&, DigestCache&) {
  return fail(std::string("snapshot belum tersedia"));
}

}  // namespace qn
