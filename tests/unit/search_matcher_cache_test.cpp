// The cache of compiled search patterns: a repeat is served without
// compiling, the case flag is part of the key, the least recently used entry
// leaves first, and refusals are neither kept nor changed.
#include <gtest/gtest.h>

#include <string>

#include "common/concat.h"
#include "search/matcher_cache.h"

namespace qn {
namespace {

using testing_support::concat;

TEST(MatcherCache, RepeatsAreServedAndKeyedByCase) {
  MatcherCache cache;
  auto a = cache.get("x.z", true);
  ASSERT_TRUE(a.ok());
  auto again = cache.get("x.z", true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(a->get(), again->get());
  auto folded = cache.get("x.z", false);
  ASSERT_TRUE(folded.ok());
  EXPECT_NE(a->get(), folded->get());
  EXPECT_TRUE((*folded)->is_match_line("XYZ"));
  EXPECT_FALSE((*a)->is_match_line("XYZ"));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(MatcherCache, LeastRecentlyUsedLeavesFirst) {
  MatcherCache cache;
  auto first = cache.get("p0", true);
  ASSERT_TRUE(first.ok());
  for (std::size_t i = 1; i < MatcherCache::MAX_ENTRIES; ++i) ASSERT_TRUE(cache.get(concat({"p", std::to_string(i)}), true).ok());
  EXPECT_EQ(cache.size(), MatcherCache::MAX_ENTRIES);
  // p0 is used again, so p1 is the oldest when one more arrives.
  EXPECT_EQ(cache.get("p0", true)->get(), first->get());
  auto p1 = cache.get("p1", true)->get();
  ASSERT_TRUE(cache.get("p-new", true).ok());
  ASSERT_TRUE(cache.get("p-newer", true).ok());
  EXPECT_EQ(cache.size(), MatcherCache::MAX_ENTRIES);
  EXPECT_EQ(cache.get("p0", true)->get(), first->get());
  // p1 was touched after p0 and kept; p2 and p3 were the oldest and left.
  EXPECT_EQ(cache.get("p1", true)->get(), p1);
  EXPECT_LE(cache.bytes(), MatcherCache::MAX_BYTES);
}

TEST(MatcherCache, RefusalsAreNotKept) {
  MatcherCache cache;
  auto bad = cache.get("(", true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), SearchMatcher::compile("(", true).error());
  auto big = cache.get("a{1000000}", true);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "Compiled regex exceeds size limit of 10485760 bytes.");
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
}  // namespace qn
