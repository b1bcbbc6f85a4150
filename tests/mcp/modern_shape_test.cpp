/*
 * Checks the translation between a device's messages and those of a client on the 2026-07-28
 * revision. Replies are reshaped in two ways that must agree: on the parsed document, or by
 * writing the additions into the device's own text, which gives nothing where the text cannot take
 * them. In the other direction, requests lose the reserved keys, and an initialize result is
 * turned into a discover result. The checks against written JSON fix the order of members too.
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
  // The tools/list and resources/read results also gain ttlMs and cacheScope; tools/call gets only
  // what it lacks of resultType and _meta. Members already there keep their place, so a device's
  // _meta is extended where it stands. Of the errors, -32002 on resources/read becomes -32602 and
  // -32000 passes unchanged. A result that asks for input is replaced by an error.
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
  // Without server info no _meta is written at all.
  EXPECT_EQ(write_json(reply_for_modern_client(json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"), "prompts/get",
                                               nullptr)),
            R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete"}})");
}

// The shape written into the device's own text: the same document as the shape made on the parsed
// reply, with the device's bytes kept around what is added; or, for what the text cannot take in
// place, nothing, and the document path then.
TEST(ModernShape, TheShapeWrittenIntoTheTextIsTheDocumentsAndKeepsTheDevicesBytes) {
  const std::string server_info = R"({"name":"s","version":"1"})";
  // in_text is false where an addition would meet something already there: a member of that name,
  // a key given twice even if once in escapes, a _meta that is no object, or an error code to be
  // changed. Even a correct "resultType" is left to the document path. A missing result, or one
  // that is no object, is still taken by the text path.
  const struct {
    std::string_view method;
    std::string_view reply;
    bool in_text;
  } cases[] = {
      {"tools/list", R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})", true},
      {"tools/call", R"({ "jsonrpc" : "2.0" , "result" : { "content" : [ 1.0, 1e20, -0 ] } , "id" : 7 })", true},
      {"resources/read", R"({"jsonrpc":"2.0","id":1,"result":{"contents":[],"_meta":{"k":"\u00e9"}}})", true},
      {"prompts/get", R"({"jsonrpc":"2.0","id":1,"result":{ }})", true},
      {"prompts/get", R"({"jsonrpc":"2.0","id":1,"result":{"_meta":{ }}})", true},
      {"tools/call", R"({"jsonrpc":"2.0","id":1,"result":[1]})", true},
      {"tools/call", R"({"jsonrpc":"2.0","id":1})", true},
      {"tools/call", R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"resultType":"complete"}})", false},
      {"tools/list", R"({"jsonrpc":"2.0","id":1,"result":{"tools":[],"ttlMs":5}})", false},
      {"tools/call", R"({"jsonrpc":"2.0","id":1,"result":{"_meta":[]}})", false},
      {"tools/call", R"({"jsonrpc":"2.0","id":1,"result":{"_meta":{},"_m\u0065ta":{}}})", false},
      {"tools/call", R"({"jsonrpc":"2.0","id":1,"result":{"_meta":{"io.modelcontextprotocol/serverInfo":1}}})", false},
      {"tools/call", R"({"jsonrpc":"2.0","id":1,"result":{},"result":{}})", false},
      {"tools/call", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"m"}})", false},
  };
  for (const auto& c : cases) {
    const auto text = reply_text_for_modern_client(c.reply, c.method, server_info);
    ASSERT_EQ(text.has_value(), c.in_text) << c.reply;
    if (!text) continue;
    const json::value info = json::parse(server_info);
    // Boost.JSON compares objects without regard to the order of members, so the two ways may
    // place the additions differently.
    EXPECT_EQ(json::parse(*text), reply_for_modern_client(json::parse(c.reply), c.method, &info)) << *text;
    // What the device wrote before the result's last member ends is still there, byte for byte.
    const auto content = c.reply.find(R"("content")");
    // Equal documents could still be spelled differently; this prefix shows that the spaces and
    // the numbers 1.0, 1e20 and -0 stayed as written. Searched with its quotes, "content" does not
    // match "contents".
    if (content != std::string_view::npos) {
      EXPECT_TRUE(text->starts_with(c.reply.substr(0, c.reply.find(']', content) + 1))) << *text;
    }
  }
  // A comma is needed only after an existing member: {"a":1} gets one, the empty results above do
  // not.
  EXPECT_EQ(reply_text_for_modern_client(R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})", "tools/call", ""),
            R"({"jsonrpc":"2.0","id":1,"result":{"a":1,"resultType":"complete"}})");
}

TEST(ModernShape, TheDeviceGetsNoReservedKey) {
  // Keys beginning with "io.modelcontextprotocol/" go, while "progressToken" and "x/y" stay. A
  // _meta left empty is removed as well, but params left empty stays as {}.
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
  const json::value initialize = json::parse(
      R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":true},"resources":{"subscribe":true,)"
      R"("listChanged":true},"logging":{},"tasks":{"list":{}},"completions":{},"experimental":{"x":{}}},)"
      R"("serverInfo":{"name":"s","version":"2"},"instructions":"Use it."})");
  // Change notices and subscriptions are dropped from tools and resources, leaving {}; logging,
  // tasks and experimental go entirely. The device's protocol version is not carried over, and its
  // serverInfo moves into _meta.
  EXPECT_EQ(write_json(discover_result(initialize.as_object())),
            R"({"supportedVersions":["2026-07-28"],"capabilities":{"tools":{},"resources":{},"completions":{}},)"
            R"("instructions":"Use it.","resultType":"complete","ttlMs":0,"cacheScope":"private",)"
            R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"s","version":"2"}}})");
}

}  // namespace
}  // namespace korvane
