/*
 * Checks which parts of a RelayState its copies share. The back end and the clock are reached
 * through pointers and so are common to all copies, while base_url belongs to each copy; two
 * separate calls of memory() have nothing in common.
 */
#include "store/relay_state.hpp"

#include "support/await.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(MemoryState, DefaultsAndTrimmedBase) {
  const RelayState state = memory("https://relay.example//");
  EXPECT_EQ(state.base_url, "https://relay.example");
  EXPECT_EQ(state.connect_url, "https://korvane.app/connect/");
  EXPECT_EQ(state.live_url, "https://live.korvane.app");
  EXPECT_TRUE(state.extra_hosts->empty());
}

TEST(MemoryState, ARecordWrittenThroughOneCopyIsSeenThroughAnother) {
  const RelayState original = memory("https://relay.example");
  RelayState copy = original;
  copy.base_url = "changed";
  EXPECT_TRUE(testing::await(copy.backend->bind_device("device", sha256("S"))));
  copy.clock->advance(std::chrono::seconds(5));

  EXPECT_EQ(original.base_url, "https://relay.example");
  // The id is already bound to the digest of "S" through the copy, so another digest is refused;
  // separate records would have accepted it, as the next test shows.
  EXPECT_FALSE(testing::await(original.backend->bind_device("device", sha256("T"))));
  EXPECT_EQ(*original.session_key, *copy.session_key);
}

TEST(MemoryState, TwoRelaysShareNothing) {
  const RelayState first = memory("");
  const RelayState second = memory("");
  EXPECT_NE(*first.session_key, *second.session_key);
  EXPECT_TRUE(testing::await(first.backend->bind_device("device", sha256("S"))));
  EXPECT_TRUE(testing::await(second.backend->bind_device("device", sha256("T"))));
}

}  // namespace
}  // namespace korvane
