#include "workspace/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/dir.h"
#include "support/os_error.h"
#include "support/stop.h"
#include "support/stoppable_sort.h"
#include "workspace/scope.h"

namespace qn {

namespace {

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

EntryType type_from_mode(mode_t m) {
  if (S_ISDIR(m)) return EntryType::Directory;
  if (S_ISREG(m)) return EntryType::File;
  if (S_ISLNK(m)) return EntryType::Symlink;
  return EntryType::Other;
}

// Listing type; DT_UNKNOWN (some file systems) is resolved by a stat later.
constexpr std::uint8_t TYPE_UNKNOWN = 0xFF;

std::uint8_t type_from_dirent(unsigned char d) {
  switch (d) {
    case DT_DIR: return static_cast<std::uint8_t>(EntryType::Directory);
    case DT_REG: return static_cast<std::uint8_t>(EntryType::File);
    case DT_LNK: return static_cast<std::uint8_t>(EntryType::Symlink);
    case DT_UNKNOWN: return TYPE_UNKNOWN;
    default: return static_cast<std::uint8_t>(EntryType::Other);
  }
}

// Outcomes of reading an ignore file that mean "there is no such file":
// missing, a link (never followed), a directory or other non-file.
bool absent_error(int err) { return err == ENOENT || err == ELOOP || err == EISDIR || err == ENOTDIR; }

// How read_text reaches its path: Beneath, `path` lies below `dirfd` and is
// reached without following any link; AsNamed, it is a path a repository's
// own files name (a linked worktree's git directory), opened as named.
enum class Reach { Beneath, AsNamed };

// Reads an ignore or git file of at most MAX_IGNORE_FILE_BYTES. err is 0 or
// the errno; anything but a regular file gives EISDIR and is never opened
// for reading when that shows beforehand; a larger file gives EFBIG and is
// not read beyond the cap.
std::string read_text(int dirfd, const std::string& path, Reach reach, int& err) {
  const bool beneath = reach == Reach::Beneath;
  std::string out;
  err = 0;
  {
    // The type first: a directory or pipe in the file's place holds no
    // rules, whoever may or may not read it.
    struct stat st;
    int rc;
    if (!beneath) {
      rc = ::fstatat(dirfd, path.c_str(), &st, 0);
    } else if (path.find('/') == std::string::npos) {
      rc = ::fstatat(dirfd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    } else {
      Fd at = open_beneath(dirfd, path, O_PATH);
      rc = at.valid() ? ::fstat(at.get(), &st) : -1;
    }
    if (rc != 0) {
      err = errno;
      return out;
    }
    if (S_ISLNK(st.st_mode)) {
      err = ELOOP;
      return out;
    }
    if (!S_ISREG(st.st_mode)) {
      err = EISDIR;
      return out;
    }
  }
  // Non-blocking so that a FIFO that took the file's place cannot hang the
  // walk; the type is checked again on what was opened.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  Fd fd = beneath ? open_beneath(dirfd, path, flags) : Fd(::openat(dirfd, path.c_str(), flags));
  if (!fd.valid()) {
    err = errno;
    return out;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    err = EISDIR;
    return out;
  }
  // The listed size is only a hint (a pseudo-file lists 0 and may never
  // end): one byte past the cap is enough to know the file is too large.
  constexpr std::size_t WANT = MAX_IGNORE_FILE_BYTES + 1;
  out.resize(std::min<std::size_t>(WANT, static_cast<std::size_t>(st.st_size) + 1));
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have == WANT) break;
      out.resize(std::min(WANT, out.size() * 2 + 4096));
    }
    const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      out.clear();
      return out;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > MAX_IGNORE_FILE_BYTES) {
    err = EFBIG;
    out.clear();
    return out;
  }
  out.resize(have);
  return out;
}

}  // namespace

