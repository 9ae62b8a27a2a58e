// Fuzz target: any UTF-8 line through the request decoder. A decoded request
// must survive writing and reading back unchanged; a rejected one must carry
// a description and a column inside the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"
#include "protocol/request.h"
#include "support/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!qn::utf8_valid(line)) return 0;  // the request loop never decodes such a line
  auto request = qn::decode_request(line);
  if (!request) {
    if (request.error().description.empty() || request.error().column > size) std::abort();
    return 0;
  }
  for (const qn::JsonValue* v : {&request->id, &request->args}) {
    const std::string text = qn::to_json(*v);
    auto back = qn::parse_json(text);
    if (!back || !(*back == *v) || qn::to_json(*back) != text) std::abort();
  }
  return 0;
}
