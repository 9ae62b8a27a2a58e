#include "snapshot/file_stamp.h"

#include <charconv>
#include <cstdint>

namespace qn {

void append_time_ns(std::string& out, TimeNs v) {
  // Every time a file system really holds fits in 64 bits; 128-bit division
  // is a library call, so take the short road when it can.
  if (v >= INT64_MIN && v <= INT64_MAX) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    out.append(buf, r.ptr);
    return;
  }
  // Work on the magnitude as unsigned so the most negative value has one too.
  unsigned __int128 mag = v < 0 ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  char buf[48];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  } while (mag != 0);
  if (v < 0) *--p = '-';
  out.append(p, end);
}

std::string format_time_ns(TimeNs v) {
  std::string s;
  append_time_ns(s, v);
  return s;
}

}  // namespace qn
