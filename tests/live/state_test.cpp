/*
 * Checks which parts of a RelayState are shared between copies and which belong to one copy. The
 * backend is reached through a pointer, so a binding made through one copy is seen by the other,
 * while base_url is a plain value. Separate calls to memory() must share neither backend nor
 * session key.
 */
#include "live/relay_state.hpp"

#include "support/await.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(MemoryState, DefaultsAndTrimmedBase) {
  const RelayState state = memory("https://relay.example//");
  EXPECT_EQ(state.base_url, "https://relay.example");
  EXPECT_TRUE(state.extra_hosts->empty());
}

TEST(MemoryState, ARecordWrittenThroughOneCopyIsSeenThroughAnother) {
  const RelayState original = memory("https://relay.example");
  RelayState copy = original;
  copy.base_url = "changed";
  EXPECT_EQ(testing::await(copy.backend->bind_device("device", sha256("S"), true)), DeviceBinding::bound_now);
  copy.clock->advance(std::chrono::seconds(5));

  EXPECT_EQ(original.base_url, "https://relay.example");
  // The copy already bound this device to another secret, so the result is other_secret instead of
  // bound_now.
  EXPECT_EQ(testing::await(original.backend->bind_device("device", sha256("T"), true)), DeviceBinding::other_secret);
  EXPECT_EQ(*original.session_key, *copy.session_key);
}

TEST(MemoryState, TwoRelaysShareNothing) {
  const RelayState first = memory("");
  const RelayState second = memory("");
  EXPECT_NE(*first.session_key, *second.session_key);
  EXPECT_EQ(testing::await(first.backend->bind_device("device", sha256("S"), true)), DeviceBinding::bound_now);
  EXPECT_EQ(testing::await(second.backend->bind_device("device", sha256("T"), true)), DeviceBinding::bound_now);
}

}  // namespace
}  // namespace korvane
