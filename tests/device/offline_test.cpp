/*
 * Checks what the relay answers for a device that is offline. device_info prepares the initialize
 * and tools/list results, each from the device's saved answer if that parses and otherwise from a
 * tool snapshot compiled into the relay, and leaves out tools the connection's scope does not
 * allow. offline_or_fallback then chooses by method between those results, an empty ping result
 * and a notice that the device is offline. Many answers are compared as written JSON text, so the
 * order of their members counts.
 */
#include "device/offline.hpp"

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/jsonrpc.hpp"

#include "support/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>

// Must be declared before namespace korvane opens: inside it, this line would name a different
// function, korvane::embedded_tool_snapshot.
std::string_view embedded_tool_snapshot();

namespace korvane {
namespace {

namespace json = boost::json;

using testing::parse;

Grant grant_named(std::string device_name) {
  Grant grant;
  grant.device_name = std::move(device_name);
  return grant;
}

// The result of tool_name is dereferenced without a check, so this suits only lists in which each
// tool has a text name. Lists with a numeric or missing name are compared as JSON text instead.
std::vector<std::string> names_of(const json::value& tools_result) {
  std::vector<std::string> names;
  for (const auto& tool : tools_result.at("tools").as_array()) names.emplace_back(*tool_name(tool));
  return names;
}

// The tools of the snapshot compiled into the relay whose annotations say they only read, in its order.
std::vector<std::string> read_only_tools_of_the_snapshot() {
  std::vector<std::string> names;
  const json::value snapshot = parse(embedded_tool_snapshot());
  // "tools" appears twice because the snapshot holds a whole tools/list result under that key, and
  // the result has its own "tools" array.
  for (const auto& tool : snapshot.at("tools").at("tools").as_array()) {
    if (tool.at("annotations").at("readOnlyHint") == true) names.emplace_back(tool.at("name").as_string());
  }
  return names;
}

// Compares the snapshot with a table written out by hand, so a changed snapshot needs the matching
// change here. Default saved answers hold nothing, which makes both results come from the
// snapshot.
TEST(ToolSnapshot, FourteenToolsAsTheAppListsThem) {
  const DeviceInfo info = device_info(SavedAnswers{}, RelayScope{});
  ASSERT_TRUE(info.initialize_result);
  EXPECT_EQ(info.initialize_result->at("protocolVersion"), "2025-06-18");
  EXPECT_EQ(write_json(info.initialize_result->at("capabilities")), R"({"tools":{}})");
  // Only the length of the instructions is bounded, between 2000 and 3000 bytes, so their wording
  // can change without touching this test.
  const auto instructions = info.initialize_result->at("instructions").as_string().size();
  EXPECT_GT(instructions, 2'000u);
  EXPECT_LT(instructions, 3'000u);

  ASSERT_TRUE(info.tools_result);
  EXPECT_EQ(names_of(*info.tools_result),
            (std::vector<std::string>{"diagnostics", "expand", "forget", "list_memories", "partition_archive",
                                      "partition_create", "partition_list", "partition_rename", "partition_restore",
                                      "partition_use", "ping", "recall", "remember", "usage"}));
  // `optional` counts the properties that are not required. For "expand", one required and three
  // optional ones mean that its schema must list 1 + 3 = 4 properties.
  const struct {
    std::string_view name, title;
    bool read_only, destructive, idempotent;
    std::vector<std::string> required;
    std::size_t optional;
  } expected[] = {
      {"diagnostics", "Run diagnostics", true, false, true, {}, 0},
      {"expand", "Expand a memory", true, false, true, {"key"}, 3},
      {"forget", "Forget a memory", false, true, true, {"key"}, 1},
      {"list_memories", "List memories", true, false, true, {}, 10},
      {"partition_archive", "Archive a partition", false, true, true, {"id"}, 0},
      {"partition_create", "Create a partition", false, false, false, {"display_name"}, 0},
      {"partition_list", "List partitions", true, false, true, {}, 1},
      {"partition_rename", "Rename a partition", false, false, true, {"id", "display_name"}, 0},
      {"partition_restore", "Restore a partition", false, false, true, {"id"}, 0},
      {"partition_use", "Use a partition", false, false, true, {"partition"}, 0},
      {"ping", "Check that Korvane is reachable", true, false, true, {}, 0},
      {"recall", "Recall memories", true, false, true, {"query"}, 16},
      {"remember", "Save a memory", false, false, false, {"text"}, 8},
      {"usage", "Show usage", true, false, true, {}, 2},
  };
  const auto& tools = info.tools_result->at("tools").as_array();
  // Tools and table rows are paired by position, so the table must keep the order and the length
  // of the name list above.
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& tool = tools[i].as_object();
    const auto& want = expected[i];
    EXPECT_EQ(tool.at("title").as_string(), want.title);
    EXPECT_FALSE(tool.at("description").as_string().empty());
    const auto& annotations = tool.at("annotations").as_object();
    EXPECT_EQ(annotations.at("title").as_string(), want.title);
    EXPECT_EQ(annotations.at("readOnlyHint"), want.read_only) << want.name;
    EXPECT_EQ(annotations.at("destructiveHint"), want.destructive) << want.name;
    EXPECT_EQ(annotations.at("idempotentHint"), want.idempotent) << want.name;
    EXPECT_EQ(annotations.at("openWorldHint"), false);

    const auto& input = tool.at("inputSchema").as_object();
    EXPECT_EQ(input.at("type"), "object");
    std::vector<std::string> required;
    // A schema may leave "required" out when nothing is required; the list then stays empty and
    // matches an empty row.
    if (const auto* list = input.if_contains("required")) {
      for (const auto& name : list->as_array()) required.emplace_back(name.as_string());
    }
    EXPECT_EQ(required, want.required) << want.name;
    EXPECT_EQ(input.at("properties").as_object().size(), want.required.size() + want.optional) << want.name;

    // Every output schema also admits the relay's offline answer.
    const auto& output = tool.at("outputSchema").as_object();
    EXPECT_EQ(output.at("type"), "object");
    const auto& alternatives = output.at("anyOf").as_array();
    // Compares written text, so "required" has to come before "properties" in the snapshot. This
    // alternative is what lets the structuredContent of an offline tools/call answer fit the
    // tool's own schema.
    EXPECT_TRUE(std::any_of(alternatives.begin(), alternatives.end(), [](const json::value& alternative) {
      return write_json(alternative) ==
             R"({"required":["status","hint"],"properties":{"status":{"const":"device_offline"}}})";
    })) << want.name;
  }
}

TEST(OfflineTools, ScopeAndSecretToolsAreLeftOut) {
  // A read-only connection is offered exactly the tools the app marks as only reading.
  const DeviceInfo read_only = device_info(SavedAnswers{}, RelayScope{{}, true});
  const std::vector<std::string> reading_tools = read_only_tools_of_the_snapshot();
  EXPECT_EQ(names_of(*read_only.tools_result), reading_tools);
  // Guards the comparison above: if the snapshot marked every tool as reading, leaving nothing out
  // would pass it as well.
  EXPECT_LT(reading_tools.size(), names_of(*device_info(SavedAnswers{}, RelayScope{}).tools_result).size());

  // A saved list that mixes the cases. The two secret tools go in either scope, and "remember"
  // goes only for a read-only connection. Entries whose name is a number or missing stay in both,
  // and so does nextCursor.
  const std::string cached =
      R"({"tools":[{"name":"secret_list"},{"name":"recall"},{"name":5},{"title":"no name"},{"name":"secret_request"},)"
      R"({"name":"remember"}],"nextCursor":"c"})";
  const SavedAnswers saved{std::nullopt, cached};
  EXPECT_EQ(write_json(*device_info(saved, RelayScope{}).tools_result),
            R"({"tools":[{"name":"recall"},{"name":5},{"title":"no name"},{"name":"remember"}],"nextCursor":"c"})");
  EXPECT_EQ(write_json(*device_info(saved, RelayScope{{}, true}).tools_result),
            R"({"tools":[{"name":"recall"},{"name":5},{"title":"no name"}],"nextCursor":"c"})");
  // A result without a "tools" array has nothing to leave out and comes back unchanged.
  EXPECT_EQ(write_json(offline_tools(RelayScope{}, parse(R"({"other":1})"))), R"({"other":1})");
}

// The two answers fall back independently: here initialize is the saved one while the tool list
// still comes from the snapshot.
TEST(DeviceInfo, SavedAnswersComeBeforeTheSnapshot) {
  const DeviceInfo info = device_info(SavedAnswers{R"({"protocolVersion":"x"})", std::nullopt}, RelayScope{});
  EXPECT_EQ(write_json(*info.initialize_result), R"({"protocolVersion":"x"})");
  EXPECT_EQ(info.tools_result->at("tools").as_array().size(), 14u);

  // A stored text that does not parse counts as none.
  const DeviceInfo unreadable = device_info(SavedAnswers{"{\"protocolVersion\":", "[1,"}, RelayScope{});
  EXPECT_EQ(write_json(*unreadable.initialize_result), write_json(*device_info(SavedAnswers{}, RelayScope{}).initialize_result));
  EXPECT_EQ(unreadable.tools_result->at("tools").as_array().size(), 14u);
}

// The last argument says whether the call may already have run on the device. Only tools/call
// mentions it: resources/list is asked with true and still gets the plain sentence. The id returns
// with its own JSON type, be it number, string or null.
TEST(OfflineOrFallback, AnswersByMethod) {
  const DeviceInfo info = device_info(SavedAnswers{}, RelayScope{});
  const Grant grant = grant_named("Your computer");
  const std::string offline =
      "Your computer is offline, so Korvane can't reach its memories right now. Open Korvane on that computer (or wake "
      "it), then try again.";
  const std::string may_have_run = " This call may already have run on that computer, so check before trying it again.";

  EXPECT_EQ(write_json(offline_or_fallback(7, grant, "ping", info, false)), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(offline_or_fallback("i", grant, "initialize", info, true).at("result").at("protocolVersion"), "2025-06-18");
  EXPECT_EQ(offline_or_fallback("i", grant, "initialize", info, true).at("id"), "i");
  EXPECT_EQ(offline_or_fallback(nullptr, grant, "tools/list", info, false).at("result").at("tools").as_array().size(),
            14u);

  for (bool ran : {false, true}) {
    const std::string hint = offline + (ran ? may_have_run : "");
    const std::string structured = R"({"status":"device_offline","hint":")" + hint + R"("})";
    // A tool answer carries the same object twice, as structuredContent and as text inside a JSON
    // string. The expected text is escaped by hand, and quotes are enough because the hint holds
    // no backslash or control character.
    std::string escaped_text;
    for (char c : structured) escaped_text += c == '"' ? std::string("\\\"") : std::string(1, c);
    EXPECT_EQ(write_json(offline_or_fallback(3, grant, "tools/call", info, ran)),
              R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":")" + escaped_text +
                  R"("}],"structuredContent":)" + structured + R"(,"isError":false}})");
  }
  // A method with no prepared result gets a JSON-RPC error, while tools/call above gets an
  // ordinary result with isError false.
  EXPECT_EQ(write_json(offline_or_fallback(4, grant, "resources/list", info, true)),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":")" + offline +
                R"(","data":{"status":"device_offline"}}})");
  // With no tool list at hand, even tools/list gets the offline error instead of an empty list.
  EXPECT_EQ(offline_or_fallback(5, grant, "tools/list", DeviceInfo{}, false).at("error").at("data").at("status"),
            "device_offline");
}

}  // namespace
}  // namespace korvane
