/*
 * Checks which methods the relay lets through and how a grant's scope is written into a message.
 * Stamping works on the parsed message in place, and the result is compared as text, so keys that
 * are not concerned must keep both value and position.
 */
#include "mcp/policy.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

#include "support/json.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using testing::parse;

TEST(MethodAllowed, AllowListAndNotifications) {
  // Notifications are allowed by prefix, so even the bare "notifications/" passes, while the word
  // without its slash is refused below.
  for (std::string_view method :
       {"initialize", "ping", "tools/list", "tools/call", "logging/setLevel", "completion/complete", "prompts/list",
        "prompts/get", "resources/list", "resources/read", "resources/templates/list", "notifications/initialized",
        "notifications/cancelled", "notifications/"}) {
    EXPECT_TRUE(method_allowed(method)) << method;
  }
  // Other names must match exactly: a trailing space, a capital letter or an extra path segment is
  // enough for a refusal.
  for (std::string_view method : {"notification/x", "ping ", "Tools/list", "sampling/createMessage", "", "notifications",
                                  "resources/subscribe", "tools/call/x"}) {
    EXPECT_FALSE(method_allowed(method)) << method;
  }
}

TEST(StampScope, AddsOrReplacesOnlyTheRelayScope) {
  Grant grant;
  grant.connection = "01CONN";
  grant.scope = RelayScope{{"work", "home"}, true};
  // The tools/call and tools/list messages are stamped, while resources/read, a method that is not
  // a string and an array stay untouched. Where params or _meta is not an object, it is replaced
  // by one, so [1,2] and 5 are lost. A scope sent by the client is overwritten where it stands,
  // between progressToken and z, so the grant alone decides what the device is told.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[1,2]})",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"_meta":{"io.korvane/relay_scope":)"
       R"({"grant_id":"01CONN","read_only":true,"partitions":["work","home"]}}}})"},
      {R"({"method":"tools/list","id":2})",
       R"({"method":"tools/list","id":2,"params":{"_meta":{"io.korvane/relay_scope":)"
       R"({"grant_id":"01CONN","read_only":true,"partitions":["work","home"]}}}})"},
      {R"({"method":"tools/call","params":{"name":"recall","_meta":{"progressToken":7,)"
       R"("io.korvane/relay_scope":"forged","z":1},"arguments":{}}})",
       R"({"method":"tools/call","params":{"name":"recall","_meta":{"progressToken":7,"io.korvane/relay_scope":)"
       R"({"grant_id":"01CONN","read_only":true,"partitions":["work","home"]},"z":1},"arguments":{}}})"},
      {R"({"method":"tools/call","params":{"_meta":5}})",
       R"({"method":"tools/call","params":{"_meta":{"io.korvane/relay_scope":{"grant_id":"01CONN","read_only":true,)"
       R"("partitions":["work","home"]}}}})"},
      {R"({"method":"resources/read","params":{"uri":"x"}})", R"({"method":"resources/read","params":{"uri":"x"}})"},
      {R"({"method":7,"params":{}})", R"({"method":7,"params":{}})"},
      {R"([1])", R"([1])"},
  };
  for (const auto& [input, expected] : cases) {
    boost::json::value message = parse(input);
    stamp_scope(message, grant);
    EXPECT_EQ(write_json(message), expected) << input;
  }
}

}  // namespace
}  // namespace korvane
