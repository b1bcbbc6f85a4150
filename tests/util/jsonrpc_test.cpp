/*
 * Checks the exact text of JSON-RPC error replies and which parameters yield a tool name.
 */
#include "util/jsonrpc.hpp"
#include "util/json_writer.hpp"

#include "support/json.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using testing::parse;

// Comparing whole strings fixes the member order too. The ids are a string, null and an object, to
// show that an id is echoed with its type and content intact.
TEST(JsonRpcError, MembersInWireOrder) {
  EXPECT_EQ(write_json(jsonrpc_error("abc", -32601, "That method isn't available through the relay.",
                                     "method_not_allowed")),
            R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"That method isn't available through )"
            R"(the relay.","data":{"status":"method_not_allowed"}}})");
  EXPECT_EQ(write_json(jsonrpc_error(nullptr, -32000, "m", "s")),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"m","data":{"status":"s"}}})");
  EXPECT_EQ(write_json(jsonrpc_error(parse(R"({"x":[1.5]})"), 1, "m", "s")),
            R"({"jsonrpc":"2.0","id":{"x":[1.5]},"error":{"code":1,"message":"m","data":{"status":"s"}}})");
}

// A number as the name, no name, and parameters that are no object at all each give nothing rather
// than an exception.
TEST(ToolName, OnlyStringNames) {
  EXPECT_EQ(tool_name(parse(R"({"name":"recall"})")), "recall");
  EXPECT_FALSE(tool_name(parse(R"({"name":3})")));
  EXPECT_FALSE(tool_name(parse(R"({})")));
  EXPECT_FALSE(tool_name(parse(R"("recall")")));
}

}  // namespace
}  // namespace korvane
