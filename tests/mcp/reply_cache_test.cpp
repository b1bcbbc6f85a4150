/*
 * Checks which answers are picked out for saving, passing one digest table through all the calls
 * so that a result can depend on what earlier calls recorded.
 */
#include "mcp/reply_cache.hpp"

#include "util/json_writer.hpp"

#include "support/json.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using testing::parse;

Grant grant_for_device(bool read_only) {
  Grant grant;
  grant.device_id = "d";
  grant.scope.read_only = read_only;
  return grant;
}

TEST(AnswersToSave, OnlyChangedInitializeAndFullToolListResults) {
  ReplyDigestTable digests;
  const auto initialize = parse(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"x"}})");
  const auto tools = parse(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})");

  const auto first = answers_to_save(digests, grant_for_device(false), "initialize", initialize);
  ASSERT_TRUE(first);
  EXPECT_EQ(write_json(*first->initialize_result), R"({"protocolVersion":"x"})");
  EXPECT_FALSE(first->tools_result);
  EXPECT_FALSE(answers_to_save(digests, grant_for_device(false), "initialize", initialize)) << "unchanged";

  // The refused read-only list comes before the full list with the same body, so the pair also
  // shows that a refusal leaves nothing behind that would make the next call look unchanged.
  EXPECT_FALSE(answers_to_save(digests, grant_for_device(true), "tools/list", tools)) << "a read-only list";
  const auto listed = answers_to_save(digests, grant_for_device(false), "tools/list", tools);
  ASSERT_TRUE(listed);
  EXPECT_EQ(write_json(*listed->tools_result), R"({"tools":[]})");

  // These fail for three reasons: a method that is not saved, an error in place of a result, and a
  // result that is an array rather than an object.
  const std::pair<std::string_view, std::string_view> never_saved[] = {
      {"tools/call", R"({"jsonrpc":"2.0","id":3,"result":{"content":[]}})"},
      {"initialize", R"({"jsonrpc":"2.0","id":4,"error":{"code":1}})"},
      {"initialize", R"({"jsonrpc":"2.0","id":5,"result":[1]})"},
  };
  for (const auto& [method, answer] : never_saved) {
    EXPECT_FALSE(answers_to_save(digests, grant_for_device(false), method, parse(answer))) << answer;
  }
}

}  // namespace
}  // namespace korvane
