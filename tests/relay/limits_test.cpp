/*
 * Exercises limit, which counts hits per key in a sliding window, and limits_in_turn, which
 * applies several windows in order. The last argument of both chooses between counting the hit and
 * merely asking whether one would be allowed. Time is moved through the state's clock, and the
 * number of stored keys shows when old windows are dropped.
 */
#include "relay/limits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using std::chrono::seconds;

// Takes the mutex that guards the windows, so the size is never read while another thread changes
// the map.
std::size_t window_keys(const RelayState& state) {
  std::lock_guard lock(state.local->windows_mutex);
  return state.local->windows.size();
}

TEST(Limit, SlidingWindowRefusesWithoutCounting) {
  const RelayState state = memory("");
  for (int hit = 0; hit < 20; ++hit) EXPECT_TRUE(limit(state, "authorize:k", 20, seconds(600), true)) << hit;
  EXPECT_FALSE(limit(state, "authorize:k", 20, seconds(600), true));
  EXPECT_FALSE(limit(state, "authorize:k", 20, seconds(600), false));

  state.clock->advance(seconds(599));
  EXPECT_FALSE(limit(state, "authorize:k", 20, seconds(600), true));
  // The refused hits were not counted: once the first 20 are 600 s old, all 20 places are free.
  state.clock->advance(seconds(1));
  for (int hit = 0; hit < 20; ++hit) EXPECT_TRUE(limit(state, "authorize:k", 20, seconds(600), true)) << hit;
  EXPECT_FALSE(limit(state, "authorize:k", 20, seconds(600), true));
}

TEST(Limit, CheckOnlyCountsNothingAndCreatesNoKey) {
  const RelayState state = memory("");
  EXPECT_TRUE(limit(state, "auth-fail:k", 3000, seconds(60), false));
  // A maximum of zero refuses even a key that was never seen, and still stores nothing.
  EXPECT_FALSE(limit(state, "auth-fail:k", 0, seconds(60), false));
  EXPECT_EQ(window_keys(state), 0u);

  EXPECT_TRUE(limit(state, "auth-fail:k", 1, seconds(60), true));
  EXPECT_FALSE(limit(state, "auth-fail:k", 1, seconds(60), false));
  // A hit exactly as old as the window no longer counts. Asking twice shows that the first
  // question did not use up the single place.
  state.clock->advance(seconds(60));
  EXPECT_TRUE(limit(state, "auth-fail:k", 1, seconds(60), false));
  EXPECT_TRUE(limit(state, "auth-fail:k", 1, seconds(60), false));
}

TEST(Limit, KeysAreSeparate) {
  const RelayState state = memory("");
  EXPECT_TRUE(limit(state, "register:a", 1, seconds(3600), true));
  EXPECT_FALSE(limit(state, "register:a", 1, seconds(3600), true));
  EXPECT_TRUE(limit(state, "register:b", 1, seconds(3600), true));
}

TEST(Limit, WindowsInTurnStopAtTheFirstThatRefuses) {
  const RelayState state = memory("");
  const WindowCheck windows[] = {
      {"rate:a", 5, seconds(60)}, {"rate-dev:d", 1, seconds(60)}, {"burst-dev:d", 5, seconds(10)}};
  EXPECT_TRUE(limits_in_turn(state, windows, true));
  EXPECT_FALSE(limits_in_turn(state, windows, true));
  // The first window counted both hits, the refusing one its first, the last only the first.
  const auto hits_allowed = [&](std::string_view key, std::uint64_t maximum) {
    return limit(state, key, maximum, seconds(60), false);
  };
  EXPECT_FALSE(hits_allowed("rate:a", 2));
  EXPECT_TRUE(hits_allowed("rate:a", 3));
  EXPECT_FALSE(hits_allowed("rate-dev:d", 1));
  EXPECT_TRUE(hits_allowed("rate-dev:d", 2));
  EXPECT_FALSE(hits_allowed("burst-dev:d", 1));
  EXPECT_TRUE(hits_allowed("burst-dev:d", 2));
}

TEST(Limit, PrunesIdleKeysAboveTenThousand) {
  const RelayState state = memory("");
  // The last call here finds 10,000 keys, which is not yet above the bound, so it adds its own
  // without pruning. The next call finds 10,001.
  for (int key = 0; key < 10'001; ++key) limit(state, "rate:" + std::to_string(key), 60, seconds(60), true);
  EXPECT_EQ(window_keys(state), 10'001u);

  state.clock->advance(seconds(3600));
  EXPECT_TRUE(limit(state, "rate:new", 60, seconds(60), true));
  EXPECT_EQ(window_keys(state), 1u);
}

TEST(Limit, KeepsRecentKeysWhenPruningIsEnough) {
  const RelayState state = memory("");
  for (int key = 0; key < 10'000; ++key) limit(state, "old:" + std::to_string(key), 60, seconds(60), true);
  state.clock->advance(seconds(3600));
  limit(state, "recent:a", 1, seconds(600), true);
  limit(state, "recent:b", 1, seconds(600), true);  // 10,002 keys: the old ones go, the recent stay
  EXPECT_EQ(window_keys(state), 2u);
  // recent:a has a maximum of 1 and was used once, so the refusal proves that its count survived
  // the pruning and not just its key.
  EXPECT_FALSE(limit(state, "recent:a", 1, seconds(600), true));
}

TEST(Limit, StartsEveryCounterAgainWhenTooManyKeysAreRecent) {
  const RelayState state = memory("");
  for (int key = 0; key < 10'002; ++key) limit(state, "k:" + std::to_string(key), 1, seconds(60), true);
  EXPECT_EQ(window_keys(state), 1u);  // the 10,002nd call cleared all, then counted its own hit
  // k:0 had used its only hit, so being allowed again shows that its count is gone.
  EXPECT_TRUE(limit(state, "k:0", 1, seconds(60), true));
}

TEST(Limit, ConcurrentHitsAreCountedExactly) {
  const RelayState state = memory("");
  std::atomic<int> allowed = 0;
  std::atomic<bool> go = false;
  std::vector<std::thread> threads;
  // One thread more than there are places, each making one hit. They wait for go so that the calls
  // overlap; a lost update would let all 21 through.
  for (int i = 0; i < 21; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      if (limit(state, "burst-dev:d", 20, seconds(10), true)) ++allowed;
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(allowed, 20);
}

TEST(TooMany, PlainTextWithRetryAfter) {
  const http::Response response = too_many("rate limited", seconds(60));
  EXPECT_EQ(response.status, http::Status::too_many_requests);
  EXPECT_EQ(response.payload(), "rate limited");
  EXPECT_EQ(response.headers[http::bhttp::field::retry_after], "60");
  EXPECT_EQ(response.headers[http::bhttp::field::content_type], "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace korvane
