// Reading a snapshot result document in tests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "snapshot/entry.h"
#include "snapshot/snapshot.h"

namespace qn::test {

// The SHA-256 of `data` in the answer's spelling, computed by the library
// directly: the oracle for the worker's own hashing.
inline std::string sha_hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  Sha256Digest d;
  std::copy(md, md + 32, d.begin());
  return digest_hex(d);
}

// `key`'s value inside one entry object (entries are kept as their compact
// JSON text), read with the worker's own JSON reader: a string's content, a
// number as the writer writes it, or "" when the key is absent.
inline std::string raw_field(const std::string& obj, const std::string& key) {
  auto doc = parse_json(obj);
  if (!doc) return "<not JSON: " + doc.error().message() + ">";
  const JsonValue* v = doc->find(key);
  if (v == nullptr) return "";
  return v->is_string() ? v->as_string() : to_json(*v);
}

// The compact text of each entry object, as the answer carries it. The
// entries are written straight from the records, so they are read back
// from the written text.
inline std::vector<std::string> entry_texts(const JsonValue& doc) {
  std::vector<std::string> out;
  auto list = parse_json(to_json(*doc.find("entries")));
  if (!list || !list->is_array()) return {"<entries not a JSON array>"};
  for (const JsonValue& v : list->as_array()) out.push_back(to_json(v));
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

// One snapshot's answer, with the figures the cache tests look at.
struct Snap {
  CommandSuccess s;
  std::uint64_t hits() const { return s.data.find("cache")->find("hits")->as_number().as_unsigned(); }
  std::uint64_t misses() const { return s.data.find("cache")->find("misses")->as_number().as_unsigned(); }
  std::string sha(const std::string& p) const { return raw_field(entry_of(s.data, p), "sha256"); }
  bool complete() const { return s.data.find("complete")->as_bool(); }
};

// Runs a snapshot that must succeed (a failure fails the test).
inline Snap snap(const std::string& root, DigestCache& cache, const std::string& mode = "evidence",
                 std::size_t max_entries = 50000) {
  CommandOutcome r = run_snapshot(SnapshotArgs{root, mode, max_entries}, cache);
  if (!r.ok()) {
    ADD_FAILURE() << r.error();
    return Snap{};
  }
  return Snap{std::move(r.value())};
}

}  // namespace qn::test
