/*
 * Checks how the cache of device holders ages, forgets and limits what it learned, with instants
 * passed in by hand so that nothing waits.
 */
#include "records/holder_cache.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

const RemoteHolder relay_b{"relay-b", "http://10.0.0.6:9792"};

TEST(HolderCache, AnAnswerIsFreshForAMomentThenKeptUntilTheDeviceMoves) {
  HolderCache cache;
  const Instant start{};
  EXPECT_FALSE(cache.find("dev-1", start));

  cache.learn("dev-1", relay_b, start);
  cache.learn("dev-2", std::nullopt, start);
  const auto fresh = cache.find("dev-1", start + holder_answer_lifetime - std::chrono::milliseconds(1));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->fresh);
  EXPECT_EQ(fresh->holder->relay_id, "relay-b");
  EXPECT_EQ(fresh->holder->hop_url, "http://10.0.0.6:9792");

  // Age alone does not remove an entry: an hour later it is still found, only no longer marked
  // fresh.
  const auto stale = cache.find("dev-1", start + std::chrono::hours(1));
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->fresh);
  EXPECT_EQ(stale->holder->relay_id, "relay-b");

  // Learning nullopt is an answer too: the entry is found, with an empty holder.
  const auto offline = cache.find("dev-2", start);
  ASSERT_TRUE(offline);
  EXPECT_FALSE(offline->holder);

  cache.forget("dev-1");
  EXPECT_FALSE(cache.find("dev-1", start));
  EXPECT_TRUE(cache.find("dev-2", start));
  cache.forget_all();
  EXPECT_FALSE(cache.find("dev-2", start));
}

TEST(HolderCache, ItForgetsEverythingRatherThanGrowPastItsBound) {
  HolderCache cache;
  const Instant now{};
  for (std::size_t i = 0; i < max_remembered_holders; ++i) cache.learn("dev-" + std::to_string(i), relay_b, now);
  // The cache is full, but dev-0 is already in it, so this replaces an entry and clears nothing.
  // Only a new key does.
  cache.learn("dev-0", std::nullopt, now);
  EXPECT_TRUE(cache.find("dev-1", now));
  cache.learn("one-more", relay_b, now);
  EXPECT_FALSE(cache.find("dev-1", now));
  EXPECT_TRUE(cache.find("one-more", now));
}

}  // namespace
}  // namespace korvane
