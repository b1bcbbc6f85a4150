#pragma once

#include "records/store_operations.hpp"
#include "util/metrics.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

namespace korvane {

// What becomes of an MCP message from a client.
enum class CallOutcome { device, offline, live, timed_out, refused, session_ended, cancelled, count };
template <>
struct LabelNames<CallOutcome> {
  static constexpr auto names = std::to_array<std::string_view>(
      {"device", "offline", "live", "timed_out", "refused", "session_ended", "cancelled"});
};

// Which revision of MCP a message speaks.
enum class CallEra { legacy, modern, count };
template <>
struct LabelNames<CallEra> {
  static constexpr auto names = std::to_array<std::string_view>({"legacy", "modern"});
};

enum class MethodGroup { initialize, tools, resources, prompts, notifications, other, count };
template <>
struct LabelNames<MethodGroup> {
  static constexpr auto names =
      std::to_array<std::string_view>({"initialize", "tools", "resources", "prompts", "notifications", "other"});
};
MethodGroup method_group(std::string_view method);

// The rate windows that refuse requests.
enum class WindowKind { registration, authorize, sign_in, mcp_calls, device_binding, pairing_codes, count };
template <>
struct LabelNames<WindowKind> {
  static constexpr auto names = std::to_array<std::string_view>(
      {"registration", "authorize", "sign_in", "mcp_calls", "device_binding", "pairing_codes"});
};

// Why a device link ended.
enum class LinkEnd { device_closed, read_error, replaced, relay_draining, count };
template <>
struct LabelNames<LinkEnd> {
  static constexpr auto names =
      std::to_array<std::string_view>({"device_closed", "read_error", "replaced", "relay_draining"});
};

enum class RegistrationResult { accepted, refused, rate_limited, store_unavailable, count };
template <>
struct LabelNames<RegistrationResult> {
  static constexpr auto names =
      std::to_array<std::string_view>({"accepted", "refused", "rate_limited", "store_unavailable"});
};

enum class AuthorizationResult { granted, unrecognized_code, refused, rate_limited, store_unavailable, count };
template <>
struct LabelNames<AuthorizationResult> {
  static constexpr auto names =
      std::to_array<std::string_view>({"granted", "unrecognized_code", "refused", "rate_limited", "store_unavailable"});
};

enum class ExchangeResult { issued, refused, store_unavailable, count };
template <>
struct LabelNames<ExchangeResult> {
  static constexpr auto names = std::to_array<std::string_view>({"issued", "refused", "store_unavailable"});
};

// What became of a request passed on to the relay that holds its device.
enum class HopSent { answered, unreachable, lost, count };
template <>
struct LabelNames<HopSent> {
  static constexpr auto names = std::to_array<std::string_view>({"answered", "unreachable", "lost"});
};

// Requests to the hop listener, by whether they carried a valid signature.
enum class HopReceived { trusted, untrusted, count };
template <>
struct LabelNames<HopReceived> {
  static constexpr auto names = std::to_array<std::string_view>({"trusted", "untrusted"});
};

// The relay's own counts, kept from the hot path and read by the admin listener's /metrics. Every
// label has a fixed, small set of values: never a device id, account, client id, token or address.
struct RelayMetrics {
  using CallsByOutcome = std::array<CountersBy<MethodGroup>, label_names<CallOutcome>().size()>;
  std::array<CallsByOutcome, label_names<CallEra>().size()> mcp_calls;
  Histogram forward_duration{latency_bounds()};
  Counter auth_challenges;
  CountersBy<WindowKind> rate_limited;
  Counter links_opened;
  CountersBy<LinkEnd> links_closed;
  Gauge pending_requests;
  Counter pairing_codes_issued;
  Counter pairing_codes_redeemed;
  CountersBy<RegistrationResult> registrations;
  CountersBy<AuthorizationResult> authorizations;
  CountersBy<ExchangeResult> token_exchanges;

  StoreOperations store;

  CountersBy<HopSent> hops_sent;
  Histogram hop_duration{latency_bounds()};
  CountersBy<HopReceived> hops_received;

  void count_call(CallOutcome outcome, std::string_view method, CallEra era = CallEra::legacy) noexcept {
    mcp_calls[static_cast<std::size_t>(era)][static_cast<std::size_t>(outcome)].add(method_group(method));
  }
  const CountersBy<MethodGroup>& calls_of(CallOutcome outcome, CallEra era = CallEra::legacy) const noexcept {
    return mcp_calls[static_cast<std::size_t>(era)][static_cast<std::size_t>(outcome)];
  }

  // Writes every family above into the page.
  void write(Exposition& page) const;
};

// The store's counters inside `metrics`, kept alive by it.
std::shared_ptr<StoreOperations> store_operations(std::shared_ptr<RelayMetrics> metrics);

}  // namespace korvane
