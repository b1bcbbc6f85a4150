/*
 * Checks the 26-character id layout, ten characters of millisecond time and then sixteen of
 * randomness, first with fixed inputs and then with fresh ids. Fresh ids are decoded by time_of
 * and compared with clock readings taken around the call.
 */
#include "util/ulid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string_view>

namespace korvane {
namespace {

TEST(Ulid, EncodesTimeThenRandomnessInCrockfordBase32) {
  const unsigned char zeros[10] = {};
  const unsigned char counting[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const unsigned char ones[10] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(encode_ulid(0, zeros), "00000000000000000000000000");
  EXPECT_EQ(encode_ulid(1469918176385, zeros), "01ARYZ6S410000000000000000");
  EXPECT_EQ(encode_ulid(1469918176385, counting), "01ARYZ6S41041061050R3GG28A");
  // The largest 48-bit time starts with 7, not Z: 26 characters carry 130 bits and the id has 128,
  // so the first one holds three bits.
  EXPECT_EQ(encode_ulid((1ull << 48) - 1, ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
}

std::int64_t milliseconds_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time in the first ten characters of an id.
std::int64_t time_of(std::string_view id) {
  std::int64_t time = 0;
  // A character's position in the alphabet is its digit value. Ten digits of five bits make 50
  // bits, which fit in the result.
  for (const char c : id.substr(0, 10)) time = time * 32 + static_cast<std::int64_t>(std::string_view(crockford_alphabet).find(c));
  return time;
}

TEST(Ulid, FreshIdsCarryTheCurrentTimeAndDiffer) {
  std::set<std::string> random_parts;
  for (int i = 0; i < 1000; ++i) {
    const auto before = milliseconds_now();
    const std::string id = new_ulid();
    const auto after = milliseconds_now();
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of(crockford_alphabet), std::string::npos) << id;
    EXPECT_GE(time_of(id), before) << id;
    EXPECT_LE(time_of(id), after) << id;
    // The time part is cut off first, so ids made in different milliseconds cannot hide repeated
    // randomness.
    random_parts.insert(id.substr(10));
  }
  EXPECT_EQ(random_parts.size(), 1000u);
}

}  // namespace
}  // namespace korvane
