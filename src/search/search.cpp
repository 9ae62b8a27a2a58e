#include "search/search.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "pattern/glob.h"
#include "pattern/regex.h"
#include "search/text.h"
#include "support/utf8.h"
#include "workspace/scope.h"
#include "workspace/walk.h"

namespace qn {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}

JsonValue match_record(std::uint64_t line, const std::string& path, std::string_view text) {
  JsonValue rec = JsonValue::object();
  rec.set("line", JsonValue::number(line));
  rec.set("path", JsonValue::string(path));
  rec.set("text", JsonValue::string(std::string(cut_chars(trim_white_space(text), MATCH_TEXT_MAX_CHARS))));
  return rec;
}

}  // namespace

CommandOutcome run_search(const SearchArgs& args) {
  if (args.pattern.empty()) return fail(std::string("pattern kosong"));
  auto scope = resolve_scope(args.root, args.path);
  if (!scope) return fail(std::move(scope.error()));
  auto matcher = SearchMatcher::compile(args.pattern, args.case_sensitive);
  if (!matcher) return fail("regex tidak valid: " + matcher.error());
  std::optional<Glob> include;
  if (args.include) {
    auto glob = Glob::compile(*args.include);
    if (!glob) return fail("include glob tidak valid: " + glob.error());
    include = std::move(glob.value());
  }

  JsonValue::Array matches;
  bool incomplete = false;
  std::uint64_t files_scanned = 0;
  std::uint64_t bytes_scanned = 0;
  FileBuffer buffer;  // reused from file to file
  std::string lossy;  // reused between files that need replacement

  Walker walk(scope->scope);
  while (walk.next()) {
    if (walk.is_error()) {
      incomplete = true;
      continue;
    }
    if (walk.type() != EntryType::File) continue;
    const std::string_view abs = walk.path();
    const std::string_view rel = path_within(scope->root, abs) ? path_below(scope->root, abs) : abs;
    if (include && !include->matches(rel)) continue;

    struct stat st;
    if (walk.stat(st) != 0) {
      incomplete = true;
      continue;
    }
    // Something other than a regular file may have taken the listed entry's
    // place; it is passed over like any non-file.
    if (!S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > MAX_SEARCH_FILE_BYTES) continue;
    if (files_scanned >= MAX_SEARCH_FILES ||
        saturating_add(bytes_scanned, size) > MAX_SEARCH_TOTAL_BYTES) {
      incomplete = true;
      break;
    }

    // Opened without following a link and without waiting on a FIFO.
    Fd fd = walk.open_read();
    if (!fd.valid()) {
      incomplete = true;
      continue;
    }
    // A file that grew since its metadata was read is cut at the size the
    // budget test saw, so the limits hold exactly.
    const std::uint64_t room = MAX_SEARCH_TOTAL_BYTES - bytes_scanned;
    const int err = buffer.read_from(fd.get(), size, room < MAX_SEARCH_FILE_BYTES ? room : MAX_SEARCH_FILE_BYTES);
    fd.reset();
    if (err != 0) {
      incomplete = true;
      continue;
    }
    std::string_view text = buffer.view();
    ++files_scanned;
    bytes_scanned += text.size();
    if (looks_binary(text)) continue;
    if (!utf8_valid(text)) {
      lossy = utf8_lossy(text);
      text = lossy;
    }
    std::optional<std::string> shown;  // the display path, made on the first match
    const bool finished = matcher->for_each_matching_line(text, [&](const LineMatch& m) {
      if (!shown) shown = reported_path(scope->root, abs);
      matches.push_back(match_record(m.number, *shown, text.substr(m.begin, m.end - m.begin)));
      return matches.size() < MAX_SEARCH_MATCHES;
    });
    if (!finished || matches.size() >= MAX_SEARCH_MATCHES) {
      incomplete = true;
      break;
    }
  }

  CommandSuccess out;
  out.data = JsonValue::object();
  out.data.set("complete", JsonValue::boolean(!incomplete));
  out.data.set("matches", JsonValue::array(std::move(matches)));
  out.files_scanned = files_scanned;
  out.bytes_scanned = bytes_scanned;
  return out;
}

}  // namespace qn
