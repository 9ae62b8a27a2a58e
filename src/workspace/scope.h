// Turns a request's workspace root and relative scope into two verified
// canonical paths.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace qn {

struct ResolvedScope {
  std::string root;   // canonical absolute directory, no trailing "/" unless "/"
  std::string scope;  // canonical absolute path at or below `root`
};

// The canonical absolute path of a request's workspace root, or the host
// message when it cannot be resolved or is not a directory. Every command
// that takes a root resolves it here, so they fail with the same texts.
Result<std::string, std::string> resolve_root(std::string_view root);

// Fails with the host message when the root is not a usable directory (as
// resolve_root) or the scope is absolute, holds "..", passes a symbolic
// link, or leaves the root. Reads metadata only.
Result<ResolvedScope, std::string> resolve_scope(std::string_view root, std::string_view scope);

// True when `path` equals `base` or lies below it, compared component by
// component (so /w/ab is not inside /w/a). Both are canonical absolute paths.
bool path_within(std::string_view base, std::string_view path);

// `path` relative to `base` (which it must lie within); "" when equal.
std::string_view path_below(std::string_view base, std::string_view path);

// A path or name as the host sees it: bytes that are not UTF-8 replaced by
// U+FFFD, then every backslash replaced by "/".
std::string display_text(std::string_view path);

// display_text() of `path` relative to `root` when it lies within it (of the
// whole path otherwise).
std::string reported_path(std::string_view root, std::string_view path);

}  // namespace qn