bool is_skipped_name(std::string_view path) {
  const std::string_view n = last_component(path);
  switch (n.size()) {
    case 4: return n == ".git" || n == ".qor" || n == "dist";
    case 5: return n == "build" || n == ".next";
    case 6: return n == ".cache" || n == "vendor";
    case 12: return n == "node_modules" || n == "$recycle.bin";
    case 25: return n == "system volume information";
    default: return false;
  }
}

struct Walker::Frame {
  struct Ent {
    std::uint32_t off;  // into names
    std::uint32_t len;
    std::uint8_t type;  // EntryType or TYPE_UNKNOWN
  };
  Fd fd;
  std::size_t path_len = 0;  // length of this directory's path in path_
  std::string names;  // every name followed by a NUL
  std::vector<Ent> ents;
  std::size_t next = 0;
  // Where the special files sit in ents, or -1.
  long git = -1, dot_ignore = -1, git_ignore = -1;
  // Walker state to restore when the frame is left.
  std::size_t dot_size = 0, git_size = 0, excl_size = 0, git_base = 0;
  bool in_repo = false;

  std::string_view name(const Ent& e) const { return {names.data() + e.off, e.len}; }
};

Walker::Walker(std::string start) : root_(start), start_(std::move(start)) {
  // Its own parent serves as the root, so that a start that is not a
  // directory is reached like any other.
  const std::size_t slash = root_.rfind('/');
  if (slash != std::string::npos) root_.resize(slash == 0 ? 1 : slash);
}
Walker::Walker(std::string root, std::string start) : root_(std::move(root)), start_(std::move(start)) {
  if (!path_within(root_, start_)) root_ = start_;
}
Walker::~Walker() = default;

void Walker::set_error(std::string text) {
  is_error_ = true;
  error_ = std::move(text);
}

