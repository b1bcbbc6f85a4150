#include "mcp/hop.hpp"

#include "http/client_identity.hpp"
#include "http/hop_signature.hpp"
#include "mcp/pipeline.hpp"

#include <chrono>

namespace korvane {
namespace {

// The holder answers within the device wait; this much more covers the way there and back.
constexpr std::chrono::seconds hop_margin{5};

std::int64_t unix_seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

}  // namespace

http::net::awaitable<Result<http::Response, HopFailure>> pass_to_holder(const RelayState& state, RemoteHolder holder,
                                                                        http::Request request) {
  HopPeers& hops = *state.hops;
  request.erase(http::hop_header);
  request.set(http::hop_header,
              http::sign_hop(hops.signing_key, unix_seconds(*state.clock), client_address(request), request.body()));
  const Instant started = state.clock->now();
  const auto time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(state.device_waits.reply + hop_margin);
  http::HopOutcome outcome = co_await hops.client.forward(std::move(holder.hop_url), std::move(request), time_limit);
  RelayMetrics& metrics = *state.metrics;
  if (outcome.response) {
    metrics.hops_sent.add(HopSent::answered);
    metrics.hop_duration.observe(state.clock->now() - started);
    co_return std::move(*outcome.response);
  }
  metrics.hops_sent.add(outcome.sent ? HopSent::lost : HopSent::unreachable);
  co_return outcome.sent ? HopFailure::lost : HopFailure::unreachable;
}

http::net::awaitable<http::Response> handle_hop_post(std::shared_ptr<const RelayState> state, http::Request request) {
  const auto header = request.find(http::hop_header);
  const bool trusted = header != request.end() && state->hops != nullptr &&
                       http::hop_verified(state->hops->signing_key, header->value(), client_address(request),
                                          request.body(), unix_seconds(*state->clock));
  state->metrics->hops_received.add(trusted ? HopReceived::trusted : HopReceived::untrusted);
  co_return co_await serve_post(std::move(state), std::move(request), trusted ? Caller::trusted_hop : Caller::outside);
}

}  // namespace korvane
