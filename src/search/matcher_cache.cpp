/*
 * Finds a compiled matcher by pattern and case flag in a list kept with the most recently used
 * first. A hit moves to the front. A miss compiles, caches the result when it fits, and returns it
 * either way.
 */
#include "search/matcher_cache.h"

#include <utility>

namespace qn {

Result<std::shared_ptr<const SearchMatcher>, std::string> MatcherCache::get(std::string_view pattern,
                                                                          bool case_sensitive) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->case_sensitive == case_sensitive && it->pattern == pattern) {
      // splice relinks the node without copying, so the shared matcher stays the same.
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().matcher;
    }
  }
  auto compiled = SearchMatcher::compile(pattern, case_sensitive);
  if (!compiled) return fail(std::move(compiled.error()));
  auto matcher = std::make_shared<const SearchMatcher>(std::move(compiled.value()));
  const std::size_t bytes = pattern.size() + matcher->footprint();
  // Too large for the whole budget: returned uncached rather than emptying the cache for it.
  if (bytes > MAX_BYTES) return matcher;
  // Evicts from the back until count and bytes allow the new entry; with 12 entries, one goes
  // first.
  while (!entries_.empty() && (entries_.size() >= MAX_ENTRIES || bytes_ + bytes > MAX_BYTES)) {
    bytes_ -= entries_.back().bytes;
    entries_.pop_back();
  }
  entries_.push_front(Entry{std::string(pattern), case_sensitive, matcher, bytes});
  bytes_ += bytes;
  return matcher;
}

MatcherCache& search_matcher_cache() {
  static MatcherCache cache;
  return cache;
}

}  // namespace qn
