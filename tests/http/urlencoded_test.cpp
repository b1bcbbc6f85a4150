/*
 * Decodes form-encoded text against a list of expected fields, then checks the values kept and the
 * exact error texts. decode_fields gives either a set of fields to look up by name or a message
 * saying why the input was refused.
 */
#include "http/urlencoded.hpp"

#include <gtest/gtest.h>

namespace korvane::http {
namespace {

// The flag marks a field that must be present. Present but empty is enough: "client_id=" passes
// below and reads as "".
const FieldRule rules[] = {{"client_id", true}, {"state", false}};

TEST(DecodeFields, TakesKnownFieldsAndIgnoresTheRest) {
  auto decoded = decode_fields("client_id=abc&state=a+b%26c&extra=1&extra=2&&", rules);
  ASSERT_TRUE(decoded.ok());
  const DecodedFields& fields = decoded.value();
  EXPECT_EQ(fields.required("client_id"), "abc");
  ASSERT_NE(fields.find("state"), nullptr);
  EXPECT_EQ(*fields.find("state"), "a b&c");
  EXPECT_EQ(fields.find("extra"), nullptr);
}

TEST(DecodeFields, OptionalFieldsMayBeAbsentOrEmpty) {
  auto decoded = decode_fields("client_id=", rules);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value().required("client_id"), "");
  EXPECT_EQ(decoded.value().find("state"), nullptr);
  EXPECT_EQ(decoded.value().value_of("state"), std::nullopt);
}

// Names are decoded before duplicates are looked for, so client%5Fid and client_id count as the
// same field. A bad escape and a byte that is not UTF-8 share one message.
TEST(DecodeFields, RefusesWhatDoesNotFit) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "missing field client_id"},
      {"state=x", "missing field client_id"},
      {"client_id=a&client_id=b", "field client_id given twice"},
      {"client%5Fid=a&client_id=b", "field client_id given twice"},
      {"client_id=%zz", "malformed percent-encoding or text that is not UTF-8"},
      {"client_id=%FF", "malformed percent-encoding or text that is not UTF-8"},
  };
  for (const auto& [input, why] : cases) {
    auto decoded = decode_fields(input, rules);
    ASSERT_FALSE(decoded.ok()) << input;
    EXPECT_EQ(decoded.error(), why) << input;
  }
}

}  // namespace
}  // namespace korvane::http
