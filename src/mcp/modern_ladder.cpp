/*
 * Decides which revision a JSON-RPC message speaks and, for the newer one, which check it fails
 * first. classify_message looks in the body's params and "_meta" for a named revision; when there
 * is one, check_claim runs the checks in order and stops at the first refusal. Refusals travel as
 * values holding a status, a code, a text and optional data, which ladder_error turns into a
 * reply. Nothing here keeps state between calls, and the texts in a refusal are copies that
 * outlive the header views they were built from.
 */
#include "mcp/modern_ladder.hpp"

#include "util/jsonrpc.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <array>

namespace korvane {
namespace {

namespace json = boost::json;

constexpr std::int64_t header_mismatch = -32020;
constexpr std::int64_t unsupported_revision = -32022;

// A request for a method outside this list is refused with 404, "initialize" among them. The size
// has to match the entries: a larger one would leave empty names at the end, and an empty method
// would then be found.
constexpr std::array<std::string_view, 9> modern_methods{
    "server/discover", "tools/list",     "tools/call",
    "prompts/list",    "prompts/get",    "resources/list",
    "resources/read",  "resources/templates/list", "completion/complete",
};

LadderRefusal refuse(http::Status status, std::int64_t code, std::string message,
                     std::optional<json::object> data = std::nullopt) {
  return LadderRefusal{.status = status, .code = code, .message = std::move(message), .data = std::move(data)};
}

// Takes and gives null, so lookups can be chained without a test between them: a missing or
// non-object parent and a missing or non-object member all come out as null.
const json::object* object_member(const json::object* parent, std::string_view name) {
  const json::value* member = parent ? parent->if_contains(name) : nullptr;
  return member ? member->if_object() : nullptr;
}

// The body member an Mcp-Name header names, for the methods that have one.
std::optional<std::string_view> name_source(std::string_view method) {
  if (method == "tools/call" || method == "prompts/get") return "name";
  if (method == "resources/read") return "uri";
  return std::nullopt;
}

// The padding sign gives -1 like any other foreign character, so a "=" left inside the text after
// the padding is cut off makes the whole text invalid.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Canonical base64 with its padding; nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text) {
  // Padded base64 comes in groups of four. Empty text passes and decodes to an empty string, which
  // is not the same as nothing.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string bytes;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : text.substr(0, text.size() - padding)) {
    const int digit = base64_digit(c);
    if (digit < 0) return std::nullopt;
    // Bits already written out are never cleared; they move up and fall off the unsigned top. Only
    // the low bit_count bits, at most 12 here, are still to be used. For "QQ==" the digits 16 and
    // 16 give 1040: shifted right by 4 that is 65, the letter A, and the 4 bits left are zero.
    // "QR==" gives 1041, leaves a 1 behind and is refused below.
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  // Canonical: the bits left over under the padding are zero.
  if ((bits & ((1U << bit_count) - 1)) != 0) return std::nullopt;
  return bytes;
}

// The header is required only when the body carries the name as a string. A header sent without
// such a name in the body still has to decode, but is otherwise let through here.
std::optional<LadderRefusal> check_name_header(std::string_view method, const json::object* params,
                                               const ProtocolHeaders& headers) {
  const auto source = name_source(method);
  if (!source) return std::nullopt;
  const json::value* body_value = params ? params->if_contains(*source) : nullptr;
  const json::string* body_name = body_value ? body_value->if_string() : nullptr;
  if (!headers.name) {
    if (body_name == nullptr) return std::nullopt;
    return headers_disagree("the body carries params." + std::string(*source) +
                            " but the required Mcp-Name header is absent");
  }
  const auto decoded = decoded_header_value(*headers.name);
  if (!decoded) return headers_disagree("the Mcp-Name header carries an invalid Base64 sentinel value");
  // Compared after decoding, so a header of "=?base64?QQ==?=" agrees with a body that names "A".
  if (body_name != nullptr && *decoded != std::string_view(*body_name)) {
    return headers_disagree("the body carries params." + std::string(*source) + " \"" + std::string(*body_name) +
                            "\" but the Mcp-Name header names \"" + *decoded + "\"");
  }
  return std::nullopt;
}

// The capabilities are required and the client info is optional, but a client info that is present
// has to be an object: an explicit null is refused.
std::optional<LadderRefusal> check_envelope(const json::object& meta) {
  const json::value* capabilities = meta.if_contains(capabilities_meta_key);
  if (capabilities == nullptr || !capabilities->is_object()) {
    return refuse(http::Status::bad_request, jsonrpc_invalid_params,
                  "Invalid _meta envelope for protocol revision 2026-07-28: " + std::string(capabilities_meta_key) +
                      (capabilities == nullptr ? ": missing" : ": expected an object"));
  }
  const json::value* client_info = meta.if_contains(client_info_meta_key);
  if (client_info != nullptr && !client_info->is_object()) {
    return refuse(http::Status::bad_request, jsonrpc_invalid_params,
                  "Invalid _meta envelope for protocol revision 2026-07-28: " + std::string(client_info_meta_key) +
                      ": expected an object");
  }
  return std::nullopt;
}

// The checks of a message that names a revision in its envelope, in the revision's order.
std::optional<LadderRefusal> check_claim(const json::object& meta, const json::value& claim, std::string_view method,
                                         const json::object* params, bool has_id, const ProtocolHeaders& headers) {
  const json::string* claimed = claim.if_string();
  // A claim that is not a string can agree with no header, so with a header it is a disagreement,
  // and without one it falls to the unsupported revision below.
  if (headers.version && (claimed == nullptr || *headers.version != std::string_view(*claimed))) {
    return headers_disagree("the MCP-Protocol-Version header names " + std::string(*headers.version) +
                            " but the body envelope names another protocol version");
  }
  // Only the exact revision passes; a later date is refused like an earlier one. The claim goes
  // back under "requested" just as it was sent, whatever its JSON type.
  if (claimed == nullptr || std::string_view(*claimed) != modern_revision) {
    json::object data;
    data["supported"] = json::array{json::string(modern_revision)};
    data["requested"] = claim;
    return refuse(http::Status::bad_request, unsupported_revision,
                  "Unsupported protocol version: the relay speaks 2026-07-28 to requests that name a revision", data);
  }
  // Only a request must send the headers. A notification may leave them out, but a version or
  // method header it does send has to agree with its body.
  if (has_id && !headers.version) {
    return headers_disagree("the body envelope names protocol version 2026-07-28 but the required "
                            "MCP-Protocol-Version header is absent");
  }
  if (auto incomplete = check_envelope(meta)) return incomplete;
  if (has_id && !headers.method) {
    return headers_disagree("the body names method " + std::string(method) +
                            " but the required Mcp-Method header is absent");
  }
  if (headers.method && *headers.method != method) {
    return headers_disagree("the body names method " + std::string(method) + " but the Mcp-Method header names " +
                            std::string(*headers.method));
  }
  // A notification is done here: neither its name header nor its method is looked at.
  if (!has_id) return std::nullopt;
  // This comes before the method list without hiding it, because a method that name_source does
  // not know passes and so still gets its 404.
  if (auto misnamed = check_name_header(method, params, headers)) return misnamed;
  if (std::find(modern_methods.begin(), modern_methods.end(), method) == modern_methods.end()) {
    return refuse(http::Status::not_found, jsonrpc_method_not_found, "Method not found: " + std::string(method));
  }
  return std::nullopt;
}

}  // namespace

