#include "snapshot/hash_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "support/fd.h"
#include "support/os_error.h"
#include "support/stop.h"

namespace qn {

namespace {

std::atomic<void (*)(const std::string&)> g_test_hook{nullptr};

// Fetched once: an implicit fetch on every digest costs more than hashing a
// small file. The library is set up first without its configuration file:
// the worker reads no configuration, and a file named by the environment
// must not be opened (it could be a pipe that never answers).
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m != nullptr ? m : EVP_sha256();
  }();
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

HashOutcome failed(HashJob& job, std::string msg) {
  HashOutcome o;
  o.path = std::move(job.path);
  o.index = job.index;
  o.stamp = job.stamp;
  o.error = std::move(msg);
  return o;
}

HashOutcome stopped(HashJob& job) {
  HashOutcome o;
  o.path = std::move(job.path);
  o.index = job.index;
  o.stamp = job.stamp;
  o.stopped = true;
  return o;
}

}  // namespace

void set_hash_file_test_hook(void (*hook)(const std::string&)) { g_test_hook.store(hook); }

HashOutcome hash_file(HashJob job, const FileIo& io) {
  if (job.path.find('\0') != std::string::npos) return failed(job, NUL_IN_PATH_TEXT);
  const EVP_MD* md = sha256_md();
  // The file's directory, then the file by its name in it: below the root
  // no link is followed on the way, so a directory swapped for a link
  // cannot lead outside.
  if (stop_requested()) return stopped(job);
  const std::size_t slash = job.path.rfind('/');
  if (slash == std::string::npos) return failed(job, os_error_text(ENOENT));
  Fd dir;
  int dir_fd = job.dir_fd;
  if (dir_fd >= 0) {
    // Opened by the caller for this file and its siblings.
  } else if (job.root_fd >= 0) {
    const std::size_t from = std::min(job.rel_at, slash);
    dir = io.open_beneath(job.root_fd, std::string_view(job.path).substr(from, slash - from), O_PATH | O_DIRECTORY);
  } else {
    dir = io.open_at(AT_FDCWD, slash == 0 ? "/" : job.path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (dir_fd < 0) {
    if (!dir.valid()) return failed(job, os_error_text(errno));
    dir_fd = dir.get();
  }
  const char* name = job.path.c_str() + slash + 1;

  // O_NONBLOCK: a named pipe that took the file's place must not hold the
  // open until a writer appears. O_NOFOLLOW: a link that took its place is
  // not read through; the object has changed, which is what is reported.
  Fd fd = io.open_at(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (!fd.valid()) {
    const int err = errno;
    struct stat now;
    if (err == ELOOP && io.stat_at(dir_fd, name, now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode)) {
      return failed(job, FILE_CHANGED_TEXT);
    }
    return failed(job, os_error_text(err));
  }
  struct stat st;
  if (io.stat_fd(fd.get(), st) != 0) return failed(job, os_error_text(errno));
  // Only a regular file is read: a device or pipe could block or never end.
  if (!S_ISREG(st.st_mode)) return failed(job, FILE_CHANGED_TEXT);

  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return failed(job, os_error_text(ENOMEM));
  }
  std::unique_ptr<unsigned char[]> buf(new unsigned char[HASH_BUFFER_BYTES]);
  // One byte past the stamp's size is all that is asked for: a file that
  // holds more than it lists (a pseudo-file, or one that grows) does not
  // match its stamp, and is not read on without end.
  //
  // A file that fits the buffer is mostly read by one call: asked for its
  // size plus one byte, a regular file that hands over exactly its size in
  // that first read is at its end, and the final metadata check vouches
  // that the size still holds. A file that comes in pieces (a pseudo-file,
  // short reads) is read on to its end as before.
  const std::uint64_t most = job.stamp.size + 1;
  std::uint64_t total = 0;
  for (bool first = true;; first = false) {
    // One 64 KiB piece takes some tens of microseconds: looking between
    // pieces stops even a huge file at once.
    if (stop_requested()) return stopped(job);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(HASH_BUFFER_BYTES, most - total));
    const ssize_t n = io.read(fd.get(), buf.get(), want);
    if (n < 0) return failed(job, os_error_text(errno));  // EINTR included: not retried
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > job.stamp.size) return failed(job, FILE_CHANGED_TEXT);
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
    if (first && total == job.stamp.size && static_cast<std::size_t>(n) < want) break;
  }

  if (auto hook = g_test_hook.load()) hook(job.path);

  struct stat after;
  if (io.stat_at(dir_fd, name, after, AT_SYMLINK_NOFOLLOW) != 0) return failed(job, os_error_text(errno));
  if (!S_ISREG(after.st_mode) || stamp_of(after) != job.stamp) return failed(job, FILE_CHANGED_TEXT);

  HashOutcome o;
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), o.digest.data(), &len);
  o.ok = true;
  o.path = std::move(job.path);
  o.index = job.index;
  o.stamp = job.stamp;
  return o;
}

}  // namespace qn
