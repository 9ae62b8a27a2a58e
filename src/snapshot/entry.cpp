/*
 * Builds snapshot records from an object's own metadata, read without following a link, and for a
 * link also reads its target into the out-of-line names. It also writes each record as compact
 * JSON. build_entry rejects an embedded NUL and calls build_entry_at, which stats the name and
 * hands the result to build_entry_from. One template emitter writes the keys in a fixed order
 * through a callback. Its wrappers append to a string, write to a sink, or only count bytes, so a
 * counted size always equals the written length.
 */
#include "snapshot/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "json/escape.h"
#include "json/sink.h"
#include "support/os_error.h"
#include "support/utf8.h"

namespace qn {

// The trailing return covers a value outside the four enumerators.
const char* entry_kind_name(EntryKind k) {
  switch (k) {
    case EntryKind::Dir: return "dir";
    case EntryKind::File: return "file";
    case EntryKind::Link: return "link";
    case EntryKind::Other: return "other";
  }
  return "other";
}

// Only the file-type bits decide: mode 0100644 masks to S_IFREG and gives File, while sockets,
// devices and pipes give Other.
EntryKind entry_kind_of(std::uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return EntryKind::Dir;
    case S_IFREG: return EntryKind::File;
    case S_IFLNK: return EntryKind::Link;
    default: return EntryKind::Other;
  }
}

// Lets target() and open_rel_path() return a reference while names_ is null, without allocating
// anything.
const std::string& SnapshotEntry::empty_text() {
  static const std::string empty;
  return empty;
}

// The copy constructor delegates here. The names are deep-copied, so two records never share one
// EntryNames.
SnapshotEntry& SnapshotEntry::operator=(const SnapshotEntry& o) {
  if (this == &o) return *this;
  path = o.path;
  size = o.size;
  mtime_s = o.mtime_s;
  ctime_s = o.ctime_s;
  mtime_nsec = o.mtime_nsec;
  ctime_nsec = o.ctime_nsec;
  mode = o.mode;
  uid = o.uid;
  gid = o.gid;
  kind = o.kind;
  has_sha256 = o.has_sha256;
  sha256 = o.sha256;
  names_ = o.names_ ? std::make_unique<EntryNames>(*o.names_) : nullptr;
  return *this;
}

// Each byte becomes two digits: 0xA5 gives "a5".
std::string digest_hex(const Sha256Digest& d) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string s(64, '0');
  for (std::size_t i = 0; i < d.size(); ++i) {
    s[2 * i] = HEX[d[i] >> 4];
    s[2 * i + 1] = HEX[d[i] & 0xF];
  }
  return s;
}

namespace {

// readlink gives no length up front that can be trusted (some file systems
// report 0), so grow until the target fits.
Result<std::string, std::string> read_link_at(int dir_fd, const char* name, std::size_t hint) {
  // The buffer is at least 64 bytes, or hint+1, so a target of exactly the hinted length comes
  // back shorter than the buffer. A result that fills the buffer may be cut, so the buffer doubles
  // and the read repeats: with hint 0, a 64-byte result is read again into 128 bytes.
  std::string buf(hint < 64 ? 64 : hint + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir_fd, name, buf.data(), buf.size());
    if (n < 0) return fail(os_error_text(errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<SnapshotEntry, std::string> build_entry_at(int dir_fd, const char* name, std::string display_path) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW: a link is recorded as itself, never as what it points to.
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error_text(errno));
  return build_entry_from(st, dir_fd, name, std::move(display_path));
}

Result<SnapshotEntry, std::string> build_entry_from(const struct stat& st, int dir_fd, const char* name,
                                                    std::string display_path) {
  SnapshotEntry e;
  e.kind = entry_kind_of(st.st_mode);
  if (e.kind == EntryKind::Link) {
    auto t = read_link_at(dir_fd, name, static_cast<std::size_t>(st.st_size));
    if (!t) return fail(std::move(t.error()));
    e.set_target(utf8_valid(*t) ? std::move(*t) : utf8_lossy(*t));
  }
  e.path = std::move(display_path);
  e.mode = st.st_mode;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.mtime_s = st.st_mtim.tv_sec;
  e.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  e.ctime_s = st.st_ctim.tv_sec;
  e.ctime_nsec = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
  return e;
}

Result<SnapshotEntry, std::string> build_entry(const std::string& abs_path, std::string display_path) {
  // A NUL would end the C string early and name a different path.
  if (abs_path.find('\0') != std::string::npos) return fail(std::string(NUL_IN_PATH_TEXT));
  return build_entry_at(AT_FDCWD, abs_path.c_str(), std::move(display_path));
}

namespace {

// The one form of an entry's text, written through `out(const char*,
// std::size_t)`: into a string, straight into the output stream, or only
// counted.
template <typename Out>
void emit_entry(Out&& out, const SnapshotEntry& e, bool with_sha256) {
  auto lit = [&out](std::string_view s) { out(s.data(), s.size()); };
  auto uint = [&out](std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out(buf, static_cast<std::size_t>(r.ptr - buf));
  };
  // Times that fit 64 bits are printed directly; only wider ones go through append_time_ns.
  auto time = [&out](TimeNs v) {
    std::string t;
    if (v >= INT64_MIN && v <= INT64_MAX) {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
      out(buf, static_cast<std::size_t>(r.ptr - buf));
      return;
    }
    append_time_ns(t, v);
    out(t.data(), t.size());
  };
  lit("{\"ctimeNs\":\"");
  time(e.ctime_ns());
  lit("\",\"gid\":");
  uint(e.gid);
  lit(",\"kind\":\"");
  lit(entry_kind_name(e.kind));
  lit("\",\"mode\":");
  uint(e.mode);
  lit(",\"mtimeNs\":\"");
  time(e.mtime_ns());
  lit("\",\"path\":");
  escape_json_string(e.path, out);
  // The 64 digits match digest_hex. When only counting, a record without a digest still yields a
  // text of the right length.
  if (with_sha256) {
    static constexpr char HEX[] = "0123456789abcdef";
    char hex[64];
    for (std::size_t i = 0; i < e.sha256.size(); ++i) {
      hex[2 * i] = HEX[e.sha256[i] >> 4];
      hex[2 * i + 1] = HEX[e.sha256[i] & 0xF];
    }
    lit(",\"sha256\":\"");
    out(hex, sizeof hex);
    lit("\"");
  }
  lit(",\"size\":");
  uint(e.size);
  // Only links carry a "target" key, so other kinds add nothing here.
  if (e.kind == EntryKind::Link) {
    lit(",\"target\":");
    escape_json_string(e.target(), out);
  }
  lit(",\"uid\":");
  uint(e.uid);
  lit("}");
}

}  // namespace

void append_entry_json(std::string& out, const SnapshotEntry& e) {
  emit_entry([&out](const char* p, std::size_t n) { out.append(p, n); }, e, e.has_sha256);
}

void write_entry_json(ByteSink& out, const SnapshotEntry& e) {
  emit_entry([&out](const char* p, std::size_t n) { out.append(p, n); }, e, e.has_sha256);
}

// The callback only sums lengths, so answer space can be budgeted before any text exists or any
// digest is set.
std::size_t entry_json_size(const SnapshotEntry& e, bool with_sha256) {
  std::size_t n = 0;
  emit_entry([&n](const char*, std::size_t k) { n += k; }, e, with_sha256);
  return n;
}

std::string entry_json(const SnapshotEntry& e) {
  std::string s;
  s.reserve(256);
  append_entry_json(s, e);
  return s;
}

}  // namespace qn
