// FileStamp: the metadata values whose equality means "unchanged".
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace qn {

// Nanoseconds since the epoch; signed and wide enough for any time a file
// system can store, before 1970 included.
using TimeNs = __int128;

// The device and inode number belong to it: a file replaced by another one
// of the same size and times (a checkout swapped in, a moved workspace) is a
// different file, whatever its times say.
struct FileStamp {
  std::uint32_t mode = 0;   // file-type and permission bits
  std::uint64_t size = 0;
  TimeNs mtime_ns = 0;
  TimeNs ctime_ns = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;

  bool operator==(const FileStamp&) const = default;
};

inline TimeNs time_ns(const struct timespec& ts) {
  return static_cast<TimeNs>(ts.tv_sec) * 1000000000 + static_cast<TimeNs>(ts.tv_nsec);
}

inline FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint32_t>(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                   time_ns(st.st_mtim),
                   time_ns(st.st_ctim),
                   static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino)};
}

// Signed decimal: digits only for zero and positive values, a leading "-"
// otherwise, no leading zeros.
void append_time_ns(std::string& out, TimeNs v);
std::string format_time_ns(TimeNs v);

}  // namespace qn
