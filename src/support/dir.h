// Directory access below a held directory: opening a path one name at a time
// without following any link, and reading a directory's listing.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "support/fd.h"
#include "support/stop.h"

namespace qn {

// Opens `rel`, a relative path of plain names joined by "/", below the
// directory `dir_fd`: no symbolic link is followed, neither on the way nor at
// the end, and the path cannot lead out of `dir_fd`. So a directory swapped
// for a link while a request runs makes the open fail instead of leading
// elsewhere. `flags` are the open flags for the last name (O_CLOEXEC and
// O_NOFOLLOW are added; with O_PATH only O_DIRECTORY may join it). An empty
// `rel` opens `dir_fd` itself: a descriptor open for reading is duplicated
// (and rewound, for a listing) instead of reopened through ".", since that
// lookup needs search permission on the directory and listing it does not.
// The duplicate shares its position with `dir_fd`: list through one of them
// at a time. -1 with errno set on failure.
Fd open_beneath(int dir_fd, std::string_view rel, int flags);

// Opens the directory `path` as the root of a walk: readable when its
// permissions allow (so that it can be listed through open_beneath(fd, "")
// without search permission on it), else O_PATH, enough to reach what lies
// below it. -1 with errno set on failure.
Fd open_root_dir(const char* path);

// open_beneath done by hand, where the kernel lacks openat2: every name but
// the last is opened as a directory without following a link, relative to
// the one before it. The same outcome, one call per name.
Fd open_beneath_by_names(int dir_fd, std::string_view rel, int flags);

// Calls f(name, d_type) for every entry of the open directory `fd` but "."
// and "..", in listing order; `buf` is the reusable listing buffer. Returns 0,
// or the errno of a failed read (the entries before it have been delivered).
// When `stoppable`, a stop of the running request ends the listing between
// two reads of the buffer (a few thousand entries) with ECANCELED.
template <typename F>
int for_each_dir_entry(int fd, std::vector<char>& buf, F&& f, bool stoppable = false) {
  if (buf.empty()) buf.resize(64 * 1024);
  for (;;) {
    if (stoppable && stop_requested()) return ECANCELED;
    const ssize_t n = ::getdents64(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + at);
      at += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      f(std::string_view(nm, std::strlen(nm)), d->d_type);
    }
  }
}

}  // namespace qn
