#include "mcp/auth.hpp"

#include "mcp/bearer.hpp"
#include "oauth/store.hpp"
#include "relay/client_identity.hpp"
#include "relay/limits.hpp"

namespace korvane {
namespace {

http::Response too_many_failures() {
  return too_many("too many failed sign-ins from this address; wait a minute", sign_in_window);
}

}  // namespace

http::Response unauthorized_mcp_response(const RelayState& state) {
  http::Response challenge =
      http::text_response(http::Status::unauthorized, "missing, invalid, or expired access token");
  const std::string value =
      "Bearer resource_metadata=\"" + state.base_url + "/.well-known/oauth-protected-resource\"";
  if (http::is_valid_header_value(value)) challenge.headers.set(http::bhttp::field::www_authenticate, value);
  return challenge;
}

// This build trusts no relay hop: the x-korvane-relay-hop header has no effect, so every
// request is held to the failure counters.
std::variant<Grant, http::Response> mcp_auth(const RelayState& state, const http::Request& request) {
  if (request.find(http::bhttp::field::origin) != request.end()) {
    return http::text_response(http::Status::forbidden, "cross-origin browser requests are not supported");
  }
  const auto token = bearer(request);
  if (!token) return unauthorized_mcp_response(state);

  const std::string key = address_key(client_address(request));
  const std::string failures = "auth-fail:" + key;
  const bool over = !limit(state, failures, failed_sign_ins_per_address, sign_in_window, false);
  if (over && !limit(state, "auth-hard:" + key, sign_ins_per_address_while_failing, sign_in_window, true)) {
    return too_many_failures();
  }
  auto grant = introspect(state, *token);
  if (grant) return std::move(*grant);
  if (over) return too_many_failures();
  limit(state, failures, failed_sign_ins_per_address, sign_in_window, true);
  return unauthorized_mcp_response(state);
}

}  // namespace korvane
