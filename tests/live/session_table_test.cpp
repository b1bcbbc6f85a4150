#include "live/session_table.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(SessionTable, CapOfFourWithIdlePruning) {
  SessionTable sessions;
  Instant now = Clock().now();
  for (int i = 0; i < 4; ++i) {
    const std::string connection = "c" + std::to_string(i);
    ASSERT_TRUE(sessions.admit("acct", connection, now));
    sessions.record_use("acct", "session-" + std::to_string(i), connection, now);
    now += std::chrono::seconds(100);
  }
  EXPECT_FALSE(sessions.admit("acct", "c4", now));
  // The same connection initializing again is not counted against itself.
  EXPECT_TRUE(sessions.admit("acct", "c3", now));
  sessions.record_use("acct", "session-3b", "c3", now);

  // The oldest session, last used at 0 s, is pruned once 1,800 s have passed.
  now += std::chrono::seconds(1'399);
  EXPECT_FALSE(sessions.admit("acct", "c4", now));
  now += std::chrono::seconds(1);
  EXPECT_TRUE(sessions.admit("acct", "c4", now));

  EXPECT_TRUE(sessions.admit("other-account", "c9", now));
}

}  // namespace
}  // namespace korvane
