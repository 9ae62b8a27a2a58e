/*
 * Tests hash_file, which takes a HashJob (a path, an index and the stamp lstat gave before
 * hashing) and returns a HashOutcome with the digest or an error text. Digests are compared with
 * OpenSSL's own result. A test hook that hash_file calls after its last read lets a case change
 * the file at that moment. Objects that replace the file are hashed in a forked child under an
 * alarm, so a call that blocks cannot hang the suite. FaultyFileIo injects failing or short system
 * calls into the same reading path.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>

#include "snapshot/hash_file.h"
#include "common/faulty_file_io.h"
#include "common/temp_tree.h"

namespace qn {
namespace {

using testing_support::FaultyFileIo;
using testing_support::FileFault;
using testing_support::TempTree;
using testing_support::write_file;

// lstat reads a link's own metadata. On failure the run is aborted, because this helper returns a
// value and cannot use ASSERT.
FileStamp stamp_now(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) std::abort();
  return stamp_of(st);
}

// The stamp is taken when the job is made, so anything done to the file afterwards counts as a
// change. The index 7 is what the tests expect echoed back.
HashJob job_for(const std::string& path, std::size_t index = 7) { return HashJob{path, index, stamp_now(path)}; }

// An independent reference computed in one call. The 32 bytes are SHA-256's output size.
std::string oracle_hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  Sha256Digest d;
  std::copy(md, md + 32, d.begin());
  return digest_hex(d);
}

TEST(SnapshotHashFile, DigestsOfKnownContent) {
  TempTree d;
  std::string big;
  // The loop keeps going until the data passes three buffers by 17 bytes, so the final read is a
  // partial one. The case of exactly one buffer tests the boundary.
  for (int i = 0; big.size() < 3 * HASH_BUFFER_BYTES + 17; ++i) big += std::to_string(i * 2654435761u) + "\n";
  // The two short contents carry literal digests, and the two large ones are checked against the
  // oracle.
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(HASH_BUFFER_BYTES, 'x'), oracle_hex(std::string(HASH_BUFFER_BYTES, 'x'))},
      {big, oracle_hex(big)},
  };
  for (const auto& [content, hex] : cases) {
    write_file(d / "f", content);
    // The job is made after each rewrite, so its stamp matches the current file.
    HashOutcome o = hash_file(job_for(d / "f"));
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(digest_hex(o.digest), hex) << content.size() << " bytes";
    EXPECT_EQ(o.index, 7u);
    EXPECT_EQ(o.path, d / "f");
    // The outcome carries the job's stamp, whose size is the content length.
    EXPECT_EQ(o.stamp.size, content.size());
  }
}

// The hook runs after the last read and before the final check: whatever it
// does to the file is a change made while the file was being read.
std::function<void(const std::string&)> g_change;
// A null g_change leaves the hook doing nothing between cases.
void run_change(const std::string& path) {
  if (g_change) g_change(path);
}

TEST(SnapshotHashFile, ChangeDuringReadIsRefused) {
  TempTree d;
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    bool changed;
  };
  // Writing a sibling file leaves f's stamp as it was, so it is not a change. A touch with the
  // content unchanged is still refused, so files are compared by stamp, not by content.
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, false},
      {"read again (atime only)", [](const std::string& p) { testing_support::write_file(p + ".other", "z"); }, false},
      {"append", [](const std::string& p) {
         FILE* f = std::fopen(p.c_str(), "a");
         std::fputs("more", f);
         std::fclose(f);
       }, true},
      {"chmod", [](const std::string& p) { ::chmod(p.c_str(), 0600); }, true},
      {"touch, same content", [](const std::string& p) {
         struct timespec t[2] = {{0, UTIME_OMIT}, {1234567, 89}};
         ::utimensat(AT_FDCWD, p.c_str(), t, 0);
       }, true},
      {"replaced by a link to an identical file", [](const std::string& p) {
         // rename replaces the path in one step with a link whose target has the same content, so
         // only the object type differs.
         testing_support::write_file(p + ".copy", "content");
         ::symlink((p + ".copy").c_str(), (p + ".lnk").c_str());
         ::rename((p + ".lnk").c_str(), p.c_str());
       }, true},
      {"removed", [](const std::string& p) { ::unlink(p.c_str()); }, true},
  };
  set_hash_file_test_hook(run_change);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round recreates f as a regular file, whatever the previous case left at the path.
    write_file(d / "f", "content");
    HashJob job = job_for(d / "f");
    g_change = c.change;
    HashOutcome o = hash_file(job);
    g_change = nullptr;
    if (!c.changed) {
      ASSERT_TRUE(o.ok) << o.error;
      EXPECT_EQ(digest_hex(o.digest), oracle_hex("content"));
    } else {
      EXPECT_FALSE(o.ok);
      // A removed file reports the OS error from the final check, not the changed-file text.
      if (std::string(c.what) == "removed") {
        EXPECT_EQ(o.error, "No such file or directory (os error 2)");
      } else {
        EXPECT_EQ(o.error, "file berubah saat snapshot content dibaca");
      }
    }
    ::unlink((d / "f").c_str());
  }
  set_hash_file_test_hook(nullptr);
}

// Objects that took a file's place after its stamp was taken: never read,
// never digested, never waited on.
TEST(SnapshotHashFile, NonRegularObjectsFailPromptly) {
  TempTree d;
  struct Case {
    const char* what;
    std::function<void(const std::string&)> replace;
    const char* error;
  };
  // A fifo with no writer would block an open, and a link to /dev/zero would read without end.
  // Both must be refused before they are read.
  const Case cases[] = {
      {"named pipe without writer", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); },
       "file berubah saat snapshot content dibaca"},
      {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, "file berubah saat snapshot content dibaca"},
      {"link to a file", [](const std::string& p) { ::symlink("/etc/hostname", p.c_str()); },
       "file berubah saat snapshot content dibaca"},
      {"link to a character device", [](const std::string& p) { ::symlink("/dev/zero", p.c_str()); },
       "file berubah saat snapshot content dibaca"},
      {"nothing", [](const std::string&) {}, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(d / "f", "regular");
    HashJob job = job_for(d / "f");
    ::unlink((d / "f").c_str());
    // The job still holds the stamp of the unlinked regular file, so whatever now stands at the
    // path is a different object.
    c.replace(d / "f");
    // A child with an alarm: a blocking open or an endless read would be
    // killed by the signal instead of hanging the suite.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The result travels back through the pipe. _exit in the child skips the parent's atexit
    // handlers and static destructors.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(5);
      HashOutcome o = hash_file(job);
      std::string out = (o.ok ? std::string("OK ") : std::string("ERR ")) + o.error;
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[512];
    // One read is enough, since the message is far shorter than 512 bytes.
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // If the child did not exit normally, it was killed, and SIGALRM means hash_file blocked for
    // the five seconds.
    ASSERT_TRUE(WIFEXITED(status)) << "hash_file did not return (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), std::string("ERR ") + c.error);
    ::rmdir((d / "f").c_str());
    ::unlink((d / "f").c_str());
  }
}

TEST(SnapshotHashFile, UnreadableFileFailsWithErrorText) {
  TempTree d;
  write_file(d / "secret", "x", 0600);
  HashJob job = job_for(d / "secret");
  // The file is 0600, so a user who is not its owner cannot open it.
  std::string got = testing_support::run_unprivileged([&] {
    HashOutcome o = hash_file(job);
    return o.ok ? std::string("digest") : o.error;
  });
  EXPECT_EQ(got, "Permission denied (os error 13)");
  // The same job as root reads it: the failure came from the permission.
  EXPECT_TRUE(hash_file(job).ok);
}

TEST(SnapshotHashFile, FileReadingFaults) {
  // Reached as the digest step reaches it: from the held root, through a
  // directory below it.
  TempTree d;
  std::string content;
  // The content passes one buffer by 5000 bytes, so mid, 100 bytes past the first buffer, falls
  // inside the second read.
  for (int i = 0; content.size() < HASH_BUFFER_BYTES + 5000; ++i) content += "line " + std::to_string(i) + "\n";
  d.file("sub/f", content);
  // The job reaches the file through this O_PATH handle on the root. rel_at skips the root path
  // and its slash, leaving "sub/f".
  const Fd root(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  HashJob job = job_for(d / "sub/f");
  job.root_fd = root.get();
  job.rel_at = d.path().size() + 1;
  const std::string digest = oracle_hex(content);
  const std::string changed = FILE_CHANGED_TEXT;
  const std::int64_t mid = HASH_BUFFER_BYTES + 100;
  struct Case {
    const char* what;
    // Faults are keyed by the last path component: "f" is the file and "sub" is the directory it
    // is opened through.
    std::map<std::string, FileFault> faults;
    std::string result;  // the digest, or the failure message
  } cases[] = {
      {"no fault", {}, digest},
      {"EIO on open", {{"f", {.open_errno = EIO}}}, "Input/output error (os error 5)"},
      {"EMFILE on open", {{"f", {.open_errno = EMFILE}}}, "Too many open files (os error 24)"},
      {"EMFILE opening its directory", {{"sub", {.open_errno = EMFILE}}}, "Too many open files (os error 24)"},
      {"ENOENT between listing and opening", {{"f", {.open_errno = ENOENT}}}, "No such file or directory (os error 2)"},
      {"EIO reading the open file's metadata", {{"f", {.fstat_errno = EIO}}}, "Input/output error (os error 5)"},
      {"EIO on a read mid-file", {{"f", {.fail_at = mid, .read_errno = EIO}}}, "Input/output error (os error 5)"},
      // An interrupted read fails the file like any other failed read.
      {"EINTR on a read mid-file", {{"f", {.fail_at = mid, .read_errno = EINTR}}},
       "Interrupted system call (os error 4)"},
      {"reads of one byte", {{"f", {.chunk = 1}}}, digest},
      {"reads of 1000 bytes", {{"f", {.chunk = 1000}}}, digest},
      {"EIO on the final metadata read", {{"f", {.stat_errno = EIO}}}, "Input/output error (os error 5)"},
      {"shrank while read", {{"f", {.listed_size = 100, .end_at = 100}}}, changed},
      {"grew while read, its metadata as before", {{"f", {.grown = "more"}}}, changed},
      {"grew, read a byte at a time", {{"f", {.chunk = 1, .grown = "more"}}}, changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FaultyFileIo io(c.faults);
    const HashOutcome o = hash_file(job, io);
    EXPECT_EQ(o.ok ? digest_hex(o.digest) : o.error, c.result);
    // ok holds exactly when the expected result is the digest.
    EXPECT_EQ(o.ok, c.result == digest);
    EXPECT_EQ(o.path, job.path);
    EXPECT_EQ(o.index, job.index);
    // Path, index and stamp are echoed from the job whether or not hashing failed.
    EXPECT_EQ(o.stamp, job.stamp);
  }
}

}  // namespace
}  // namespace qn
