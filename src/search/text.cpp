#include "search/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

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

void FileBuffer::grow(std::size_t capacity) {
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

int FileBuffer::read_from(int fd, std::uint64_t size_hint, std::uint64_t limit, const FileIo& io) {
  size_ = 0;
  // The listed size only sizes the buffer: a pseudo-file lists 0 and still
  // has content, a file may have grown since. The read goes on to the end
  // of the file, and never past `limit`.
  const auto max = static_cast<std::size_t>(limit);
  std::size_t want = static_cast<std::size_t>(std::min(size_hint, limit));
  if (want < max) ++want;  // room to see the end without a second buffer
  if (capacity_ < want) grow(want);
  while (size_ < max) {
    if (size_ == capacity_) grow(std::min(max, std::max<std::size_t>(capacity_ * 2, 4096)));
    const ssize_t r = io.read(fd, data_.get() + size_, std::min(capacity_, max) - size_);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      size_ = 0;
      return err;
    }
    if (r == 0) break;
    const std::size_t asked = std::min(capacity_, max) - size_;
    size_ += static_cast<std::size_t>(r);
    // A read that fell short of the room asked for, once the listed size is
    // reached, is the end of a regular file: no further call to learn it.
    if (static_cast<std::size_t>(r) < asked && size_ >= size_hint && size_hint > 0) break;
  }
  return 0;
}

}  // namespace qn
