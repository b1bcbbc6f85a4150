#include "util/json_members.hpp"
#include "util/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

TEST(JsonCheck, AcceptsWhatTheDocumentParserAccepts) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::pair<std::string, bool> cases[] = {
      {"{}", true},
      {" [1, -0, 1.0, 1e400, 18446744073709551616] ", true},
      {R"("s")", true},
      {R"({"a":"\ud83d\ude00","a":2})", true},
      {nested(json_max_depth), true},
      {nested(json_max_depth + 1), false},
      {"", false},
      {" ", false},
      {"{", false},
      {"[1,]", false},
      {"{'a':1}", false},
      {"[1] [2]", false},
      {R"({"a":1}x)", false},
      {"[\"\xFF\"]", false},
      {R"(["\ud800"])", false},
      {"\xEF\xBB\xBF{}", false},
      {"// c\n1", false},
      {"[01]", false},
      {"nul", false},
  };
  for (const auto& [text, valid] : cases) {
    boost::system::error_code error;
    parse_json(text, error);
    EXPECT_EQ(!error, valid) << text;
    EXPECT_EQ(is_json(text), valid) << text;
  }
}

std::vector<std::pair<std::string_view, std::string_view>> members_of(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> found;
  JsonObjectMembers members(text);
  while (const auto member = members.next()) found.emplace_back(member->key, member->value);
  return found;
}

TEST(JsonMembers, EachMemberAsWritten) {
  const std::string_view text = R"( { "a" : 1.50 , "b\"}\\" : [ "]", { "}" : "\\" } ] ,"c":{ },"a" :true } )";
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {R"("a")", "1.50"}, {R"("b\"}\\")", R"([ "]", { "}" : "\\" } ])"}, {R"("c")", "{ }"}, {R"("a")", "true"}};
  EXPECT_TRUE(JsonObjectMembers(text).is_object());
  EXPECT_EQ(members_of(text), expected);

  EXPECT_TRUE(JsonObjectMembers(" {} ").is_object());
  EXPECT_TRUE(members_of("{}").empty());
  for (std::string_view other : {R"([{"a":1}])", R"("{\"a\":1}")", "1"}) {
    EXPECT_FALSE(JsonObjectMembers(other).is_object()) << other;
    EXPECT_TRUE(members_of(other).empty()) << other;
  }
}

TEST(JsonMembers, KeysAndStringsAreReadWithTheirEscapesDecoded) {
  const struct {
    std::string_view key;
    std::string_view name;
    bool same;
  } keys[] = {
      {R"("id")", "id", true},     {R"("i\u0064")", "id", true}, {R"("\u0069\u0064")", "id", true},
      {R"("id ")", "id", false},   {R"("\"id\"")", "id", false}, {R"("")", "", true},
  };
  for (const auto& c : keys) EXPECT_EQ(key_is(c.key, c.name), c.same) << c.key;

  const std::pair<std::string_view, std::optional<std::string_view>> strings[] = {
      {R"("kvr-1")", "kvr-1"},
      {R"("a\nb\\")", "a\nb\\"},
      {R"("\u00e9\ud83d\ude00")", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"1", std::nullopt},
      {"null", std::nullopt},
      {R"({"a":"b"})", std::nullopt},
  };
  for (const auto& [value, text] : strings) {
    std::string scratch;
    EXPECT_EQ(json_string(value, scratch), text) << value;
  }
}

TEST(JsonMembers, TheLastOfAKeyIsTheOneThatCounts) {
  const std::string_view object = R"({"id":1,"x":{"id":2},"i\u0064":3})";
  EXPECT_EQ(last_member(object, "id"), "3");
  EXPECT_EQ(last_member(object, "x"), R"({"id":2})");
  EXPECT_EQ(last_member(object, "y"), std::nullopt);
  EXPECT_EQ(last_member(R"([{"id":1}])", "id"), std::nullopt);
}

}  // namespace
}  // namespace korvane
