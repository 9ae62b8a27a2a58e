// A scratch directory tree for the tests that walk, list, search and
// snapshot: made under /tmp, reachable by the unprivileged user of the
// permission tests, removed with everything in it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/unprivileged.h"

namespace qn::testing_support {

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/qn-tree-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (!d) std::abort();
    path_ = d;
    ::chmod(d, 0755);  // reachable after dropping privileges
    char* real = ::realpath(d, nullptr);
    path_ = real;
    std::free(real);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    // Restore permissions that tests took away so removal succeeds.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return rel.empty() ? path_ : path_ + "/" + rel; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Creates a file (and its parent directories) holding `text`.
  void file(const std::string& rel, const std::string& text = "") const {
    const std::string p = at(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    if (!text.empty() && ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
  }
  void dir(const std::string& rel) const { std::filesystem::create_directories(at(rel)); }
  void link(const std::string& target, const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    if (::symlink(target.c_str(), at(rel).c_str()) != 0) std::abort();
  }
  void mode(const std::string& rel, mode_t m) const { ::chmod(at(rel).c_str(), m); }

 private:
  std::string path_;
};

// A file at an absolute path, with its mode set exactly (no umask).
inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) std::abort();
  if (!content.empty() && ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

// A directory at an absolute path, with its mode set exactly.
inline void make_dir(const std::string& path, mode_t mode = 0755) {
  if (::mkdir(path.c_str(), mode) != 0) std::abort();
  ::chmod(path.c_str(), mode);
}

}  // namespace qn::testing_support
