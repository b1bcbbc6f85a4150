/*
 * Covers two steps in reading a message's headers: decoding a name that may be wrapped in base64,
 * and sorting the message into the legacy or modern era. A protocol version claimed in the body
 * decides the era, and the header counts only when the body claims none. A modern request whose
 * body and headers do not fit together also gets a refusal code, while a notification gets the era
 * alone.
 */
#include "mcp/modern_ladder.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace korvane {
namespace {

namespace json = boost::json;

TEST(ModernLadder, McpNameValuesAreTrimmedAndDecoded) {
  // Trimming comes before decoding, so a space inside the encoded text survives. The six bytes of
  // recall fill eight base64 characters exactly, which makes a trailing = malformed. The five
  // bytes of the accented word leave two spare bits in the last character, and these must be zero:
  // 8 ends in zeros, 9 does not.
  const struct {
    std::string_view raw;
    // Empty for a value that is wrapped but malformed. A value without the complete wrapper is
    // returned as it stands.
    std::optional<std::string> decoded;
  } cases[] = {
      {"recall", "recall"},
      {" \trecall\t ", "recall"},
      {"=?base64?cmVjYWxs?=", "recall"},
      {"=?base64?w6ljaG8=?=", "\xC3\xA9" "cho"},
      {"=?base64?IGxlYWRpbmc=?=", " leading"},
      {"=?base64?\?=", ""},
      {"=?base64?cmVjYWxs=?=", std::nullopt},   // padding where none belongs
      {"=?base64?w6ljaG9=?=", std::nullopt},    // bits under the padding
      {"=?base64?cmVj*Wxs?=", std::nullopt},
      {"=?base64?cmVjYWxs", "=?base64?cmVjYWxs"},  // not the encoded form at all
  };
  for (const auto& c : cases) EXPECT_EQ(decoded_header_value(c.raw), c.decoded) << c.raw;
}

TEST(ModernLadder, TheEraComesFromTheEnvelopeClaimAndOnlyThenFromTheHeader) {
  const auto classify = [](std::string_view body, bool has_id, ProtocolHeaders headers) {
    const json::value message = json::parse(body);
    return classify_message(message.as_object(), message.at("method").as_string(), has_id, headers);
  };
  const std::string_view plain = R"({"method":"tools/list"})";
  const std::string_view claiming =
      R"({"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
  const ProtocolHeaders none;
  const ProtocolHeaders legacy_header{.version = "2025-06-18", .method = std::nullopt, .name = std::nullopt};
  const ProtocolHeaders modern_headers{.version = "2026-07-28", .method = "tools/list", .name = std::nullopt};
  // A modern header over a body without the claim is answered with -32602, the JSON-RPC code for
  // invalid params. A claim whose headers are absent or name another version gives -32020.
  const struct {
    std::string_view what;
    std::string_view body;
    bool has_id;
    ProtocolHeaders headers;
    CallEra era;
    std::optional<std::int64_t> code;
  } cases[] = {
      {"no claim, no header", plain, true, none, CallEra::legacy, std::nullopt},
      {"no claim, 2025 header", plain, true, legacy_header, CallEra::legacy, std::nullopt},
      {"no claim, modern header", plain, true, modern_headers, CallEra::modern, -32602},
      {"no claim, modern header, notification", plain, false, modern_headers, CallEra::modern, std::nullopt},
      {"claim and its headers", claiming, true, modern_headers, CallEra::modern, std::nullopt},
      {"claim, no headers", claiming, true, none, CallEra::modern, -32020},
      {"claim, 2025 header", claiming, true, legacy_header, CallEra::modern, -32020},
      {"claiming notification without headers", claiming, false, none, CallEra::modern, std::nullopt},
  };
  for (const auto& c : cases) {
    const EraVerdict verdict = classify(c.body, c.has_id, c.headers);
    EXPECT_EQ(verdict.era, c.era) << c.what;
    // Comparing optionals makes an unexpected refusal fail as well as a missing one.
    EXPECT_EQ(verdict.refusal ? std::optional(verdict.refusal->code) : std::nullopt, c.code) << c.what;
  }
}

}  // namespace
}  // namespace korvane
