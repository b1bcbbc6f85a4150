/*
 * Checks a limiter that counts hits per key in sliding windows and refuses once a maximum is
 * reached. The tests pass the time in themselves, so they cross window edges by moving now_ and
 * never sleep. A hit can be recorded or merely asked about, and the asking form is used to read
 * back what earlier calls have counted. The later tests cover forgetting of keys and hits from
 * several threads.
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
  bool hit(WindowKey key, std::uint64_t maximum, seconds window, bool record = true) {
    return windows_.hit({key, maximum, window}, record, now_);
  }

  RateWindows windows_;
  // Starts at the real time but moves only when a test adds to it.
  Instant now_ = Clock().now();
};

TEST_F(Windows, SlidingWindowRefusesWithoutCounting) {
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(hit({Limit::code_attempts, "k"}, 20, seconds(600))) << i;
  EXPECT_FALSE(hit({Limit::code_attempts, "k"}, 20, seconds(600)));
  EXPECT_FALSE(hit({Limit::code_attempts, "k"}, 20, seconds(600), false));

  // One second short of the window the 20 hits still count; at exactly 600 s they no longer do.
  now_ += seconds(599);
  EXPECT_FALSE(hit({Limit::code_attempts, "k"}, 20, seconds(600)));
  // The refused hits were not counted: once the first 20 are 600 s old, all 20 places are free.
  now_ += seconds(1);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(hit({Limit::code_attempts, "k"}, 20, seconds(600))) << i;
  EXPECT_FALSE(hit({Limit::code_attempts, "k"}, 20, seconds(600)));
}

TEST_F(Windows, CheckOnlyCountsNothingAndCreatesNoKey) {
  EXPECT_TRUE(hit({Limit::failed_sign_ins, "k"}, 3000, seconds(60), false));
  // A maximum of 0 refuses even a key that has never been hit.
  EXPECT_FALSE(hit({Limit::failed_sign_ins, "k"}, 0, seconds(60), false));
  EXPECT_EQ(windows_.size(), 0u);

  EXPECT_TRUE(hit({Limit::failed_sign_ins, "k"}, 1, seconds(60)));
  EXPECT_FALSE(hit({Limit::failed_sign_ins, "k"}, 1, seconds(60), false));
  now_ += seconds(60);
  EXPECT_TRUE(hit({Limit::failed_sign_ins, "k"}, 1, seconds(60), false));
  // Repeating the check shows that the one before it was not counted; with a maximum of 1 it would
  // have been refused otherwise.
  EXPECT_TRUE(hit({Limit::failed_sign_ins, "k"}, 1, seconds(60), false));
}

TEST_F(Windows, KeysAreSeparateBySubjectAndByLimit) {
  EXPECT_TRUE(hit({Limit::registrations, "a"}, 1, seconds(3600)));
  EXPECT_FALSE(hit({Limit::registrations, "a"}, 1, seconds(3600)));
  EXPECT_TRUE(hit({Limit::registrations, "b"}, 1, seconds(3600)));
  EXPECT_TRUE(hit({Limit::code_attempts, "a"}, 1, seconds(3600)));
}

TEST_F(Windows, WindowsInTurnStopAtTheFirstThatRefuses) {
  const WindowCheck checks[] = {
      {{Limit::account_calls, "a"}, 5, seconds(60)},
      {{Limit::device_calls, "d"}, 1, seconds(60)},
      {{Limit::device_burst, "d"}, 5, seconds(10)}};
  EXPECT_TRUE(windows_.hit(checks, true, now_));
  EXPECT_FALSE(windows_.hit(checks, true, now_));
  // The first window counted both hits, the refusing one its first, the last only the first.
  EXPECT_FALSE(hit({Limit::account_calls, "a"}, 2, seconds(60), false));
  // Refused at a maximum of 2 but allowed at 3 means that exactly 2 hits are held. The pairs below
  // pin their counts to 1 in the same way.
  EXPECT_TRUE(hit({Limit::account_calls, "a"}, 3, seconds(60), false));
  EXPECT_FALSE(hit({Limit::device_calls, "d"}, 1, seconds(60), false));
  EXPECT_TRUE(hit({Limit::device_calls, "d"}, 2, seconds(60), false));
  EXPECT_FALSE(hit({Limit::device_burst, "d"}, 1, seconds(10), false));
  EXPECT_TRUE(hit({Limit::device_burst, "d"}, 2, seconds(10), false));
}

TEST_F(Windows, PruningDropsKeysWhoseWindowHasPassedFirst) {
  for (int key = 0; key < 10'000; ++key) hit({Limit::device_calls, "old-" + std::to_string(key)}, 60, seconds(60));
  now_ += seconds(60);
  hit({Limit::device_calls, "recent"}, 1, seconds(600));
  // Nothing but one ordinary hit came after the clock moved, and that was enough for the 10,000
  // expired keys to go.
  EXPECT_EQ(windows_.size(), 1u);
  EXPECT_FALSE(hit({Limit::device_calls, "recent"}, 1, seconds(600)));
}

TEST_F(Windows, AKeyThatIsRefusingOutlivesAFloodOfNewKeys) {
  EXPECT_TRUE(hit({Limit::code_attempts, "attacker"}, 1, seconds(600)));
  EXPECT_TRUE(hit({Limit::code_attempts, "honest"}, 2, seconds(600)));
  for (int key = 0; key < 20'000; ++key) {
    // Distinct times give the keys a clear order of last use. The whole flood spans 20 s of a 600
    // s window, so no key is dropped for age.
    now_ += std::chrono::milliseconds(1);
    hit({Limit::code_attempts, "made-up-" + std::to_string(key)}, 20, seconds(600));
  }
  EXPECT_LE(windows_.size(), window_key_limit);
  EXPECT_FALSE(hit({Limit::code_attempts, "attacker"}, 1, seconds(600)));
  // Keys that still allow hits went least recently hit first: the oldest was forgotten (a fresh
  // key allows one hit), the newest kept.
  EXPECT_TRUE(hit({Limit::code_attempts, "honest"}, 1, seconds(600), false));
  // Asked with a maximum of 1 instead of 20, since a key with one hit would pass at 20 whether
  // remembered or forgotten.
  EXPECT_FALSE(hit({Limit::code_attempts, "made-up-19999"}, 1, seconds(600), false));
}

// With 21 threads and 20 places exactly one must be refused; a lost update would let 21 through.
// The threads spin on go so that their hits fall close together, and now_ is only read while they
// run.
TEST_F(Windows, ConcurrentHitsAreCountedExactly) {
  std::atomic<int> allowed = 0;
  std::atomic<bool> go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 21; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      if (windows_.hit({{Limit::device_burst, "d"}, 20, seconds(10)}, true, now_)) ++allowed;
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(allowed, 20);
}

}  // namespace
}  // namespace korvane
