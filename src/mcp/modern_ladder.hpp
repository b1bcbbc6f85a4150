#pragma once

#include "http/types.hpp"
#include "live/relay_metrics.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The one revision of MCP whose requests stand alone, each naming it in its "_meta".
inline constexpr std::string_view modern_revision = "2026-07-28";
// Where a modern request names its revision and its client.
inline constexpr std::string_view revision_meta_key = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view capabilities_meta_key = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view client_info_meta_key = "io.modelcontextprotocol/clientInfo";
// The prefix of every "_meta" key the revision reserves.
inline constexpr std::string_view reserved_meta_prefix = "io.modelcontextprotocol/";

// The headers of a POST that name the revision, the method and its target.
struct ProtocolHeaders {
  std::optional<std::string_view> version;  // MCP-Protocol-Version
  std::optional<std::string_view> method;   // Mcp-Method
  std::optional<std::string_view> name;     // Mcp-Name
};

// A modern request refused before it is served: its HTTP status and its JSON-RPC error.
struct LadderRefusal {
  http::Status status = http::Status::bad_request;
  std::int64_t code = 0;
  std::string message;
  std::optional<boost::json::object> data;
};

struct EraVerdict {
  CallEra era = CallEra::legacy;
  std::optional<LadderRefusal> refusal;
};

// Which revision a message with a string method speaks and, for the modern one, the first of the
// revision's checks it fails: the headers against the envelope, the revision, the envelope's
// completeness, Mcp-Method, Mcp-Name, then the methods the revision defines. A message that names
// no revision and carries no modern MCP-Protocol-Version header is legacy.
EraVerdict classify_message(const boost::json::object& message, std::string_view method, bool has_id,
                            const ProtocolHeaders& headers);

// The value of an Mcp-Name header as the client meant it: spaces and tabs around it dropped and
// an "=?base64?…?=" value decoded; nothing when the encoded form is not canonical base64.
std::optional<std::string> decoded_header_value(std::string_view raw);

// The refusal of a request whose headers and body disagree, saying how.
LadderRefusal headers_disagree(std::string what);

// The JSON-RPC error of a refusal, for the request's id (null for a notification).
boost::json::value ladder_error(const boost::json::value& id, const LadderRefusal& refusal);

}  // namespace korvane
