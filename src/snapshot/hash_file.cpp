#include "snapshot/hash_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "support/fd.h"
#include "support/os_error.h"

namespace qn {

namespace {

std::atomic<void (*)(const std::string&)> g_test_hook{nullptr};

// Fetched once: an implicit fetch on every digest costs more than hashing a
// small file.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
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

}  // namespace

void set_hash_file_test_hook(void (*hook)(const std::string&)) { g_test_hook.store(hook); }

HashOutcome hash_file(HashJob job) {
  if (job.path.find('\0') != std::string::npos) return failed(job, NUL_IN_PATH_TEXT);
  // O_NONBLOCK: a named pipe that took the file's place must not hold the
  // open until a writer appears. O_NOFOLLOW: a link that took its place is
  // not read through; the object has changed, which is what is reported.
  Fd fd(::open(job.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    const int err = errno;
    struct stat now;
    if (err == ELOOP && ::lstat(job.path.c_str(), &now) == 0 && S_ISLNK(now.st_mode)) {
      return failed(job, FILE_CHANGED_TEXT);
    }
    return failed(job, os_error_text(err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failed(job, os_error_text(errno));
  // Only a regular file is read: a device or pipe could block or never end.
  if (!S_ISREG(st.st_mode)) return failed(job, FILE_CHANGED_TEXT);

  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1) {
    return failed(job, os_error_text(ENOMEM));
  }
  std::unique_ptr<unsigned char[]> buf(new unsigned char[HASH_BUFFER_BYTES]);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.get(), HASH_BUFFER_BYTES);
    if (n < 0) return failed(job, os_error_text(errno));  // EINTR included: not retried
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
  }

  if (auto hook = g_test_hook.load()) hook(job.path);

  struct stat after;
  if (::lstat(job.path.c_str(), &after) != 0) return failed(job, os_error_text(errno));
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
