// Fuzz target: the JSON reader and writer. Whatever parses must write out in
// a form that parses to the same value and writes out identically; skipping
// a value must accept whatever parsing accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"
#include "support/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!qn::utf8_valid(text)) return 0;
  auto value = qn::parse_json(text);
  if (!value) return 0;
  const std::string written = qn::to_json(*value);
  auto again = qn::parse_json(written);
  if (!again || !(*again == *value) || qn::to_json(*again) != written) std::abort();
  qn::JsonReader skipper(text);
  if (!skipper.skip_value()) std::abort();
  return 0;
}
