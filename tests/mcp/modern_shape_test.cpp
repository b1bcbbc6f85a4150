/*
 * Covers the translation between a modern client and the device in both directions. Requests lose
 * the reserved _meta keys on their way to the device, replies gain the fields the newer revision
 * expects, and an initialize result is turned into a discovery result. Everything is compared as
 * written JSON, so the order of keys matters as much as their values.
 */
#include "mcp/modern_shape.hpp"

#include "util/json_writer.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace korvane {
namespace {

namespace json = boost::json;

TEST(ModernShape, RepliesTakeTheRevisionsShape) {
  const json::value server_info = json::parse(R"({"name":"s","version":"1"})");
  // Only the list and read results here gain ttlMs and cacheScope; tools/call does not. An
  // existing _meta keeps its place and its own keys, with the server info added behind them, and a
  // resultType already present is not written twice. A resource error of -32002 becomes -32602,
  // other codes such as -32000 pass unchanged, and a result that asks for input is replaced by an
  // error under the same id.
  const struct {
    std::string_view method;
    std::string_view reply;
    std::string_view reshaped;
  } cases[] = {
      {"tools/list", R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[],"resultType":"complete","ttlMs":0,"cacheScope":"private",)"
       R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"s","version":"1"}}}})"},
      {"resources/read", R"({"jsonrpc":"2.0","id":1,"result":{"contents":[],"_meta":{"k":1}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"contents":[],"_meta":{"k":1,)"
       R"("io.modelcontextprotocol/serverInfo":{"name":"s","version":"1"}},"resultType":"complete","ttlMs":0,)"
       R"("cacheScope":"private"}})"},
      {"tools/call", R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"resultType":"complete"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"resultType":"complete",)"
       R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"s","version":"1"}}}})"},
      {"resources/read", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"Resource not found"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Resource not found"}})"},
      {"tools/call", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"m"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"m"}})"},
      {"tools/call", R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"input_required","inputRequests":{}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Korvane on that computer gave an answer the )"
       R"(relay cannot pass on.","data":{"status":"unsupported_answer"}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(reply_for_modern_client(json::parse(c.reply), c.method, &server_info)), c.reshaped)
        << c.method << " " << c.reply;
  }
  // Without server info no _meta is added at all, not even an empty one.
  EXPECT_EQ(write_json(reply_for_modern_client(json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"), "prompts/get",
                                               nullptr)),
            R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete"}})");
}

TEST(ModernShape, TheDeviceGetsNoReservedKey) {
  // A _meta left without keys is removed, but params stays even when that empties it. The
  // remaining keys must keep their order. A plain erase on a Boost.JSON object moves the last key
  // into the gap, which in the second case would put x/y before progressToken.
  const struct {
    std::string_view request;
    std::string_view for_device;
  } cases[] = {
      {R"({"id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
       R"("io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"id":1,"method":"tools/list","params":{}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"a","_meta":{"io.modelcontextprotocol/logLevel":"info",)"
       R"("progressToken":3,"io.modelcontextprotocol/clientInfo":{},"x/y":1},"arguments":{}}})",
       R"({"id":1,"method":"tools/call","params":{"name":"a","_meta":{"progressToken":3,"x/y":1},"arguments":{}}})"},
      {R"({"id":1,"method":"prompts/get","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"},)"
       R"("name":"p"}})",
       R"({"id":1,"method":"prompts/get","params":{"name":"p"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(request_for_device(json::parse(c.request))), c.for_device);
}

TEST(ModernShape, DiscoverKeepsOnlyWhatTheRelayCarries) {
  // The listChanged and subscribe flags are stripped, which leaves tools and resources as empty
  // objects, while logging, tasks and experimental vanish entirely. The device's own protocol
  // version is not passed on, and its serverInfo moves into _meta.
  const json::value initialize = json::parse(
      R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":true},"resources":{"subscribe":true,)"
      R"("listChanged":true},"logging":{},"tasks":{"list":{}},"completions":{},"experimental":{"x":{}}},)"
      R"("serverInfo":{"name":"s","version":"2"},"instructions":"Use it."})");
  EXPECT_EQ(write_json(discover_result(initialize.as_object())),
            R"({"supportedVersions":["2026-07-28"],"capabilities":{"tools":{},"resources":{},"completions":{}},)"
            R"("instructions":"Use it.","resultType":"complete","ttlMs":0,"cacheScope":"private",)"
            R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"s","version":"2"}}})");
}

}  // namespace
}  // namespace korvane
