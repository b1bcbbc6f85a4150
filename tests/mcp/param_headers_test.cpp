/*
 * Checks that arguments marked in a tool's input schema agree with the Mcp-Param- headers sent
 * beside the call. param_headers gathers those headers from a request; check_param_headers holds
 * them against schema and arguments and returns a refusal when they disagree. The two are tested
 * apart, so the table builds its headers by hand.
 */
#include "mcp/param_headers.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace korvane {
namespace {

namespace json = boost::json;

// The mark on "Item" sits below an array's items, where one header could not stand for several
// values. Such a mark does not count, and the table treats "Item" like the unmarked "Query".
constexpr std::string_view schema_text = R"({"type":"object","properties":{
  "region":{"type":"string","x-mcp-header":"Region"},
  "count":{"type":"integer","x-mcp-header":"Count"},
  "dry":{"type":"boolean","x-mcp-header":"Dry"},
  "target":{"type":"object","properties":{"zone":{"type":"string","x-mcp-header":"Zone"}}},
  "list":{"type":"array","items":{"type":"object","properties":{"x":{"type":"string","x-mcp-header":"Item"}}}},
  "query":{"type":"string"}}})";

TEST(ParamHeaders, MarkedArgumentsMustBeMirroredExactly) {
  const json::object schema = json::parse(schema_text).as_object();
  // Header names match in any case, values exactly, except that an integer is compared as a
  // number: "42.0" passes for 42, "42abc" does not. An encoded value must be complete base64: the
  // refused one has 11 characters, one "=" short of 12.
  const struct {
    std::string what;
    std::string_view arguments;  // empty: the call has none
    ParamHeaders headers;
    bool refused;
  } cases[] = {
      {"every marked argument mirrored", R"({"region":"us-west1","count":42,"dry":true,"target":{"zone":"a"}})",
       {{"Region", "us-west1"}, {"count", "42"}, {"DRY", "true"}, {"Zone", "a"}}, false},
      {"a value in the encoded form", R"({"region":"Hello, \u4e16\u754c"})", {{"Region", "=?base64?SGVsbG8sIOS4lueVjA==?="}},
       false},
      {"spaces kept by the encoded form", R"({"region":" padded "})", {{"Region", "=?base64?IHBhZGRlZCA=?="}}, false},
      {"an integer compared as a number", R"({"count":42})", {{"Count", "42.0"}}, false},
      {"null and absent arguments need no header", R"({"region":null})", {}, false},
      {"no arguments at all", "", {}, false},
      {"headers the schema does not mark", R"({"query":"q","list":[{"x":"y"}]})", {{"Query", "q"}, {"Item", "y"}},
       false},
      {"a marked argument without its header", R"({"region":"us-west1"})", {}, true},
      {"a nested marked argument without its header", R"({"target":{"zone":"a"}})", {}, true},
      {"a header for an argument the body lacks", R"({"query":"q"})", {{"Region", "us-west1"}}, true},
      {"another string", R"({"region":"us-west1"})", {{"Region", "eu-west1"}}, true},
      {"a string in other case", R"({"region":"us-west1"})", {{"Region", "US-WEST1"}}, true},
      {"a boolean not in lower case", R"({"dry":true})", {{"Dry", "True"}}, true},
      {"a number with text after it", R"({"count":42})", {{"Count", "42abc"}}, true},
      {"another number", R"({"count":42})", {{"Count", "43"}}, true},
      {"a raw byte outside ASCII", R"({"region":"\u00e9"})", {{"Region", "\xC3\xA9"}}, true},
      {"an encoded form that is not base64", R"({"region":"us-west1"})", {{"Region", "=?base64?dXMtd2VzdDE?="}}, true},
      {"an argument of a type no header mirrors", R"({"region":["us-west1"]})", {{"Region", "us-west1"}}, true},
  };
  for (const auto& c : cases) {
    // A call without arguments passes nullptr, which differs from a JSON null. The value is held
    // here because the pointer to it must stay valid during the call.
    const json::value arguments = c.arguments.empty() ? json::value() : json::parse(c.arguments);
    const auto refusal = check_param_headers(schema, c.arguments.empty() ? nullptr : &arguments, c.headers);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.what << (refusal ? ": " + refusal->message : "");
    if (refusal) {
      EXPECT_EQ(refusal->status, http::Status::bad_request) << c.what;
      EXPECT_EQ(refusal->code, -32020) << c.what;
    }
  }
}

// The prefix is matched in any case, but the rest of the name is kept as sent: "mcp-param-count"
// gives "count". The bare prefix names no argument and is left out.
TEST(ParamHeaders, OnlyTheRequestsMcpParamHeadersAreTaken) {
  http::Request request;
  request.set("Mcp-Param-Region", "us-west1");
  request.set("mcp-param-count", "42");
  request.set("Mcp-Name", "run");
  request.set("Mcp-Param-", "empty name");
  EXPECT_EQ(param_headers(request), (ParamHeaders{{"Region", "us-west1"}, {"count", "42"}}));
}

}  // namespace
}  // namespace korvane
