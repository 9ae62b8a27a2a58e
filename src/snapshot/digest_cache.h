// The process-lifetime cache of file digests, keyed by absolute path.
#pragma once

#include <cstdint>

namespace qn {

class DigestCache {
 public:
  DigestCache() = default;
  DigestCache(const DigestCache&) = delete;
  DigestCache& operator=(const DigestCache&) = delete;

  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

}  // namespace qn
