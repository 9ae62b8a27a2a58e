#include "snapshot/digest_cache.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>

namespace qn {

namespace {

constexpr std::int64_t NS_PER_S = 1000000000;

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Drawn once per process, so which paths share a key cannot be arranged
// from outside.
std::uint64_t seed() {
  static const std::uint64_t s = [] {
    std::uint64_t v = 0;
    if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
      v = reinterpret_cast<std::uintptr_t>(&v) ^ 0x9e3779b97f4a7c15ULL;
    }
    return v;
  }();
  return s;
}

// Seconds and nanoseconds of a time, the nanoseconds in 0..999,999,999;
// false when the seconds do not fit in 64 bits (no file system gives such).
bool split_time(TimeNs t, std::int64_t& s, std::uint32_t& ns) {
  TimeNs q = t / NS_PER_S;
  TimeNs r = t % NS_PER_S;
  if (r < 0) {
    r += NS_PER_S;
    q -= 1;
  }
  if (q < INT64_MIN || q > INT64_MAX) return false;
  s = static_cast<std::int64_t>(q);
  ns = static_cast<std::uint32_t>(r);
  return true;
}

}  // namespace

DigestCache::DigestCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

std::uint64_t DigestCache::key_of(std::string_view path) {
  std::uint64_t h = seed() ^ (path.size() * 0x9e3779b97f4a7c15ULL);
  std::size_t i = 0;
  for (; i + 8 <= path.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, path.data() + i, 8);
    h = (h ^ mix(w + i)) * 0x9e3779b97f4a7c15ULL;
    h = (h << 29) | (h >> 35);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, path.data() + i, path.size() - i);
  h ^= mix(tail ^ 0x5bd1e9955bd1e995ULL);
  return mix(h);
}

FileStamp DigestCache::stamp_of_record(const Record& r) {
  FileStamp s;
  s.mode = r.mode;
  s.size = r.size;
  s.mtime_ns = static_cast<TimeNs>(r.mtime_s) * NS_PER_S + r.mtime_ns;
  s.ctime_ns = static_cast<TimeNs>(r.ctime_s) * NS_PER_S + r.ctime_ns;
  s.dev = r.dev;
  s.ino = r.ino;
  return s;
}

std::size_t DigestCache::bytes() const {
  return records_.size() * sizeof(Record) + slots_.size() * sizeof(std::uint32_t);
}

std::size_t DigestCache::slot_of(std::uint64_t key) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = static_cast<std::size_t>(key) & mask;; at = (at + 1) & mask) {
    const std::uint32_t r = slots_[at];
    if (r == NONE || records_[r].key == key) return at;
  }
}

std::uint32_t DigestCache::lookup(std::uint64_t key, const FileStamp& stamp) const {
  if (slots_.empty()) return NONE;
  const std::uint32_t r = slots_[slot_of(key)];
  if (r == NONE || !(stamp_of_record(records_[r]) == stamp)) return NONE;
  return r;
}

std::optional<CachedDigest> DigestCache::find(std::string_view path) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t r = slots_[slot_of(key_of(path))];
  if (r == NONE) return std::nullopt;
  return CachedDigest{stamp_of_record(records_[r]), records_[r].digest};
}

void DigestCache::grow() {
  const std::size_t n = slots_.empty() ? 1024 : slots_.size() * 2;
  slots_.assign(n, NONE);
  for (std::uint32_t r = 0; r < records_.size(); ++r) slots_[slot_of(records_[r].key)] = r;
}

void DigestCache::store(std::uint64_t key, const FileStamp& stamp, const Sha256Digest& digest) {
  Record rec;
  if (!split_time(stamp.mtime_ns, rec.mtime_s, rec.mtime_ns) || !split_time(stamp.ctime_ns, rec.ctime_s, rec.ctime_ns)) {
    erase(key);
    return;
  }
  rec.key = key;
  rec.dev = stamp.dev;
  rec.ino = stamp.ino;
  rec.size = stamp.size;
  rec.mode = stamp.mode;
  rec.used = generation_;
  rec.digest = digest;
  // At most 7/8 of the slots in use keeps the probe runs short.
  if ((records_.size() + 1) * 8 > slots_.size() * 7) grow();
  const std::size_t at = slot_of(key);
  if (slots_[at] != NONE) {
    records_[slots_[at]] = rec;
    return;
  }
  slots_[at] = static_cast<std::uint32_t>(records_.size());
  records_.push_back(rec);
  if (bytes() > max_bytes_) evict();
}

void DigestCache::erase(std::uint64_t key) {
  if (slots_.empty()) return;
  const std::uint32_t r = slots_[slot_of(key)];
  if (r != NONE) erase_record(r);
}

void DigestCache::erase_record(std::uint32_t record) {
  // Linear probing: close the gap by moving back every later slot of the
  // run that may sit there, so no lookup stops early at a hole.
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot_of(records_[record].key);
  for (std::size_t at = (hole + 1) & mask; slots_[at] != NONE; at = (at + 1) & mask) {
    const std::size_t home = static_cast<std::size_t>(records_[slots_[at]].key) & mask;
    // The record at `at` may move to `hole` when its home is not in (hole, at].
    const bool home_after_hole = hole <= at ? (home > hole && home <= at) : (home > hole || home <= at);
    if (!home_after_hole) {
      slots_[hole] = slots_[at];
      hole = at;
    }
  }
  slots_[hole] = NONE;
  // Keep the records dense: the last one takes the freed place.
  const std::uint32_t last = static_cast<std::uint32_t>(records_.size() - 1);
  if (record != last) {
    records_[record] = records_[last];
    slots_[slot_of(records_[record].key)] = record;
  }
  records_.pop_back();
}

void DigestCache::evict() {
  // Down to 7/8 of the bound at once, so the scan below runs once per many
  // stores rather than on each.
  const std::size_t keep_bytes = max_bytes_ / 8 * 7;
  const std::size_t slot_bytes = slots_.size() * sizeof(std::uint32_t);
  const std::size_t keep = keep_bytes > slot_bytes ? (keep_bytes - slot_bytes) / sizeof(Record) : 0;
  if (keep >= records_.size()) return;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> by_use;
  by_use.reserve(records_.size());
  for (const Record& r : records_) by_use.emplace_back(r.used, r.key);
  const std::size_t drop = records_.size() - keep;
  std::nth_element(by_use.begin(), by_use.begin() + static_cast<std::ptrdiff_t>(drop - 1), by_use.end());
  for (std::size_t k = 0; k < drop; ++k) erase(by_use[k].second);
}

}  // namespace qn
