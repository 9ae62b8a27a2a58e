/*
 * Builds the fixed JSON documents that answer `ping`, `capabilities` and `version`. Each is a
 * fresh object filled by `set` calls, and every object here gets its members in ascending key
 * order, nested ones included. Limits and the protocol version come from constants, so a change to
 * those constants shows up here without edits.
 */
#include "protocol/info.h"

#include <cstdint>

#include "glob/glob_command.h"

namespace qn {

namespace {

// Produces a JSON array of strings in the order the list gives them; an empty list gives an empty
// array.
JsonValue strings(std::initializer_list<const char*> items) {
  JsonValue a = JsonValue::array();
  for (const char* s : items) a.push(JsonValue::string(s));
  return a;
}

// The parameter is `uint64_t`, so every limit and version goes through the same
// `JsonValue::number` overload, whatever type its constant was declared with.
JsonValue number(std::uint64_t v) { return JsonValue::number(v); }

}  // namespace

JsonValue ping_document() {
  JsonValue d = JsonValue::object();
  // Room for exactly the two members set below.
  d.as_object().reserve(2);
  d.set("pong", JsonValue::boolean(true));
  d.set("protocolVersion", number(PROTOCOL_VERSION));
  return d;
}

JsonValue capabilities_document() {
  JsonValue glob = JsonValue::object();
  glob.set("gitignore", JsonValue::boolean(true));
  glob.set("maxFiles", number(MAX_GLOB_FILES));
  glob.set("maxMatches", number(MAX_GLOB_MATCHES));
  glob.set("symlinkPolicy", JsonValue::string("skip"));

  JsonValue search = JsonValue::object();
  search.set("gitignore", JsonValue::boolean(true));
  search.set("includeGlob", JsonValue::boolean(true));
  search.set("literal", JsonValue::boolean(true));
  search.set("regex", JsonValue::boolean(true));
  search.set("symlinkPolicy", JsonValue::string("skip"));

  JsonValue snapshot = JsonValue::object();
  snapshot.set("modes", strings({"evidence", "integrity"}));
  snapshot.set("sha256", JsonValue::boolean(true));
  snapshot.set("symlinkPolicy", JsonValue::string("record-not-follow"));

  JsonValue d = JsonValue::object();
  d.set("commands", strings({"ping", "capabilities", "glob", "search", "snapshot"}));
  d.set("glob", std::move(glob));
  d.set("protocolVersion", number(PROTOCOL_VERSION));
  d.set("search", std::move(search));
  d.set("snapshot", std::move(snapshot));
  return d;
}

JsonValue version_document() {
  JsonValue d = JsonValue::object();
  d.set("extensions", strings({"timeoutMs", "cancel"}));
  d.set("protocolVersion", number(PROTOCOL_VERSION));
  d.set("version", JsonValue::string(WORKER_VERSION));
  return d;
}

}  // namespace qn
