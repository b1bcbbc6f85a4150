/*
 * Carries an MCP call between relays of one address, covering both ends. The sending side copies
 * the request down to the fields the holder needs, signs that copy and waits for the answer; the
 * receiving side checks the signature and the nonce, then serves the call through the usual
 * pipeline as a trusted hop. Both sides use the signing key in the state's `hops`, and each counts
 * its outcomes in the metrics.
 */
#include "mcp/hop.hpp"

#include "http/hop_signature.hpp"
#include "mcp/pipeline.hpp"

#include <algorithm>
#include <chrono>

namespace korvane {
namespace {

// The holder answers within the device wait; this much more covers the way there and back.
constexpr std::chrono::seconds hop_margin{5};

std::int64_t unix_seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

bool is_prefix(std::string_view prefix, std::string_view name) {
  // A name shorter than the prefix compares unequal because the lengths differ.
  return http::beast::iequals(name.substr(0, prefix.size()), prefix);
}

// The header fields a holder reads of a call: its credentials and session, the caller's address
// as this relay's proxy reported it, and what the message says of itself.
bool holder_reads(std::string_view name) {
  static constexpr std::string_view names[] = {"authorization",        "mcp-session-id",  "cf-connecting-ip",
                                               "x-forwarded-for",      "content-type",    "accept",
                                               "mcp-protocol-version", "mcp-method",      "mcp-name"};
  constexpr std::string_view parameter_prefix = "mcp-param-";
  const auto is = [name](std::string_view known) { return http::beast::iequals(name, known); };
  // The length test requires something after the prefix: "mcp-param-" alone is not passed on,
  // "mcp-param-x" is.
  return std::ranges::any_of(names, is) ||
         (name.size() > parameter_prefix.size() && is_prefix(parameter_prefix, name));
}

http::Response unsigned_request() {
  return http::text_response(http::Status::unauthorized,
                             "this listener serves only requests passed on by the relays of this address");
}

}  // namespace

http::Request request_for_holder(const http::Request& request) {
  http::Request passed{request.method(), request.target(), 11};
  for (const auto& field : request) {
    const std::string_view name = field.name_string();
    // Fields the Connection header names belong to the client's own connection and must not travel
    // further. insert keeps repeated fields, where set would leave only the last.
    if (holder_reads(name) && !http::named_in_connection(request, name)) passed.insert(name, field.value());
  }
  passed.body() = request.body();
  return passed;
}

http::net::awaitable<Result<http::Response, HopFailure>> pass_to_holder(const RelayState& state, RemoteHolder holder,
                                                                        const http::Request& request) {
  // Callers must have checked that `hops` is set. The state and the request are held by reference
  // and must outlive the await.
  HopPeers& hops = *state.hops;
  http::Request passed = request_for_holder(request);
  // Signed last, over the reduced copy, since the holder verifies the request it receives and not
  // the client's original.
  passed.set(http::hop_header, http::sign_hop(hops.signing_key, unix_seconds(*state.clock), http::new_hop_nonce(),
                                              http::hop_signed_parts(passed)));
  const Instant started = state.clock->now();
  // With the default wait this is 30 s + 5 s = 35,000 ms; a shortened device wait shortens it too.
  const auto time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(state.device_waits.reply + hop_margin);
  http::HopOutcome outcome = co_await hops.client.forward(std::move(holder.hop_url), std::move(passed), time_limit);
  RelayMetrics& metrics = *state.metrics;
  if (outcome.response) {
    metrics.hops_sent.add(HopSent::answered);
    metrics.hop_duration.observe(state.clock->now() - started);
    co_return std::move(*outcome.response);
  }
  // A request already sent may have reached the device, so "lost" leaves its effect unknown;
  // "unreachable" means it never went out. Neither enters hop_duration.
  metrics.hops_sent.add(outcome.sent ? HopSent::lost : HopSent::unreachable);
  co_return outcome.sent ? HopFailure::lost : HopFailure::unreachable;
}

http::net::awaitable<http::Response> handle_hop_post(std::shared_ptr<const RelayState> state, http::Request request) {
  const auto header = request.find(http::hop_header);
  bool trusted = false;
  if (header != request.end() && state->hops != nullptr) {
    const std::int64_t now = unix_seconds(*state->clock);
    const auto nonce =
        http::hop_verified(state->hops->signing_key, header->value(), http::hop_signed_parts(request), now);
    // The nonce is noted only after the signature holds, so unsigned requests cannot fill the
    // table. A repeated nonce makes the request untrusted.
    trusted = nonce && state->hops->seen_nonces.first_use(*nonce, now);
  }
  state->metrics->hops_received.add(trusted ? HopReceived::trusted : HopReceived::untrusted);
  if (!trusted) co_return unsigned_request();
  co_return co_await serve_post(std::move(state), std::move(request), Caller::trusted_hop);
}

}  // namespace korvane
