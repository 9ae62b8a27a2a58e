// The workspace walk shared by the glob and search commands: one start, depth
// first and pre-order, each directory's entries in ascending byte order,
// hidden entries visited, symbolic links produced but never followed, the
// fixed skipped names and the ignore files honoured, unreadable directories
// reported as error items.
//
// All I/O is relative to open directory descriptors: the root is opened by
// its canonical path, and everything below it is reached from that descriptor
// one name at a time without following a link, so a directory swapped for a
// link while the walk runs cannot lead it outside. Only a bounded number of
// directory descriptors is held however deep the tree goes. An entry's type
// comes from the directory listing, so an ordinary entry costs no stat of its
// own.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fd.h"
#include "support/file_io.h"
#include "workspace/ignore.h"

namespace qn {

// The most an ignore or exclude file may hold. No real repository comes near
// it; a larger file is unreadable (an error item where the walk reports
// those) and is never read beyond this size.
inline constexpr std::size_t MAX_IGNORE_FILE_BYTES = 1u << 20;

// The error item of an ignore file beyond the walk's budget.
inline constexpr const char* IGNORE_BUDGET_TEXT = "batas aturan ignore per permintaan tercapai";

// Directory descriptors the walk keeps open at most; deeper levels are
// reopened from the nearest ancestor still open when the walk returns to them.
inline constexpr std::size_t MAX_HELD_DIRS = 64;

// True when the last component of `path` is one of the names every walk
// leaves out (".git", "node_modules", ...), compared byte for byte.
bool is_skipped_name(std::string_view path);

// Opens `name` (relative to `dir_fd`) read-only the way the walk opens a
// listed file: not following a link, not waiting on a FIFO that took the
// file's place. The open goes through `io`. -1 with errno set on failure.
Fd open_listed_file(int dir_fd, const char* name, const FileIo& io = real_file_io());

enum class EntryType : std::uint8_t { Directory, File, Symlink, Other };

class Walker {
 public:
  // `root` and `start` are canonical absolute paths (ResolvedScope), the
  // start at or below the root. Nothing is opened until the first next().
  Walker(std::string root, std::string start);
  // A walk below the start's parent directory.
  explicit Walker(std::string start);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // Advances to the next item; false when the walk is over. The accessors
  // below describe the current item until the next call.
  bool next();

  // An error item: something could not be read; error() describes it.
  bool is_error() const { return is_error_; }
  const std::string& error() const { return error_; }

  // An entry: its absolute path and its type as listed (links not followed).
  std::string_view path() const { return path_; }
  EntryType type() const { return type_; }

  // Metadata of the current entry, not following a link, read through `io`:
  // 0 or an errno.
  int stat(struct stat& st, const FileIo& io = real_file_io()) const;

  // The current entry as stat() and open_listed_file() address it: its name relative
  // to the descriptor of its directory (AT_FDCWD and the whole path for a
  // start that is the root). The descriptor is the walk's own and is closed once the walk
  // leaves the directory: dup() it to use it for longer.
  int parent_fd() const { return parent_fd_; }
  const char* name_at_parent() const { return path_.c_str() + name_off_; }

 private:
  struct Frame;
  struct Repo;

  // A file of a repository's git directory, by its absolute path; and the
  // exclude file of the repository whose top is `dir` (open as `dirfd`).
  // err is 0 or the errno of that file's own read.
  std::string read_git_file(const std::string& path, int& err) const;
  std::string read_exclude(int dirfd, const std::string& dir, bool git_is_dir, int& err) const;
  void load_ancestors();
  bool produce_start();
  bool hold_frame_fd(std::size_t k);
  void release_frame_fd(Frame& f);
  void limit_held();
  bool enter_pending();
  bool list_directory(Frame& f);
  void load_frame_rules(Frame& f);
  bool ignored(std::string_view path, bool is_dir) const;
  // Parses an ignore file against the walk's budget; a refused one holds no
  // rules and queues an error item.
  IgnoreFile parse_ignore(const std::string& dir, std::string_view text, const std::string& where);
  // Keeps a file that holds rules; gives the budget of one that does not back.
  void keep_ignore(IgnoreFile file, std::vector<IgnoreFile>& into);
  // Drops files[keep..] and gives their budget back.
  void drop_ignores(std::vector<IgnoreFile>& files, std::size_t keep);
  void queue_error(std::string text);
  void set_error(std::string text);

  std::string root_;
  std::string start_;
  Fd root_fd_;             // the root, opened by its path (open_root_dir)
  int root_errno_ = 0;     // why root_fd_ could not be opened
  Fd start_parent_;        // the start's directory when it lies below the root
  int start_dir_fd_ = -1;  // what the start is opened relative to ...
  std::string start_name_; // ... under this name
  std::size_t held_ = 0;   // frames whose descriptor is open
  bool started_ = false;
  bool start_done_ = false;
  bool ancestors_done_ = false;
  bool stopped_ = false;  // told to stop while an ignore file was parsed
  std::vector<std::string> pending_errors_;  // problems not yet reported, the next last

  std::vector<std::unique_ptr<Frame>> frames_;  // frames_[0..live_) are in use
  std::size_t live_ = 0;
  bool pending_enter_ = false;  // the current entry is a directory to enter next

  // Rules on the current path (ancestors first); frames record the sizes to
  // restore when they are left.
  std::vector<IgnoreFile> dot_ignores_;
  std::vector<IgnoreFile> git_ignores_;
  std::vector<IgnoreFile> excludes_;
  bool in_repo_ = false;
  std::size_t git_base_ = 0;  // first .gitignore of the innermost repository
  IgnoreBudget ignore_budget_;  // what the files above have used

  // Current item.
  bool is_error_ = false;
  std::string error_;
  std::string path_;
  std::size_t name_off_ = 0;  // offset of the entry's name in path_
  EntryType type_ = EntryType::Other;
  int parent_fd_ = -1;  // AT_FDCWD for the start

  std::vector<char> dents_;  // listing buffer, reused
};

}  // namespace qn
