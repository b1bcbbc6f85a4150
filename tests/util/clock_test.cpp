/*
 * Checks that the steady and wall readings of a clock move together when advanced, part ways when
 * the wall time is set, and otherwise follow the system.
 */
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(Clock, MovesBothWaysAndHoldsStillWhenFrozen) {
  Clock clock;
  clock.freeze();
  const Instant start = clock.now();
  const WallTime wall_start = clock.wall_now();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(clock.now(), start);
  EXPECT_EQ(clock.wall_now(), wall_start);

  clock.advance(90s);
  EXPECT_EQ(clock.now(), start + 90s);
  EXPECT_EQ(clock.wall_now(), wall_start + 90s);
  // Goes back past the start: 90 - 120 leaves both readings 30 s before it.
  clock.advance(-120s);
  EXPECT_EQ(clock.now(), start - 30s);
  EXPECT_EQ(clock.wall_now(), wall_start - 30s);

  // Whole days since the epoch, given in hours. Setting it leaves the steady reading at start -
  // 30s.
  const WallTime new_year(std::chrono::hours(24 * 20'454));
  clock.set_wall_time(new_year);
  EXPECT_EQ(clock.wall_now(), new_year);
  EXPECT_EQ(clock.now(), start - 30s);

  // Thawed, both go on from where they stood.
  clock.thaw();
  EXPECT_GE(clock.now(), start - 30s);
  EXPECT_LT(clock.now(), start - 29s);
  EXPECT_GE(clock.wall_now(), new_year);
  EXPECT_LT(clock.wall_now(), new_year + 1s);
}

TEST(Clock, FollowsTheSystemUntilMoved) {
  Clock clock;
  // Two direct readings of the steady clock enclose the one under test, so no tolerance is needed.
  const auto before = std::chrono::steady_clock::now();
  const Instant now = clock.now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace korvane
