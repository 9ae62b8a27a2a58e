// run_search: the checks that can fail the command, in their order, then
// one walk of the scope that reads each qualifying file once, skips binary
// files, and asks the compiled pattern for the file's matching lines.
#include "search/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <immintrin.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "pattern/glob.h"
#include "pattern/regex.h"
#include "pattern/unicode_sets.h"
#include "support/utf8.h"
#include "workspace/scope.h"
#include "workspace/walk.h"

namespace qn {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return unicode::set_contains(unicode::space_set(), cp);
}

// A reusable read buffer that is not cleared when it grows: every byte
// that is looked at has been read into it.
class ReadBuffer {
 public:
  char* reserve(std::size_t n) {
    if (n > capacity_) {
      capacity_ = std::max(n, capacity_ * 2);
      data_.reset(new char[capacity_]);
    }
    return data_.get();
  }
  // Grows to `n`, keeping the first `keep` bytes.
  char* grow(std::size_t n, std::size_t keep) {
    if (n <= capacity_) return data_.get();
    std::unique_ptr<char[]> bigger(new char[n]);
    std::memcpy(bigger.get(), data_.get(), keep);
    data_ = std::move(bigger);
    capacity_ = n;
    return data_.get();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// Reads an open regular file into `buf`: the size its metadata gave, or
// less when it shrank. A file that grows meanwhile is read as it was when
// its size was taken, so no file can push the request past its limits;
// only a file that claims to be empty (as some virtual files do) is read to
// its end, within `limit`. The number of bytes read, or -1 on a read error.
std::int64_t read_file(int fd, std::uint64_t size, std::uint64_t limit, ReadBuffer& buf) {
  const bool to_end = size == 0;
  std::size_t want = static_cast<std::size_t>(to_end ? std::min<std::uint64_t>(limit, 65536) : size);
  char* data = buf.reserve(std::max<std::size_t>(want, 1));
  std::size_t got = 0;
  for (;;) {
    if (got == want) {
      if (!to_end || got >= limit) break;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, got * 2));
      data = buf.grow(want, got);
    }
    const ssize_t n = ::read(fd, data + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(got);
}

// utf8_valid with a vectorised walk over the ASCII part that source text
// mostly is; the checker proper starts at the first byte from 0x80.
__attribute__((target("avx2"))) std::size_t ascii_prefix_avx2(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    if (_mm256_movemask_epi8(v) != 0) break;
  }
  return i;
}

bool text_is_valid_utf8(std::string_view s) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const std::size_t ascii = avx2 ? ascii_prefix_avx2(s.data(), s.size()) : 0;
  return utf8_valid(s.substr(ascii));
}

}  // namespace

std::string match_text(std::string_view line) {
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end) {
    char32_t cp = 0;
    std::size_t len = 1;
    if (!utf8_decode(line, begin, cp, len) || !is_white_space(cp)) break;
    begin += len;
  }
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    std::size_t len = 1;
    if (!utf8_decode(line, start, cp, len) || start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  std::size_t cut = begin;
  for (std::size_t chars = 0; cut < end && chars < MATCH_TEXT_MAX_CHARS; ++chars) {
    char32_t cp = 0;
    std::size_t len = 1;
    utf8_decode(line, cut, cp, len);
    cut += len;
  }
  return std::string(line.substr(begin, cut - begin));
}

CommandOutcome run_search(const SearchArgs& args) {
  if (args.pattern.empty()) return fail(std::string("pattern kosong"));
  auto scope = resolve_scope(args.root, args.path);
  if (!scope) return fail(std::move(scope.error()));
  auto matcher = SearchMatcher::compile(args.pattern, args.case_sensitive);
  if (!matcher) return fail("regex tidak valid: " + matcher.error());
  std::optional<Glob> include;
  if (args.include) {
    auto glob = Glob::compile(*args.include);
    if (!glob) return fail("include glob tidak valid: " + glob.error());
    include = std::move(glob.value());
  }

  JsonValue::Array matches;
  bool incomplete = false;
  std::uint64_t files_scanned = 0;
  std::uint64_t bytes_scanned = 0;
  ReadBuffer buffer;
  std::string converted;
  Walker walk(scope->scope);
  bool done = false;
  while (!done && walk.next()) {
    if (walk.is_error()) {
      incomplete = true;
      continue;
    }
    if (walk.type() != EntryType::File) continue;
    const std::string_view path = walk.path();
    const std::string_view rel = path_within(scope->root, path) ? path_below(scope->root, path) : path;
    if (include && !include->matches(rel)) continue;
    struct stat st;
    if (walk.stat(st) != 0) {
      incomplete = true;
      continue;
    }
    // Only regular files are read: something else swapped in after the
    // listing (a FIFO, a device) is passed over like any non-file.
    if (!S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > MAX_SEARCH_FILE_BYTES) continue;
    if (files_scanned >= MAX_SEARCH_FILES) {
      incomplete = true;
      break;
    }
    if (saturating_add(bytes_scanned, size) > MAX_SEARCH_TOTAL_BYTES) {
      incomplete = true;
      break;
    }
    // Opened without blocking and read no further than the size above, so
    // even a FIFO or device swapped in after the listing cannot stall the
    // scan or exceed its limits.
    Fd fd = walk.open_read();
    if (!fd.valid()) {
      incomplete = true;
      continue;
    }
    const std::uint64_t limit = std::min(MAX_SEARCH_FILE_BYTES, MAX_SEARCH_TOTAL_BYTES - bytes_scanned);
    const std::int64_t got = read_file(fd.get(), size, limit, buffer);
    if (got < 0) {
      incomplete = true;
      continue;
    }
    fd.reset();
    const std::string_view bytes(buffer.reserve(0), static_cast<std::size_t>(got));
    ++files_scanned;
    bytes_scanned += bytes.size();
    if (std::memchr(bytes.data(), 0, std::min(bytes.size(), BINARY_PROBE_BYTES)) != nullptr) continue;

    std::string_view text = bytes;
    if (!text_is_valid_utf8(text)) {
      converted = utf8_lossy(text);
      text = converted;
    }
    std::string reported;
    matcher->for_each_matching_line(text, [&](const LineMatch& m) {
      if (reported.empty()) reported = reported_path(scope->root, path);
      JsonValue record = JsonValue::object();
      record.set("line", JsonValue::number(m.number));
      record.set("path", JsonValue::string(reported));
      record.set("text", JsonValue::string(match_text(text.substr(m.begin, m.end - m.begin))));
      matches.push_back(std::move(record));
      if (matches.size() >= MAX_SEARCH_MATCHES) {
        incomplete = true;
        done = true;
        return false;
      }
      return true;
    });
  }

  CommandSuccess out;
  out.data = JsonValue::object();
  out.data.set("complete", JsonValue::boolean(!incomplete));
  out.data.set("matches", JsonValue::array(std::move(matches)));
  out.files_scanned = files_scanned;
  out.bytes_scanned = bytes_scanned;
  return out;
}

}  // namespace qn
