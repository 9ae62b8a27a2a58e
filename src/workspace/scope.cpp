/*
 * Resolves a request's root and relative scope to canonical paths, and compares and strips such
 * paths component by component. resolve_scope calls resolve_root first, then appends each scope
 * component to the root and checks it with lstat. Only after that does it canonicalise the result
 * and confirm it still lies within the root.
 */
#include "workspace/scope.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "support/os_error.h"
#include "support/utf8.h"

namespace qn {

namespace {

constexpr const char* ROOT_OPEN = "root tidak dapat dibuka: ";
constexpr const char* SCOPE_OPEN = "scope tidak dapat dibuka: ";

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// realpath(3) with the host's error text on failure.
Result<std::string, std::string> canonical(std::string_view path) {
  // A NUL would end the C string early and resolve a shorter path, so it is refused before
  // realpath.
  if (has_nul(path)) return fail(std::string(NUL_IN_PATH_TEXT));
  const std::string p(path);
  // realpath with a null buffer allocates the result, which is copied and then freed.
  char* out = ::realpath(p.c_str(), nullptr);
  if (!out) return fail(os_error_text(errno));
  std::string s(out);
  std::free(out);
  return s;
}

}  // namespace

bool path_within(std::string_view base, std::string_view path) {
  // Example: base "/w/a" and path "/w/ab" share the prefix, but path[4] is 'b', so the result is
  // false. A base of "/" ends in '/', so every absolute path lies within it.
  if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
  if (path.size() == base.size()) return true;
  return base.back() == '/' || path[base.size()] == '/';
}

std::string_view path_below(std::string_view base, std::string_view path) {
  if (path.size() == base.size()) return {};
  // Example: base "/w" and path "/w/x" skip 3 bytes, giving "x". Base "/" and path "/x" skip 1
  // byte.
  const std::size_t skip = base.back() == '/' ? base.size() : base.size() + 1;
  return path.substr(skip);
}

std::string display_text(std::string_view path) {
  std::string s = utf8_valid(path) ? std::string(path) : utf8_lossy(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string reported_path(std::string_view root, std::string_view path) {
  return display_text(path_within(root, path) ? path_below(root, path) : path);
}

Result<std::string, std::string> resolve_root(std::string_view root) {
  auto canon_root = canonical(root);
  if (!canon_root) return fail(ROOT_OPEN + canon_root.error());
  struct stat st;
  if (::stat(canon_root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(std::string("root bukan direktori"));
  }
  return canon_root;
}

Result<ResolvedScope, std::string> resolve_scope(std::string_view root, std::string_view scope) {
  auto canon_root = resolve_root(root);
  if (!canon_root) return fail(std::move(canon_root.error()));

  std::string current = *canon_root;
  if (!scope.empty() && scope.front() == '/') {
    return fail(std::string("scope harus berupa path relatif tanpa traversal"));
  }
  std::size_t i = 0;
  while (i < scope.size()) {
    std::size_t j = scope.find('/', i);
    if (j == std::string_view::npos) j = scope.size();
    const std::string_view comp = scope.substr(i, j - i);
    i = j + 1;
    // Empty components come from "a//b" or a trailing slash.
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") return fail(std::string("scope harus berupa path relatif tanpa traversal"));
    if (current.back() != '/') current.push_back('/');
    current.append(comp);
    if (has_nul(comp)) return fail(SCOPE_OPEN + std::string(NUL_IN_PATH_TEXT));
    struct stat st;
    // Each prefix is checked with lstat, so a link at any depth fails here rather than being
    // followed by realpath below.
    if (::lstat(current.c_str(), &st) != 0) return fail(SCOPE_OPEN + os_error_text(errno));
    if (S_ISLNK(st.st_mode)) return fail(std::string("scope mengandung symbolic link"));
  }

  auto canon_scope = canonical(current);
  if (!canon_scope) return fail(SCOPE_OPEN + canon_scope.error());
  // A scope that passes the checks above must still be confirmed to lie within the root after
  // canonicalisation.
  if (!path_within(*canon_root, *canon_scope)) return fail(std::string("scope keluar dari workspace"));
  return ResolvedScope{std::move(*canon_root), std::move(*canon_scope)};
}

}  // namespace qn
