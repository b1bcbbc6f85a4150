/*
 * Drives RateWindows with a time value that the fixture holds and moves by hand, so windows of up
 * to an hour pass without sleeping. A check names a key, a maximum and a window length, and a flag
 * says whether an allowed hit is recorded. With the flag off, the same call only probes the stored
 * count, and several tests use such probes to pin it down: refused at n and allowed at n + 1 means
 * n hits are held.
 */
#include "live/rate_windows.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using std::chrono::seconds;

class Windows : public ::testing::Test {
 protected:
  bool hit(std::string_view key, std::uint64_t maximum, seconds window, bool record = true) {
    return windows_.hit({key, maximum, window}, record, now_);
  }

  RateWindows windows_;
  Instant now_ = Clock().now();
};

TEST_F(Windows, SlidingWindowRefusesWithoutCounting) {
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(hit("authorize:k", 20, seconds(600))) << i;
  EXPECT_FALSE(hit("authorize:k", 20, seconds(600)));
  EXPECT_FALSE(hit("authorize:k", 20, seconds(600), false));

  // At 599 s the first 20 hits are still inside the window. One second later their age equals the
  // window length, which already counts as outside.
  now_ += seconds(599);
  EXPECT_FALSE(hit("authorize:k", 20, seconds(600)));
  // The refused hits were not counted: once the first 20 are 600 s old, all 20 places are free.
  now_ += seconds(1);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(hit("authorize:k", 20, seconds(600))) << i;
  EXPECT_FALSE(hit("authorize:k", 20, seconds(600)));
}

TEST_F(Windows, CheckOnlyCountsNothingAndCreatesNoKey) {
  EXPECT_TRUE(hit("auth-fail:k", 3000, seconds(60), false));
  // A maximum of 0 refuses even a key without hits, and neither probe may leave an entry behind.
  EXPECT_FALSE(hit("auth-fail:k", 0, seconds(60), false));
  EXPECT_EQ(windows_.size(), 0u);

  EXPECT_TRUE(hit("auth-fail:k", 1, seconds(60)));
  EXPECT_FALSE(hit("auth-fail:k", 1, seconds(60), false));
  now_ += seconds(60);
  EXPECT_TRUE(hit("auth-fail:k", 1, seconds(60), false));
  EXPECT_TRUE(hit("auth-fail:k", 1, seconds(60), false));
}

TEST_F(Windows, KeysAreSeparate) {
  EXPECT_TRUE(hit("register:a", 1, seconds(3600)));
  EXPECT_FALSE(hit("register:a", 1, seconds(3600)));
  EXPECT_TRUE(hit("register:b", 1, seconds(3600)));
}

TEST_F(Windows, WindowsInTurnStopAtTheFirstThatRefuses) {
  const WindowCheck checks[] = {
      {"rate:a", 5, seconds(60)}, {"rate-dev:d", 1, seconds(60)}, {"burst-dev:d", 5, seconds(10)}};
  EXPECT_TRUE(windows_.hit(checks, true, now_));
  // rate-dev:d spent its single place on the first pass and refuses here. The order of the array
  // decides which windows are charged before that refusal.
  EXPECT_FALSE(windows_.hit(checks, true, now_));
  // The first window counted both hits, the refusing one its first, the last only the first.
  EXPECT_FALSE(hit("rate:a", 2, seconds(60), false));
  EXPECT_TRUE(hit("rate:a", 3, seconds(60), false));
  EXPECT_FALSE(hit("rate-dev:d", 1, seconds(60), false));
  EXPECT_TRUE(hit("rate-dev:d", 2, seconds(60), false));
  EXPECT_FALSE(hit("burst-dev:d", 1, seconds(10), false));
  EXPECT_TRUE(hit("burst-dev:d", 2, seconds(10), false));
}

TEST_F(Windows, PruningDropsKeysWhoseWindowHasPassedFirst) {
  for (int key = 0; key < 10'000; ++key) hit("old:" + std::to_string(key), 60, seconds(60));
  now_ += seconds(60);
  hit("recent:a", 1, seconds(600));
  EXPECT_EQ(windows_.size(), 1u);
  // The key that triggered the pruning must keep its own hit, so its one place is still taken.
  EXPECT_FALSE(hit("recent:a", 1, seconds(600)));
}

TEST_F(Windows, AKeyThatIsRefusingOutlivesAFloodOfNewKeys) {
  // At a maximum of 1 this key is full after one hit, while the next key has one of two places
  // left. The flood lasts only 20 s of the 600 s window, so expiry cannot explain which of them
  // survives.
  EXPECT_TRUE(hit("authorize:attacker", 1, seconds(600)));
  EXPECT_TRUE(hit("authorize:honest", 2, seconds(600)));
  for (int key = 0; key < 20'000; ++key) {
    now_ += std::chrono::milliseconds(1);
    hit("authorize:made-up-" + std::to_string(key), 20, seconds(600));
  }
  EXPECT_LE(windows_.size(), window_key_limit);
  EXPECT_FALSE(hit("authorize:attacker", 1, seconds(600)));
  // Keys that still allow hits went least recently hit first: the oldest was forgotten (a fresh
  // key allows one hit), the newest kept.
  EXPECT_TRUE(hit("authorize:honest", 1, seconds(600), false));
  EXPECT_FALSE(hit("authorize:made-up-19999", 1, seconds(600), false));
}

TEST_F(Windows, ConcurrentHitsAreCountedExactly) {
  std::atomic<int> allowed = 0;
  // Threads spin on this flag until all have been started, which makes their hits overlap. With 21
  // hits on 20 places exactly one must be refused, however they interleave.
  std::atomic<bool> go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 21; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      if (windows_.hit({"burst-dev:d", 20, seconds(10)}, true, now_)) ++allowed;
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(allowed, 20);
}

}  // namespace
}  // namespace korvane