LadderRefusal headers_disagree(std::string what) {
  return refuse(http::Status::bad_request, header_mismatch,
                "Bad Request: the request headers and body disagree: " + std::move(what));
}

EraVerdict classify_message(const json::object& message, std::string_view method, bool has_id,
                            const ProtocolHeaders& headers) {
  const json::object* params = object_member(&message, "params");
  const json::object* meta = object_member(params, "_meta");
  const json::value* claim = meta ? meta->if_contains(revision_meta_key) : nullptr;
  // A revision key whose value is null still counts as a claim: the pointer is to a JSON null and
  // is not null itself. Such a message is refused in check_claim and not taken for a legacy one.
  if (claim != nullptr) {
    return EraVerdict{.era = CallEra::modern, .refusal = check_claim(*meta, *claim, method, params, has_id, headers)};
  }
  // Dates written year first sort as text in order of time, so "2025-06-18" is below the modern
  // revision and any later date is at or above it. The comparison is of plain text: a value that
  // is no date, such as "draft", also sorts above and counts as modern.
  const bool modern_header = headers.version && *headers.version >= modern_revision;
  if (!modern_header) return EraVerdict{};
  if (!has_id) return EraVerdict{.era = CallEra::modern, .refusal = std::nullopt};
  json::object data;
  // Names the outermost thing missing: "_meta" when there is no such object, otherwise the
  // revision key inside it.
  data["missing"] = json::array{json::string(meta ? revision_meta_key : std::string_view("_meta"))};
  return EraVerdict{.era = CallEra::modern,
                    .refusal = refuse(http::Status::bad_request, jsonrpc_invalid_params,
                                      "Invalid params: the MCP-Protocol-Version header names protocol revision " +
                                          std::string(*headers.version) +
                                          ", but the request is missing the required per-request envelope key(s): " +
                                          std::string(meta ? revision_meta_key : std::string_view("_meta")),
                                      json::object{{"envelope", std::move(data)}})};
}

std::optional<std::string> decoded_header_value(std::string_view raw) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!raw.empty() && is_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_space(raw.back())) raw.remove_suffix(1);
  constexpr std::string_view prefix = "=?base64?";
  constexpr std::string_view suffix = "?=";
  // The length test keeps prefix and suffix from sharing a character. "=?base64?=" starts with the
  // one and ends with the other but has 10 characters, not the 11 both need, and the subtraction
  // below would wrap under zero. It is returned as plain text instead.
  if (raw.size() < prefix.size() + suffix.size() || !raw.starts_with(prefix) || !raw.ends_with(suffix)) {
    return std::string(raw);
  }
  return base64_decode(raw.substr(prefix.size(), raw.size() - prefix.size() - suffix.size()));
}

json::value ladder_error(const json::value& id, const LadderRefusal& refusal) {
  json::object error;
  error["code"] = refusal.code;
  error["message"] = refusal.message;
  // Without data the member is left out, not sent as null.
  if (refusal.data) error["data"] = *refusal.data;
  json::object reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = std::move(error);
  return reply;
}

}  // namespace korvane
