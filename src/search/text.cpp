#include "search/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/fd.h"
#include "support/utf8.h"

namespace qn {

bool looks_binary(std::string_view data) {
  const std::size_t n = data.size() < BINARY_PROBE_BYTES ? data.size() : BINARY_PROBE_BYTES;
  return std::memchr(data.data(), 0, n) != nullptr;
}

namespace {

// Unicode White_Space: a short fixed list, stable across Unicode versions.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Start of the scalar value that ends at `end` (exclusive).
std::size_t prev_char_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_white_space(std::string_view line) {
  std::size_t begin = 0;
  while (begin < line.size()) {
    char32_t cp;
    std::size_t len;
    if (!utf8_decode(line, begin, cp, len) || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = line.size();
  while (end > begin) {
    const std::size_t start = prev_char_start(line, end);
    char32_t cp;
    std::size_t len;
    if (!utf8_decode(line, start, cp, len) || !is_white_space(cp)) break;
    end = start;
  }
  return line.substr(begin, end - begin);
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
  if (text.size() <= max_chars) return text;  // every scalar value takes a byte at least
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < max_chars; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

Result<std::string, int> read_file_capped(const std::string& path, std::uint64_t size_hint,
                                          std::uint64_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return fail(errno);
  return read_fd_capped(fd.get(), size_hint, limit);
}

Result<std::string, int> read_fd_capped(int fd, std::uint64_t size_hint, std::uint64_t limit) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno);
  // Something other than a regular file may have taken the entry's place.
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  std::uint64_t want = size_hint < limit ? size_hint : limit;
  std::string buf;
  // One byte more than expected, so the end of an unchanged file is seen
  // without growing the buffer.
  buf.resize(static_cast<std::size_t>(want < limit ? want + 1 : want));
  std::size_t have = 0;
  for (;;) {
    if (have == buf.size()) {
      if (have >= limit) break;
      std::uint64_t grown = have * 2 < limit ? have * 2 : limit;
      if (grown < have + 4096 && have + 4096 <= limit) grown = have + 4096;
      buf.resize(static_cast<std::size_t>(grown));
    }
    ssize_t r = ::read(fd, buf.data() + have, buf.size() - have);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (r == 0) break;
    have += static_cast<std::size_t>(r);
  }
  buf.resize(have);
  return buf;
}

}  // namespace qn
