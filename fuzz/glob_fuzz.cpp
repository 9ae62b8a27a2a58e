// Fuzz target: host globs and ignore-file patterns. The input's first byte
// picks the dialect, the rest up to the first NUL is the pattern and the rest
// the path. Compiling must never crash, a refusal must have the host form,
// and the fast strategies must agree with the general simulation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pattern/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool ignore_dialect = data[0] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view pattern = rest.substr(0, nul);
  const std::string_view path = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  auto glob = ignore_dialect ? qn::Glob::compile_ignore(pattern) : qn::Glob::compile(pattern);
  if (!glob) {
    if (!ignore_dialect && glob.error().rfind("error parsing glob '", 0) != 0) std::abort();
    return 0;
  }
  if (glob->matches(path) != glob->matches_slow(path)) std::abort();
  return 0;
}
