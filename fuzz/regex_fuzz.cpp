// Fuzz target: the search pattern. The input's first byte picks case
// sensitivity (bit 0), whether every pattern takes the wide path of large
// ones, with every count counted (bit 1), and whether every pattern the
// bit-parallel matcher takes goes to it alone (bit 2); the rest up to the
// first NUL is the pattern and the rest after it the text. Compiling must
// never crash and must refuse with one of the two message forms; whatever
// compiles must give the same lines through the whole-buffer search, the
// per-line matcher and the exact matcher with every count spelt out as
// copies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pattern/regex.h"
#include "pattern/regex_nfa.h"
#include "pattern/regex_parse.h"
#include "support/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool case_sensitive = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view pattern = rest.substr(0, nul);
  if (pattern.size() > 4096 || !qn::utf8_valid(pattern)) return 0;
  const std::string text = nul == std::string_view::npos ? std::string() : qn::utf8_lossy(rest.substr(nul + 1));

  const bool wide = (data[0] & 2) != 0;
  const bool bits = (data[0] & 4) != 0;
  auto m = qn::SearchMatcher::compile(pattern, case_sensitive,
                                      qn::SearchMatcher::Limits{
                                          .program = wide ? 0 : qn::SearchMatcher::MAX_ENGINE_PROGRAM,
                                          .count = wide ? 1u : qn::SearchMatcher::MAX_ENGINE_COUNT,
                                          .sets = bits ? 0 : qn::SearchMatcher::MAX_ENGINE_SETS});
  if (!m.ok()) {
    const std::string& e = m.error();
    const bool parse_error = e.rfind("regex parse error:\n", 0) == 0 && e.find("\nerror: ") != std::string::npos;
    if (!parse_error && e != "Compiled regex exceeds size limit of 10485760 bytes." &&
        e.rfind("cannot build the matcher: ", 0) != 0) {
      std::abort();
    }
    return 0;
  }
  auto parsed = qn::regex::parse(pattern, !case_sensitive);
  if (!parsed.ok()) std::abort();
  const qn::regex::Nfa nfa(parsed.value(), qn::regex::NO_MAX);

  std::vector<std::uint64_t> want;
  std::uint64_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    std::size_t stop = nl == std::string::npos ? text.size() : nl;
    std::size_t end = stop;
    if (nl != std::string::npos && end > start && text[end - 1] == '\r') --end;
    const std::string_view line = std::string_view(text).substr(start, end - start);
    ++number;
    const bool got = m->is_match_line(line);
    if (got != nfa.is_match(line)) std::abort();
    if (got) want.push_back(number);
    start = stop + 1;
  }
  std::vector<std::uint64_t> got;
  m->for_each_matching_line(text, [&](const qn::LineMatch& lm) {
    got.push_back(lm.number);
    return true;
  });
  if (got != want) std::abort();
  return 0;
}
