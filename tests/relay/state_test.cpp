/*
 * Checks what a state made by memory starts with and what its copies share. Stores, clock and
 * session key sit behind pointers that a copy shares, while addresses are plain values of each
 * copy.
 */
#include "relay/state.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(MemoryState, StartsEmptyWithDefaultsAndTrimmedBase) {
  const RelayState state = memory("https://relay.example//");
  // Both trailing slashes are removed, not just one.
  EXPECT_EQ(state.base_url, "https://relay.example");
  EXPECT_EQ(state.connect_url, default_connect_url);
  EXPECT_TRUE(std::string_view(state.connect_url).ends_with("/connect/"));
  EXPECT_EQ(state.live_url, default_live_url);
  EXPECT_TRUE(state.backend->mem.clients.empty());
  EXPECT_TRUE(state.local->devices.empty());
}

TEST(MemoryState, CopiesShareStoresAndKeyButNotAddresses) {
  const RelayState original = memory("https://relay.example");
  RelayState copy = original;
  copy.base_url = "changed";
  copy.backend->mem.device_secrets.emplace("device", Sha256Digest{});
  copy.clock->advance(std::chrono::seconds(5));

  EXPECT_EQ(original.base_url, "https://relay.example");
  EXPECT_EQ(original.backend->mem.device_secrets.count("device"), 1u);
  EXPECT_EQ(original.session_key, copy.session_key);
  EXPECT_EQ(original.clock, copy.clock);
}

TEST(MemoryState, TwoRelaysShareNothing) {
  const RelayState first = memory("");
  const RelayState second = memory("");
  // Compares the keys themselves, since two separate pointers would differ even if they held equal
  // keys.
  EXPECT_NE(*first.session_key, *second.session_key);
  EXPECT_NE(first.backend, second.backend);
  EXPECT_NE(first.local, second.local);
}

}  // namespace
}  // namespace korvane
