/*
 * Checks percent-encoding, decoding and UTF-8 validation by example. Decoding depends on
 * validation: escapes that are well formed but yield invalid UTF-8 are refused as a whole.
 */
#include "util/percent.hpp"
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("abc-._~XYZ019"), "abc-._~XYZ019");
  EXPECT_EQ(percent_encode("a b&c=d"), "a%20b%26c%3Dd");
  EXPECT_EQ(percent_encode("é/?#+"), "%C3%A9%2F%3F%23%2B");
  // The length is given because the first byte is a NUL, which would end a plain C string.
  EXPECT_EQ(percent_encode(std::string("\0\x7f", 2)), "%00%7F");
}

TEST(PercentDecode, DecodesOrRefuses) {
  struct Case {
    std::string_view input;
    bool plus_is_space;
    std::optional<std::string> expected;
  };
  // nullopt means refused, which differs from the empty string that empty input gives. A plus
  // turns into a space when the flag asks for it, and hex digits may be of either case.
  const Case cases[] = {
      {"a%20b", true, "a b"},
      {"a+b", true, "a b"},
      {"a+b", false, "a+b"},
      {"%C3%a9", true, "é"},
      {"%", true, std::nullopt},
      {"%4", true, std::nullopt},
      {"%zz", true, std::nullopt},
      {"%FF", true, std::nullopt},       // not UTF-8
      {"%ED%A0%80", true, std::nullopt}, // a surrogate
      {"", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.input, c.plus_is_space), c.expected) << c.input;
}

TEST(Utf8, ValidatesSequences) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
}

}  // namespace
}  // namespace korvane
