#include "snapshot/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "json/escape.h"
#include "support/os_error.h"
#include "support/utf8.h"

namespace qn {

const char* entry_kind_name(EntryKind k) {
  switch (k) {
    case EntryKind::Dir: return "dir";
    case EntryKind::File: return "file";
    case EntryKind::Link: return "link";
    case EntryKind::Other: return "other";
  }
  return "other";
}

EntryKind entry_kind_of(std::uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return EntryKind::Dir;
    case S_IFREG: return EntryKind::File;
    case S_IFLNK: return EntryKind::Link;
    default: return EntryKind::Other;
  }
}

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
    e.target = utf8_valid(*t) ? std::move(*t) : utf8_lossy(*t);
  }
  e.path = std::move(display_path);
  e.mode = st.st_mode;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.mtime_ns = time_ns(st.st_mtim);
  e.ctime_ns = time_ns(st.st_ctim);
  return e;
}

Result<SnapshotEntry, std::string> build_entry(const std::string& abs_path, std::string display_path) {
  if (abs_path.find('\0') != std::string::npos) return fail(std::string(NUL_IN_PATH_TEXT));
  return build_entry_at(AT_FDCWD, abs_path.c_str(), std::move(display_path));
}

namespace {

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void append_entry_json(std::string& out, const SnapshotEntry& e) {
  out += "{\"ctimeNs\":\"";
  append_time_ns(out, e.ctime_ns);
  out += "\",\"gid\":";
  append_uint(out, e.gid);
  out += ",\"kind\":\"";
  out += entry_kind_name(e.kind);
  out += "\",\"mode\":";
  append_uint(out, e.mode);
  out += ",\"mtimeNs\":\"";
  append_time_ns(out, e.mtime_ns);
  out += "\",\"path\":";
  append_json_string(out, e.path);
  if (e.has_sha256) {
    out += ",\"sha256\":\"";
    out += digest_hex(e.sha256);
    out += '"';
  }
  out += ",\"size\":";
  append_uint(out, e.size);
  if (e.kind == EntryKind::Link) {
    out += ",\"target\":";
    append_json_string(out, e.target);
  }
  out += ",\"uid\":";
  append_uint(out, e.uid);
  out += '}';
}

std::string entry_json(const SnapshotEntry& e) {
  std::string s;
  s.reserve(256);
  append_entry_json(s, e);
  return s;
}

}  // namespace qn
