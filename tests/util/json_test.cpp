/*
 * Checks the JSON reader and writer, often as a pair: text is parsed, written again and compared
 * with the exact expected bytes. The last test keeps many parsed messages alive to show that their
 * storages do not mix.
 */
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

// A parse error is recorded without ending the test, so the remaining cases still run.
std::string round_trip(std::string_view text) {
  boost::system::error_code error;
  const boost::json::value value = parse_json(text, error);
  EXPECT_FALSE(error) << text << ": " << error.message();
  return write_json(value);
}

// A number written with a fraction or exponent stays a double, so 1E0 comes back as 1.0 and not as
// 1. The last two cases are the largest unsigned and the smallest signed 64-bit integer, which a
// detour through double would round.
TEST(JsonWriter, NumbersReadAsTheyWereWritten) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[1.0]", "[1.0]"},
      {"[0.1]", "[0.1]"},
      {"[1E0]", "[1.0]"},
      {"[2.5e-7]", "[2.5e-07]"},
      {"[-0.0]", "[-0.0]"},
      {"[1e20]", "[1e+20]"},
      {"[123456789.125]", "[123456789.125]"},
      {"[5,-7,0]", "[5,-7,0]"},
      {"[18446744073709551615]", "[18446744073709551615]"},
      {"[-9223372036854775808]", "[-9223372036854775808]"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(round_trip(input), expected);
}

TEST(JsonWriter, CompactWithMembersInInsertionOrder) {
  EXPECT_EQ(round_trip(R"( { "z" : 1 , "a" : [ true , false , null ] , "m" : { } } )"),
            R"({"z":1,"a":[true,false,null],"m":{}})");

  boost::json::object object;
  object["jsonrpc"] = "2.0";
  object["id"] = nullptr;
  object["error"] = boost::json::object{};
  EXPECT_EQ(write_json(object), R"({"jsonrpc":"2.0","id":null,"error":{}})");
}

// Control characters below 0x20 are escaped, while '/', 0x7f and UTF-8 text pass unchanged. In the
// second case the surrogates d83d and de00 join into U+1F600, written as four UTF-8 bytes.
TEST(JsonWriter, EscapesStringsByTheJsonRules) {
  EXPECT_EQ(write_json(boost::json::string("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f é")),
            "\"q\\\"b\\\\s/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f é\"");
  EXPECT_EQ(round_trip(R"(["\u00e9\ud83d\ude00"])"), "[\"é\xF0\x9F\x98\x80\"]");
}

TEST(JsonReader, AllowsDeepNestingUpToItsLimit) {
  // A depth of 2 gives "[[]]". Testing the limit and one above it pins the boundary exactly.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  boost::system::error_code error;
  parse_json(nested(json_max_depth), error);
  EXPECT_FALSE(error);
  parse_json(nested(json_max_depth + 1), error);
  EXPECT_TRUE(error);
}

TEST(JsonReader, RefusesWhatIsNotStrictJson) {
  for (std::string_view text : {"{", "[1,]", "{'a':1}", "[1] [2]", "[\"\xFF\"]", "// c\n1", ""}) {
    boost::system::error_code error;
    parse_json(text, error);
    EXPECT_TRUE(error) << text;
  }
}

// Messages of every size, alive at once and one after another, each keeps its own content.
TEST(JsonReader, MessageStoragesKeepTheirMessagesApart) {
  std::vector<std::string> texts;
  for (std::size_t length : {0, 10, 1'500, 2'100, 9'000}) {
    texts.push_back(R"({"id":)" + std::to_string(length) + R"(,"text":")" + std::string(length, 'a') + R"("})");
  }
  for (int turn = 0; turn < 3; ++turn) {
    // Holds all messages of a turn until its end, so a storage handed out twice would overwrite a
    // message checked below.
    std::vector<boost::json::value> alive;
    for (const std::string& text : texts) {
      boost::system::error_code error;
      alive.push_back(parse_json(text, error, message_storage()));
      ASSERT_FALSE(error);
      // Adding a member makes the parsed value allocate again, so growth is tested as well as
      // parsing.
      alive.back().as_object()["stamp"] = turn;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Drops the closing brace and appends the stamp: in turn 1, {"id":0,"text":""} becomes
      // {"id":0,"text":"","stamp":1}.
      EXPECT_EQ(write_json(alive[i]), texts[i].substr(0, texts[i].size() - 1) + R"(,"stamp":)" +
                                          std::to_string(turn) + "}");
    }
  }
}

}  // namespace
}  // namespace korvane
