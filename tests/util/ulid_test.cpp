#include "util/ulid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace korvane {
namespace {

TEST(Ulid, EncodesTimeThenRandomnessInCrockfordBase32) {
  const unsigned char zeros[10] = {};
  const unsigned char counting[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const unsigned char ones[10] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(encode_ulid(0, zeros), "00000000000000000000000000");
  EXPECT_EQ(encode_ulid(1469918176385, zeros), "01ARYZ6S410000000000000000");
  EXPECT_EQ(encode_ulid(1469918176385, counting), "01ARYZ6S41041061050R3GG28A");
  EXPECT_EQ(encode_ulid((1ull << 48) - 1, ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
}

TEST(Ulid, FreshIdsCarryTheCurrentTimeAndDiffer) {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const unsigned char zeros[10] = {};
  const std::string expected_prefix = encode_ulid(static_cast<std::uint64_t>(now_ms), zeros).substr(0, 8);

  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_ulid();
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of(crockford_alphabet), std::string::npos) << id;
    // The first 8 characters change only every ~35 minutes.
    EXPECT_EQ(id.substr(0, 8), expected_prefix);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace korvane