namespace {

// `path` (absolute) with empty and "." components dropped and each ".."
// taking away the name before it, without asking the file system: the
// directories of the walk are reached without links, so for them this is
// where the kernel would arrive too.
std::string lexically_normal(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view comp = path.substr(i, j - i);
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
      continue;
    }
    out.push_back('/');
    out.append(comp);
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace

std::string Walker::read_git_file(const std::string& path, int& err) const {
  // Inside the root a git file is reached like everything else there: from
  // the root, a name at a time, never through a link, so a link in a
  // stranger's tree cannot make the walk read rules from outside it. Outside
  // the root it is a linked worktree's git directory, named by the
  // repository itself, and read as named.
  if (root_fd_.valid() && path_within(root_, path)) {
    return read_text(root_fd_.get(), std::string(path_below(root_, path)), Reach::Beneath, err);
  }
  return read_text(AT_FDCWD, path, Reach::AsNamed, err);
}

std::string Walker::read_exclude(int dirfd, const std::string& dir, bool git_is_dir, int& err) const {
  if (git_is_dir) return read_text(dirfd, ".git/info/exclude", Reach::Beneath, err);
  std::string link = read_text(dirfd, ".git", Reach::Beneath, err);
  err = 0;
  if (link.rfind("gitdir:", 0) != 0) return {};
  std::string gitdir = link.substr(7);
  while (!gitdir.empty() && (gitdir.back() == '\n' || gitdir.back() == '\r' || gitdir.back() == ' ')) {
    gitdir.pop_back();
  }
  while (!gitdir.empty() && gitdir.front() == ' ') gitdir.erase(0, 1);
  if (gitdir.empty() || gitdir.find('\0') != std::string::npos) return {};
  if (gitdir.front() != '/') gitdir = (dir == "/" ? "/" : dir + "/") + gitdir;
  gitdir = lexically_normal(gitdir);
  // A linked worktree keeps its exclude file in the common git directory.
  std::string common = read_git_file(gitdir + "/commondir", err);
  err = 0;
  while (!common.empty() && (common.back() == '\n' || common.back() == '\r')) common.pop_back();
  if (common.find('\0') != std::string::npos) return {};
  if (!common.empty()) gitdir = lexically_normal(common.front() == '/' ? common : gitdir + "/" + common);
  return read_git_file(gitdir + "/info/exclude", err);
}

void Walker::load_ancestors() {
  // Every proper ancestor of the start, from "/" down.
  std::vector<std::string> dirs;
  if (start_ != "/") {
    dirs.push_back("/");
    for (std::size_t i = start_.find('/', 1); i != std::string::npos; i = start_.find('/', i + 1)) {
      dirs.push_back(start_.substr(0, i));
    }
  }
  for (const std::string& dir : dirs) {
    // O_PATH: search permission suffices to look inside. Above the root a
    // directory is opened by its path; from the root down it is reached
    // from the root's descriptor without following a link.
    Fd fd;
    if (root_fd_.valid() && path_within(root_, dir)) {
      fd = open_beneath(root_fd_.get(), path_below(root_, dir), O_PATH | O_DIRECTORY);
    } else {
      fd.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!fd.valid()) continue;  // the start was resolved through it, so this is a race
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    auto report = [&](const char* name, int err) {
      if (err != 0 && !absent_error(err)) pending_errors_.push_back(prefix + name + ": " + os_error_text(err));
    };
    struct stat st;
    if (::fstatat(fd.get(), ".git", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      in_repo_ = true;
      git_base_ = git_ignores_.size();
      int err;
      const std::string text = read_exclude(fd.get(), dir, S_ISDIR(st.st_mode), err);
      report(".git/info/exclude", err);
      excludes_.push_back(parse_ignore(dir, text, prefix + ".git/info/exclude"));
    }
    auto load = [&](const char* name, std::vector<IgnoreFile>& into) {
      int err;
      std::string text = read_text(fd.get(), name, Reach::Beneath, err);
      if (err != 0) {
        report(name, err);
        return;
      }
      IgnoreFile file = parse_ignore(dir, text, prefix + name);
      if (file.bad_lines() > 0) queue_error(prefix + name + ": a line could not be parsed");
      keep_ignore(std::move(file), into);
    };
    load(".ignore", dot_ignores_);
    if (in_repo_) load(".gitignore", git_ignores_);
  }
}

bool Walker::list_directory(Frame& f) {
  f.names.clear();
  f.ents.clear();
  f.next = 0;
  f.git = f.dot_ignore = f.git_ignore = -1;
  const int err = for_each_dir_entry(f.fd.get(), dents_, [&f](std::string_view nm, unsigned char type) {
    f.ents.push_back({static_cast<std::uint32_t>(f.names.size()), static_cast<std::uint32_t>(nm.size()),
                      type_from_dirent(type)});
    f.names.append(nm);
    f.names.push_back('\0');
  }, /*stoppable=*/true);
  if (stop_requested()) {
    // A stopped request ends the walk at its next step; the directory is
    // left unlisted (and unsorted) rather than reported as unreadable.
    f.names.clear();
    f.ents.clear();
    return true;
  }
  if (err != 0) {
    set_error(path_ + ": " + os_error_text(err));
    return false;
  }
  if (!sort_unless_stopped(f.ents, [&f](const Frame::Ent& a, const Frame::Ent& b) { return f.name(a) < f.name(b); })) {
    f.names.clear();
    f.ents.clear();
    return true;  // left unlisted, as above
  }
  for (std::size_t i = 0; i < f.ents.size(); ++i) {
    const std::string_view nm = f.name(f.ents[i]);
    if (nm.size() < 4 || nm[0] != '.') continue;
    if (nm == ".git") f.git = static_cast<long>(i);
    else if (nm == ".ignore") f.dot_ignore = static_cast<long>(i);
    else if (nm == ".gitignore") f.git_ignore = static_cast<long>(i);
  }
  return true;
}

void Walker::load_frame_rules(Frame& f) {
  const std::string dir = path_.substr(0, f.path_len);
  auto kind_of = [&](long idx) -> EntryType {
    const Frame::Ent& e = f.ents[static_cast<std::size_t>(idx)];
    if (e.type != TYPE_UNKNOWN) return static_cast<EntryType>(e.type);
    struct stat st;
    if (::fstatat(f.fd.get(), f.names.data() + e.off, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::Other;
    return type_from_mode(st.st_mode);
  };
  // Inside the walked tree an unreadable or partly unparseable ignore file
  // is used for what could be read, without an item.
  if (f.git >= 0) {
    const EntryType t = kind_of(f.git);
    if (t == EntryType::Directory || t == EntryType::File) {
      in_repo_ = true;
      git_base_ = git_ignores_.size();
      int err;
      const std::string text = read_exclude(f.fd.get(), dir, t == EntryType::Directory, err);
      excludes_.push_back(parse_ignore(dir, text, (dir == "/" ? dir : dir + "/") + ".git/info/exclude"));
    }
  }
  auto load = [&](long idx, std::vector<IgnoreFile>& into) {
    if (idx < 0 || kind_of(idx) != EntryType::File) return;
    const char* name = f.names.data() + f.ents[static_cast<std::size_t>(idx)].off;
    const std::string where = (dir == "/" ? dir : dir + "/") + name;
    // Once the walk's budget of ignore bytes is spent, a file is refused
    // without being read.
    if (ignore_budget_.read_bytes > MAX_IGNORE_READ_BYTES) {
      queue_error(where + ": " + IGNORE_BUDGET_TEXT);
      return;
    }
    int err = 0;
    std::string text = read_text(f.fd.get(), name, Reach::Beneath, err);
    if (err != 0) return;
    keep_ignore(parse_ignore(dir, text, where), into);
  };
  load(f.dot_ignore, dot_ignores_);
  if (in_repo_) load(f.git_ignore, git_ignores_);
}

IgnoreFile Walker::parse_ignore(const std::string& dir, std::string_view text, const std::string& where) {
  // No text (a repository without an exclude file, an empty file) holds no
  // rules and costs nothing, whatever is left of the budget.
  if (text.empty()) return IgnoreFile(dir, text);
  IgnoreFile file(dir, text, ignore_budget_);
  switch (file.load()) {
    case IgnoreFile::Load::Ok:
      break;
    case IgnoreFile::Load::OverBudget:
      // Unlike an unreadable file inside the tree, this one is reported:
      // the rules it holds are not applied although it could be read.
      queue_error(where + ": " + IGNORE_BUDGET_TEXT);
      break;
    case IgnoreFile::Load::Stopped:
      stopped_ = true;
      break;
  }
  return file;
}

void Walker::keep_ignore(IgnoreFile file, std::vector<IgnoreFile>& into) {
  if (file.empty()) {
    file.release(ignore_budget_);
    return;
  }
  into.push_back(std::move(file));
}

void Walker::drop_ignores(std::vector<IgnoreFile>& files, std::size_t keep) {
  for (std::size_t k = keep; k < files.size(); ++k) files[k].release(ignore_budget_);
  files.erase(files.begin() + static_cast<long>(keep), files.end());
}

void Walker::queue_error(std::string text) {
  // Problems above the start are queued in order and reversed once; later
  // ones go to the front, since items are taken from the back.
  if (started_ && ancestors_done_) {
    pending_errors_.insert(pending_errors_.begin(), std::move(text));
  } else {
    pending_errors_.push_back(std::move(text));
  }
}

bool Walker::ignored(std::string_view path, bool is_dir) const {
  for (auto it = dot_ignores_.rbegin(); it != dot_ignores_.rend(); ++it) {
    const IgnoreVerdict v = it->decide(path, is_dir);
    if (v != IgnoreVerdict::None) return v == IgnoreVerdict::Ignore;
  }
  if (!in_repo_) return false;
  for (std::size_t j = git_ignores_.size(); j > git_base_; --j) {
    const IgnoreVerdict v = git_ignores_[j - 1].decide(path, is_dir);
    if (v != IgnoreVerdict::None) return v == IgnoreVerdict::Ignore;
  }
  if (!excludes_.empty()) return excludes_.back().decide(path, is_dir) == IgnoreVerdict::Ignore;
  return false;
}

void Walker::release_frame_fd(Frame& f) {
  if (!f.fd.valid()) return;
  f.fd.reset();
  --held_;
}

bool Walker::hold_frame_fd(std::size_t k) {
  Frame& f = *frames_[k];
  if (f.fd.valid()) return true;
  // Reached again from the nearest ancestor still held (the start always
  // is), by its names below that ancestor, following no link.
  std::size_t j = k;
  while (j > 0 && !frames_[--j]->fd.valid()) {}
  const Frame& anc = *frames_[j];
  const std::size_t from = anc.path_len + (path_[anc.path_len - 1] == '/' ? 0 : 1);
  Fd fd = open_beneath(anc.fd.get(), std::string_view(path_).substr(from, f.path_len - from),
                       O_RDONLY | O_DIRECTORY);
  if (!fd.valid()) return false;
  f.fd = std::move(fd);
  ++held_;
  limit_held();
  return true;
}

void Walker::limit_held() {
  // The start and the deepest levels stay open; levels in between give
  // their descriptors back, lowest first, and are reopened from an ancestor
  // if the walk comes back to them with entries left.
  for (std::size_t k = 1; held_ > MAX_HELD_DIRS && k + 1 < live_; ++k) release_frame_fd(*frames_[k]);
}

bool Walker::enter_pending() {
  Fd fd;
  if (live_ == 0 && start_ == root_) {
    // The root itself: listed through its own descriptor, which needs no
    // search permission on it.
    fd = open_beneath(root_fd_.get(), {}, O_RDONLY | O_DIRECTORY);
  } else {
    const int dirfd = live_ ? frames_[live_ - 1]->fd.get() : start_dir_fd_;
    const char* name = live_ ? path_.c_str() + name_off_ : start_name_.c_str();
    fd.reset(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  }
  if (!fd.valid()) {
    set_error(path_ + ": " + os_error_text(errno));
    return false;
  }
  if (live_ == frames_.size()) frames_.push_back(std::make_unique<Frame>());
  Frame& f = *frames_[live_];
  f.fd = std::move(fd);
  f.path_len = path_.size();
  if (!list_directory(f)) {
    f.fd.reset();
    return false;
  }
  f.dot_size = dot_ignores_.size();
  f.git_size = git_ignores_.size();
  f.excl_size = excludes_.size();
  f.git_base = git_base_;
  f.in_repo = in_repo_;
  ++live_;
  ++held_;
  load_frame_rules(f);
  limit_held();
  return true;
}

bool Walker::produce_start() {
  path_ = start_;
  if (!root_fd_.valid()) {
    set_error(path_ + ": " + os_error_text(root_errno_));
    return false;
  }
  struct stat st;
  if (start_ == root_) {
    // The start is the root: it is addressed by its whole path.
    name_off_ = 0;
    parent_fd_ = AT_FDCWD;
    start_dir_fd_ = root_fd_.get();
    start_name_.assign(1, '.');  // not = ".": GCC 12 warns wrongly (-Wrestrict) on that
    if (::fstat(root_fd_.get(), &st) != 0) {
      set_error(path_ + ": " + os_error_text(errno));
      return false;
    }
  } else {
    const std::string_view rel = path_below(root_, start_);
    const std::size_t slash = rel.rfind('/');
    name_off_ = start_.size() - (slash == std::string_view::npos ? rel.size() : rel.size() - slash - 1);
    if (slash == std::string_view::npos) {
      parent_fd_ = root_fd_.get();
    } else {
      start_parent_ = open_beneath(root_fd_.get(), rel.substr(0, slash), O_PATH | O_DIRECTORY);
      if (!start_parent_.valid()) {
        set_error(path_ + ": " + os_error_text(errno));
        return false;
      }
      parent_fd_ = start_parent_.get();
    }
    start_dir_fd_ = parent_fd_;
    start_name_.assign(start_, name_off_);
    if (::fstatat(parent_fd_, start_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      set_error(path_ + ": " + os_error_text(errno));
      return false;
    }
  }
  type_ = type_from_mode(st.st_mode);
  return true;
}

bool Walker::next() {
  is_error_ = false;
  if (!started_) {
    started_ = true;
    // The root is opened by its canonical path; everything below it, the
    // start included, is reached from that descriptor one name at a time.
    root_fd_ = open_root_dir(root_.c_str());
    root_errno_ = root_fd_.valid() ? 0 : errno;
    load_ancestors();
    std::reverse(pending_errors_.begin(), pending_errors_.end());
    ancestors_done_ = true;
  }
  // The request was told to stop while an ignore file was parsed: what is
  // left of the walk would be decided without its rules.
  if (stopped_) return false;
  if (!pending_errors_.empty()) {
    set_error(std::move(pending_errors_.back()));
    pending_errors_.pop_back();
    return true;
  }
  if (!start_done_) {
    // The start itself, always produced.
    start_done_ = true;
    pending_enter_ = produce_start() && type_ == EntryType::Directory;
    return true;
  }
  if (pending_enter_) {
    pending_enter_ = false;
    if (!enter_pending()) return true;
    if (stopped_) return false;
    if (!pending_errors_.empty()) {
      set_error(std::move(pending_errors_.back()));
      pending_errors_.pop_back();
      return true;
    }
  }
  while (live_ > 0) {
    // Entries left out by name or by the ignore rules are passed here
    // without returning, a whole huge directory of them in one call.
    if (stop_requested()) return false;
    Frame& f = *frames_[live_ - 1];
    if (f.next == f.ents.size()) {
      drop_ignores(dot_ignores_, f.dot_size);
      drop_ignores(git_ignores_, f.git_size);
      drop_ignores(excludes_, f.excl_size);
      git_base_ = f.git_base;
      in_repo_ = f.in_repo;
      release_frame_fd(f);
      --live_;
      continue;
    }
    if (!hold_frame_fd(live_ - 1)) {
      // Its descriptor was given back and the directory cannot be reached
      // again: the rest of it is left out.
      set_error(path_.substr(0, f.path_len) + ": " + os_error_text(errno));
      f.next = f.ents.size();
      return true;
    }
    const Frame::Ent& e = f.ents[f.next++];
    const std::string_view name = f.name(e);
    if (is_skipped_name(name)) continue;
    path_.resize(f.path_len);
    if (path_.size() != 1) path_.push_back('/');
    name_off_ = path_.size();
    path_.append(name);
    parent_fd_ = f.fd.get();
    EntryType t;
    if (e.type == TYPE_UNKNOWN) {
      struct stat st;
      if (::fstatat(f.fd.get(), f.names.data() + e.off, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        set_error(path_ + ": " + os_error_text(errno));
        return true;
      }
      t = type_from_mode(st.st_mode);
    } else {
      t = static_cast<EntryType>(e.type);
    }
    if (ignored(path_, t == EntryType::Directory)) continue;
    type_ = t;
    pending_enter_ = t == EntryType::Directory;
    return true;
  }
  return false;
}

int Walker::stat(struct stat& st, const FileIo& io) const {
  if (io.stat_at(parent_fd_, path_.c_str() + name_off_, st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return 0;
}

Fd open_listed_file(int dir_fd, const char* name, const FileIo& io) {
  // Non-blocking: a FIFO swapped in for a listed file must not hang a read.
  return io.open_at(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
}


}  // namespace qn
