// Reading a snapshot result document in tests.
#pragma once

#include <string>
#include <vector>

#include "json/value.h"

namespace qn::test {

// The text of `key`'s value inside one compact entry object: a string's
// content without its quotes (escapes left as written), a number's digits,
// or "" when the key is absent.
inline std::string raw_field(const std::string& obj, const std::string& key) {
  const std::string needle = "\"" + key + "\":";
  std::size_t at = obj.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  if (obj[at] == '"') {
    std::size_t end = at + 1;
    while (obj[end] != '"') end += obj[end] == '\\' ? 2 : 1;
    return obj.substr(at + 1, end - at - 1);
  }
  std::size_t end = obj.find_first_of(",}", at);
  return obj.substr(at, end - at);
}

inline std::vector<std::string> entry_texts(const JsonValue& doc) {
  std::vector<std::string> out;
  for (const JsonValue& v : doc.find("entries")->as_array()) out.push_back(v.as_raw());
  return out;
}

inline std::vector<std::string> entry_paths(const JsonValue& doc) {
  std::vector<std::string> out;
  for (const std::string& t : entry_texts(doc)) out.push_back(raw_field(t, "path"));
  return out;
}

inline std::vector<std::string> error_items(const JsonValue& doc) {
  std::vector<std::string> out;
  for (const JsonValue& v : doc.find("errors")->as_array()) out.push_back(v.as_string());
  return out;
}

inline std::string entry_of(const JsonValue& doc, const std::string& path) {
  for (const std::string& t : entry_texts(doc)) {
    if (raw_field(t, "path") == path) return t;
  }
  return "";
}

}  // namespace qn::test
