// hash_file: the SHA-256 digest of one regular file, refused if it changed
// while it was read.
#pragma once

#include <cstddef>
#include <string>

#include "snapshot/entry.h"
#include "snapshot/file_stamp.h"
#include "support/file_io.h"

namespace qn {

// The failure message of a file whose metadata moved while it was read.
inline constexpr const char* FILE_CHANGED_TEXT = "file berubah saat snapshot content dibaca";

// Size of the one read buffer each job uses.
inline constexpr std::size_t HASH_BUFFER_BYTES = 65536;

struct HashJob {
  std::string path;   // absolute path, the name as found in the directory
  std::size_t index;  // the entry this digest belongs to
  FileStamp stamp;    // taken just before the job was made
  // The snapshot's root, open, and where in `path` the part below it
  // begins: that part is reached from the root without following a link.
  // -1: `path` is opened as it stands, but for its last name.
  int root_fd = -1;
  std::size_t rel_at = 0;
  // The file's directory, already open (it outlives the job), and where in
  // `path` the file's own name begins: siblings share one directory handle
  // instead of each reaching its directory again. -1: not open.
  int dir_fd = -1;
  std::size_t name_at = 0;
};

struct HashOutcome {
  std::string path;
  std::size_t index = 0;
  FileStamp stamp;
  bool ok = false;
  bool stopped = false;   // the request was told to stop before the digest was done
  Sha256Digest digest{};  // valid when ok
  std::string error;      // failure message when !ok and !stopped
};

// Never blocks on, and never digests, anything but a regular file: the open
// does not wait for a writer on a named pipe, follows no symbolic link below
// the root, and the opened object must be a regular file. Reads at most one
// byte more than the stamp's size: more data than listed is a change. Opens,
// reads and examines through `io`. Safe to call from many threads at once.
// Gives up between two reads once the running request is told to stop.
HashOutcome hash_file(HashJob job, const FileIo& io = real_file_io());

// Tests only: called after the last read and before the final metadata
// check, with the job's path. nullptr (the default) disables it.
void set_hash_file_test_hook(void (*hook)(const std::string& path));

}  // namespace qn
