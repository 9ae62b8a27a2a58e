// Recently compiled search patterns. A host's search box sends the same
// pattern again and again (a refresh, a new scope, a toggled include), and a
// large pattern can take longer to compile than to search with; the cache
// lets a repeated search skip compiling. Small and bounded: a few entries,
// least recently used first out, and no more than a fixed number of bytes
// of compiled form. Used by the main thread only.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "pattern/regex.h"
#include "support/result.h"

namespace qn {

class MatcherCache {
 public:
  static constexpr std::size_t MAX_ENTRIES = 12;
  static constexpr std::size_t MAX_BYTES = std::size_t{128} << 20;

  MatcherCache() = default;
  MatcherCache(const MatcherCache&) = delete;
  MatcherCache& operator=(const MatcherCache&) = delete;

  // The compiled matcher for `pattern` and the case flag: the cached one,
  // or a new one, kept when it fits. A pattern that does not compile is not
  // kept; its error is the one SearchMatcher::compile gives.
  Result<std::shared_ptr<const SearchMatcher>, std::string> get(std::string_view pattern, bool case_sensitive);

  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string pattern;
    bool case_sensitive;
    std::shared_ptr<const SearchMatcher> matcher;
    std::size_t bytes;  // pattern and compiled form
  };

  std::list<Entry> entries_;  // most recently used first
  std::size_t bytes_ = 0;
};

// The process's cache, for run_search.
MatcherCache& search_matcher_cache();

}  // namespace qn
