/*
 * Decides whether an /mcp request may proceed, in two halves around one awaited lookup. The first
 * half refuses what needs no records and notes whether the address is over its failed sign-ins;
 * that note chooses the lookup, and the second half turns its result into a grant or a refusal.
 * The rate windows and metrics are shared by all requests through the state.
 */
#include "mcp/auth.hpp"

#include "http/bearer.hpp"
#include "http/client_identity.hpp"
#include "util/crypto.hpp"

#include <optional>
#include <string>

namespace korvane {
namespace {

static_assert(sign_in_window == std::chrono::minutes(1), "the refusal of more sign-ins says a minute");

http::Response too_many_failures(const RelayState& state) {
  state.metrics->rate_limited.add(WindowKind::sign_in);
  return http::too_many_requests("too many failed sign-ins from this address; wait a minute", sign_in_window);
}

// A bearer token presented to /mcp, before the records are asked for its grant.
struct BearerCheck {
  Sha256Digest token_digest{};
  std::string address_key;  // whose failed sign-ins count

  bool failing = false;     // the caller is over its failed sign-ins
};

// Everything before the records are asked.
Result<BearerCheck, http::Response> begin_bearer_check(const RelayState& state, const http::Request& request,
                                                       Caller caller) {
  // Any Origin header is refused, whatever its value, before the token is read or a window is
  // touched.
  if (request.find(http::bhttp::field::origin) != request.end()) {
    return http::text_response(http::Status::forbidden, "cross-origin browser requests are not supported");
  }
  const auto token = bearer(request);
  if (!token) return unauthorized_mcp_response(state);

  const std::string key = address_key(client_address(request));
  BearerCheck check{.token_digest = sha256(*token), .address_key = key, .failing = false};
  // Returning here leaves `failing` false, so a hop gets the full lookup.
  if (caller == Caller::trusted_hop) return check;
  RateWindows& windows = state.live->windows;
  const Instant now = state.clock->now();
  // Passing false only asks whether there is room; the failure itself is counted in
  // end_bearer_check, once the token is known to have no grant.
  check.failing =
      !windows.hit({{Limit::failed_sign_ins, key}, failed_sign_ins_per_address, sign_in_window}, false, now);
  // Evaluated only for a failing address, and counts each of its attempts, good tokens included.
  // Past 30,000 in the window it is refused before even the remembered grants are searched.
  if (check.failing &&
      !windows.hit({{Limit::sign_ins_while_failing, key}, sign_ins_per_address_while_failing, sign_in_window}, true,
                   now)) {
    return too_many_failures(state);
  }
  return check;
}

// Everything after: a token without a grant is a failed sign-in, and counted as one.
Result<Grant, http::Response> end_bearer_check(const RelayState& state, const BearerCheck& check,
                                               std::optional<Grant> grant, Caller caller) {
  // A grant wins over `failing`, so a remembered token still works from an address over its limit.
  if (grant) return std::move(*grant);
  if (caller == Caller::trusted_hop) return unauthorized_mcp_response(state);
  // Here no grant may only mean that it is not remembered, so the answer is 429 and not a 401
  // calling the token invalid. The failure is not added to the failed sign-ins.
  if (check.failing) return too_many_failures(state);
  state.live->windows.hit({{Limit::failed_sign_ins, check.address_key}, failed_sign_ins_per_address, sign_in_window},
                          true, state.clock->now());
  return unauthorized_mcp_response(state);
}

}  // namespace

http::Response unauthorized_mcp_response(const RelayState& state) {
  state.metrics->auth_challenges.add();
  http::Response challenge =
      http::text_response(http::Status::unauthorized, "missing, invalid, or expired access token");
  const std::string value =
      "Bearer resource_metadata=\"" + state.base_url + "/.well-known/oauth-protected-resource\"";
  // A base address that would make an invalid header value costs the challenge header, not the 401
  // itself.
  if (http::is_valid_header_value(value)) challenge.headers.set(http::bhttp::field::www_authenticate, value);
  return challenge;
}

http::net::awaitable<Result<Grant, http::Response>> authenticate(const RelayState& state,
                                                                 const http::Request& request, Caller caller) {
  auto check = begin_bearer_check(state, request, caller);
  if (!check.ok()) co_return std::move(check).error();
  std::optional<Grant> grant;
  try {
    // An address over its failed sign-ins costs no lookup: only a token the relay remembers is let in.
    if (check.value().failing) {
      grant = co_await state.backend->remembered_grant(check.value().token_digest, state.clock->now());
    } else {
      grant = co_await state.backend->introspect(check.value().token_digest, state.clock->now());
    }
  } catch (const StoreUnavailable&) {
    // Leaves before end_bearer_check, so a store outage is not counted as the caller's failed
    // sign-in.
    co_return http::retry_after(
        http::text_response(http::Status::service_unavailable, "the relay cannot check this token right now"),
        store_retry_after);
  }
  co_return end_bearer_check(state, check.value(), std::move(grant), caller);
}

}  // namespace korvane
