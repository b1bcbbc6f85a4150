/*
 * Checks two ways of looking into JSON text without building a document: check_json, which
 * validates the text and reports what stands at chosen paths, and JsonObjectMembers, which steps
 * through the members of one object as written. Validity is held against parse_json on the same
 * texts, so the two must agree on what JSON is. The last test covers key_is, which matches the raw
 * keys that the member walk yields.
 */
#include "util/json_members.hpp"
#include "util/json_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace korvane {
namespace {

TEST(JsonCheck, AcceptsWhatTheDocumentParserAccepts) {
  // nested(2) gives "[[]]". The cases use the depth limit itself, which must pass, and one level
  // more, which must fail.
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
    // With no paths and no findings to fill, only the verdict on the text is left to compare.
    EXPECT_EQ(check_json(text, {}, {}), valid) << text;
  }
}

constexpr std::string_view id_path[] = {"id"};
constexpr std::string_view error_path[] = {"error"};
constexpr std::string_view status_path[] = {"result", "structuredContent", "status"};
// A finding has the same index as its path here, so this order must match the id, error, status
// order of `expected` below.
constexpr JsonPath watched[] = {id_path, error_path, status_path};

// What the parsed document has at each path: the last of a key written twice, and what is under it.
TEST(JsonCheck, FindsWhatTheParsedDocumentHasAtItsPaths) {
  using Finding = std::pair<std::size_t, std::optional<std::string>>;
  // A Finding pairs the number of members met at a path with the string the last of them holds, if
  // it is one. {"id":"x","id":7} gives 2 and no string; the other way round it gives 2 and "x".
  // When an enclosing object is written again the count starts over, so a second "result" that is
  // empty leaves the status at 0.
  const struct {
    std::string_view text;
    Finding id, error, status;
  } cases[] = {
      {R"({"id":"kvr-1","result":{"structuredContent":{"status":"device_offline"}}})", {1, "kvr-1"}, {}, {1, "device_offline"}},
      {R"( { "i\u0064" : "\u006bvr-\"1" , "error" : null } )", {1, "kvr-\"1"}, {1, {}}, {}},
      {R"({"id":"x","id":7})", {2, {}}, {}, {}},
      {R"({"id":7,"id":"x"})", {2, "x"}, {}, {}},
      {R"({"result":{"id":"no","structuredContent":{"status":"device_offline"}},"result":{},"items":[{"id":1}]})", {}, {}, {}},
      {R"({"result":{"structuredContent":{"status":"x","st\u0061tus":["device_offline"]}}})", {}, {}, {2, {}}},
      {R"({"result":{"structuredContent":{"status":"x"},"structuredContent":{"status":"device_\u006fffline"}}})", {}, {}, {1, "device_offline"}},
      {R"({"result":[{"structuredContent":{"status":"x"}}],"error":{"id":1}})", {}, {1, {}}, {}},
      {R"([{"id":1,"error":2}])", {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Made anew for each text, so no count carries over from the case before.
    std::array<JsonPathFinding, std::size(watched)> found;
    // Stops the test on a rejected text, since the findings would then mean nothing.
    ASSERT_TRUE(check_json(c.text, watched, found)) << c.text;
    const Finding expected[] = {c.id, c.error, c.status};
    for (std::size_t path = 0; path < found.size(); ++path) {
      EXPECT_EQ(Finding(found[path].members, found[path].string), expected[path]) << c.text << " path " << path;
    }
  }
}

// The result holds views, not copies, and is used after the local reader is gone, so `text` must
// stay alive as long as the result.
std::vector<std::pair<std::string_view, std::string_view>> members_of(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> found;
  JsonObjectMembers members(text);
  while (const auto member = members.next()) found.emplace_back(member->key, member->value);
  return found;
}

TEST(JsonMembers, EachMemberAsWritten) {
  // The brackets, braces and escaped quotes inside strings must not end a key or value early. The
  // number keeps its trailing zero, the space inside "{ }" stays, and the repeated "a" is reported
  // both times.
  const std::string_view text = R"( { "a" : 1.50 , "b\"}\\" : [ "]", { "}" : "\\" } ] ,"c":{ },"a" :true } )";
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {R"("a")", "1.50"}, {R"("b\"}\\")", R"([ "]", { "}" : "\\" } ])"}, {R"("c")", "{ }"}, {R"("a")", "true"}};
  EXPECT_TRUE(JsonObjectMembers(text).is_object());
  EXPECT_EQ(members_of(text), expected);

  EXPECT_TRUE(JsonObjectMembers(" {} ").is_object());
  EXPECT_TRUE(members_of("{}").empty());
  // An array holding an object, a string that spells one and a bare number must all yield no
  // members.
  for (std::string_view other : {R"([{"a":1}])", R"("{\"a\":1}")", "1"}) {
    EXPECT_FALSE(JsonObjectMembers(other).is_object()) << other;
    EXPECT_TRUE(members_of(other).empty()) << other;
  }
}

// The key is given with its quotes and escapes, the name as plain text. A key whose escapes decode
// to quotes around id therefore differs from id.
TEST(JsonMembers, KeysAreComparedWithTheirEscapesDecoded) {
  const struct {
    std::string_view key;
    std::string_view name;
    bool same;
  } keys[] = {
      {R"("id")", "id", true},     {R"("i\u0064")", "id", true}, {R"("\u0069\u0064")", "id", true},
      {R"("id ")", "id", false},   {R"("\"id\"")", "id", false}, {R"("")", "", true},
  };
  for (const auto& c : keys) EXPECT_EQ(key_is(c.key, c.name), c.same) << c.key;
}

}  // namespace
}  // namespace korvane
