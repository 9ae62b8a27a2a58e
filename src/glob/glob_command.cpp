#include "glob/glob_command.h"

#include <utility>

#include "pattern/glob.h"
#include "support/stop.h"
#include "workspace/scope.h"
#include "workspace/walk.h"

namespace qn {

CommandOutcome run_glob(const GlobArgs& args) {
  auto scope = resolve_scope(args.root, args.path);
  if (!scope) return fail(std::move(scope.error()));
  auto glob = Glob::compile(args.pattern);
  if (!glob) return fail("glob tidak valid: " + glob.error());

  JsonValue::Array matches;
  std::uint64_t files = 0;
  bool incomplete = false;
  bool truncated = false;
  Walker walk(scope->root, scope->scope);
  // A stop ends the walk where it stands: the matches so far are a prefix of
  // the whole listing. A stopped walk or matcher may have cut its last step
  // short, so nothing it gave after the stop is used.
  while (walk.next() && !stop_requested()) {
    if (walk.is_error()) {
      incomplete = true;
      continue;
    }
    if (walk.type() != EntryType::File) continue;
    if (files == MAX_GLOB_FILES) {
      incomplete = true;
      break;
    }
    ++files;
    std::string rel = reported_path(scope->root, walk.path());
    const bool matched = glob->matches(rel);
    if (stop_requested()) {
      --files;  // its test was cut short
      break;
    }
    if (!matched) continue;
    if (matches.size() < MAX_GLOB_MATCHES) {
      matches.push_back(JsonValue::string(std::move(rel)));
    } else {
      truncated = true;
    }
  }

  if (stop_requested()) incomplete = true;

  CommandSuccess out;
  out.data = JsonValue::object();
  out.data.set("complete", JsonValue::boolean(!incomplete));
  out.data.set("matches", JsonValue::array(std::move(matches)));
  out.data.set("truncated", JsonValue::boolean(truncated));
  out.files_scanned = files;
  out.bytes_scanned = 0;
  return out;
}

}  // namespace qn
