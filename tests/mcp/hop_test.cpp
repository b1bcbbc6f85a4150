/*
 * Gives request_for_holder one request that mixes fields to keep with fields to drop, then
 * compares the complete field list of the result. An extra field fails the test just as a lost one
 * does. Method, target and body must come through unchanged.
 */
#include "mcp/hop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korvane {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Iterating lists repeated names as separate entries and in order, which a lookup by name would
// hide.
Fields fields_of(const http::Request& request) {
  Fields listed;
  for (const auto& field : request) listed.emplace_back(field.name_string(), field.value());
  return listed;
}

TEST(RequestForHolder, CarriesTheCallAndOnlyTheFieldsTheHolderReads) {
  http::Request request{http::Verb::post, "/mcp?x=1", 11};
  // Connection names Mcp-Param-Private, which limits that field to this hop, so it is dropped
  // although Mcp-Param-Region passes. Mcp-Param- has nothing after the prefix and is dropped too.
  const Fields sent = {
      {"Host", "relay.example"},
      {"Authorization", "Bearer kvat_x"},
      {"Cookie", "a=b"},
      {"Mcp-Session-Id", "s1"},
      {"X-Forwarded-For", "203.0.113.1"},
      {"X-Forwarded-For", "203.0.113.2"},
      {"CF-Connecting-IP", "203.0.113.3"},
      {"Content-Type", "application/json"},
      {"Accept", "application/json, text/event-stream"},
      {"MCP-Protocol-Version", "2026-07-28"},
      {"Mcp-Method", "tools/call"},
      {"Mcp-Name", "search"},
      {"Mcp-Param-Region", "eu"},
      {"Mcp-Param-", "no name"},
      {"Origin", "https://elsewhere.example"},
      {"x-korvane-relay-hop", "v2;forged"},
      {"Keep-Alive", "timeout=5"},
      {"Connection", "keep-alive, Mcp-Param-Private"},
      {"Mcp-Param-Private", "for the first hop"},
      {"User-Agent", "client/1"},
  };
  // insert keeps both X-Forwarded-For values, whereas set would replace the first with the second.
  for (const auto& [name, value] : sent) request.insert(name, value);
  request.body() = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

  const http::Request passed = request_for_holder(request);
  EXPECT_EQ(passed.method(), http::Verb::post);
  EXPECT_EQ(passed.target(), "/mcp?x=1");
  EXPECT_EQ(passed.body(), request.body());
  // The strings are compared exactly, so order and letter case of the names count as well.
  const Fields expected = {
      {"Authorization", "Bearer kvat_x"},
      {"Mcp-Session-Id", "s1"},
      {"X-Forwarded-For", "203.0.113.1"},
      {"X-Forwarded-For", "203.0.113.2"},
      {"CF-Connecting-IP", "203.0.113.3"},
      {"Content-Type", "application/json"},
      {"Accept", "application/json, text/event-stream"},
      {"MCP-Protocol-Version", "2026-07-28"},
      {"Mcp-Method", "tools/call"},
      {"Mcp-Name", "search"},
      {"Mcp-Param-Region", "eu"},
  };
  EXPECT_EQ(fields_of(passed), expected);
}

}  // namespace
}  // namespace korvane
