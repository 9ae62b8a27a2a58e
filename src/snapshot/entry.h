// SnapshotEntry: the record of one object listed by a snapshot, and its JSON.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot/file_stamp.h"

#include "support/result.h"

namespace qn {

class ByteSink;

enum class EntryKind : std::uint8_t { Dir, File, Link, Other };

// "dir", "file", "link" or "other".
const char* entry_kind_name(EntryKind k);
EntryKind entry_kind_of(std::uint32_t mode);

using Sha256Digest = std::array<unsigned char, 32>;

// 64 lower-case hexadecimal digits, high nibble first.
std::string digest_hex(const Sha256Digest& d);

// The texts an entry rarely has, kept out of line so that the common
// record stays small.
struct EntryNames {
  std::string target;         // links only: the stored target text, invalid UTF-8 as U+FFFD
  std::string open_rel_path;  // the name as found, when it differs from the display path
};

// One record of a snapshot; a snapshot of 500,000 objects holds 500,000 of
// them until its answer is written, hence the compact form: times as
// seconds and nanoseconds, the rare texts behind one pointer.
struct SnapshotEntry {
  SnapshotEntry() = default;
  SnapshotEntry(SnapshotEntry&&) noexcept = default;
  SnapshotEntry& operator=(SnapshotEntry&&) noexcept = default;
  SnapshotEntry(const SnapshotEntry& o) { *this = o; }
  SnapshotEntry& operator=(const SnapshotEntry& o);

  std::string path;  // display path: root-relative, "/" separated, "./" for the root, dirs end in "/"
  std::uint64_t size = 0;
  std::int64_t mtime_s = 0;
  std::int64_t ctime_s = 0;
  std::uint32_t mtime_nsec = 0;  // 0..999,999,999
  std::uint32_t ctime_nsec = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  EntryKind kind = EntryKind::Other;
  bool has_sha256 = false;  // set by the digest phase only
  Sha256Digest sha256{};

  TimeNs mtime_ns() const { return static_cast<TimeNs>(mtime_s) * 1000000000 + mtime_nsec; }
  TimeNs ctime_ns() const { return static_cast<TimeNs>(ctime_s) * 1000000000 + ctime_nsec; }
  // Links only: the stored target text ("" for other kinds).
  const std::string& target() const { return names_ ? names_->target : empty_text(); }
  void set_target(std::string t) { names().target = std::move(t); }
  // Root-relative name as found in the directory, kept only when it differs
  // from `path` (a backslash or invalid UTF-8 in a name): files are read
  // under this, never under the display path. "" otherwise.
  const std::string& open_rel_path() const { return names_ ? names_->open_rel_path : empty_text(); }
  void set_open_rel_path(std::string p) { names().open_rel_path = std::move(p); }

 private:
  static const std::string& empty_text();
  EntryNames& names() {
    if (!names_) names_ = std::make_unique<EntryNames>();
    return *names_;
  }
  std::unique_ptr<EntryNames> names_;  // null when both texts are empty
};

// The entries of one snapshot, in fixed-size chunks: a list of hundreds of
// thousands of records grows without copying itself.
class EntryList {
 public:
  static constexpr std::size_t CHUNK = 4096;

  EntryList() = default;
  EntryList(EntryList&&) = default;
  EntryList& operator=(EntryList&&) = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  SnapshotEntry& operator[](std::size_t i) { return chunks_[i / CHUNK][i % CHUNK]; }
  const SnapshotEntry& operator[](std::size_t i) const { return chunks_[i / CHUNK][i % CHUNK]; }
  void push_back(SnapshotEntry e) {
    if (chunks_.empty() || chunks_.back().size() == CHUNK) {
      chunks_.emplace_back();
      chunks_.back().reserve(CHUNK);
    }
    chunks_.back().push_back(std::move(e));
    ++size_;
  }

 private:
  std::vector<std::vector<SnapshotEntry>> chunks_;
  std::size_t size_ = 0;
};

// Reads the object's own metadata (a link is not followed) and, for a link,
// its target. On failure returns the error text of the failed call.
Result<SnapshotEntry, std::string> build_entry(const std::string& abs_path, std::string display_path);

// The same, for `name` relative to the open directory `dir_fd`.
Result<SnapshotEntry, std::string> build_entry_at(int dir_fd, const char* name, std::string display_path);

// The same, from metadata already read for `name` (a link's target is still
// read from the directory).
Result<SnapshotEntry, std::string> build_entry_from(const struct stat& st, int dir_fd, const char* name,
                                                    std::string display_path);

// Appends the entry's compact JSON object, keys in ascending byte order.
void append_entry_json(std::string& out, const SnapshotEntry& e);
// The same text, straight into an output stream.
void write_entry_json(ByteSink& out, const SnapshotEntry& e);
// The length of that text, as if the entry had a digest when `with_sha256`.
std::size_t entry_json_size(const SnapshotEntry& e, bool with_sha256);
std::string entry_json(const SnapshotEntry& e);

}  // namespace qn
