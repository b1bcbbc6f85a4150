#pragma once

#include "util/metrics.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace korvane {

// What becomes of an MCP message from a client.
enum class CallOutcome { device, offline, live, timed_out, refused, session_ended };
inline constexpr std::array<std::string_view, 6> call_outcome_names{"device",    "offline", "live",
                                                                    "timed_out", "refused", "session_ended"};

// Which revision of MCP a message speaks.
enum class CallEra { legacy, modern };
inline constexpr std::array<std::string_view, 2> call_era_names{"legacy", "modern"};

enum class MethodGroup { initialize, tools, resources, prompts, notifications, other };
inline constexpr std::array<std::string_view, 6> method_group_names{"initialize", "tools",         "resources",
                                                                    "prompts",    "notifications", "other"};
MethodGroup method_group(std::string_view method);

// The rate windows that refuse requests.
enum class WindowKind { registration, authorize, sign_in, mcp_calls, device_binding, pairing_codes };
inline constexpr std::array<std::string_view, 6> window_kind_names{
    "registration", "authorize", "sign_in", "mcp_calls", "device_binding", "pairing_codes"};

// Why a device link ended.
enum class LinkEnd { device_closed, read_error, replaced };
inline constexpr std::array<std::string_view, 3> link_end_names{"device_closed", "read_error", "replaced"};

enum class RegistrationResult { accepted, refused, rate_limited, store_unavailable };
inline constexpr std::array<std::string_view, 4> registration_result_names{"accepted", "refused", "rate_limited",
                                                                           "store_unavailable"};
enum class AuthorizationResult { granted, unrecognized_code, refused, rate_limited, store_unavailable };
inline constexpr std::array<std::string_view, 5> authorization_result_names{
    "granted", "unrecognized_code", "refused", "rate_limited", "store_unavailable"};
enum class ExchangeResult { issued, refused, store_unavailable };
inline constexpr std::array<std::string_view, 3> exchange_result_names{"issued", "refused", "store_unavailable"};

// What became of a request passed on to the relay that holds its device.
enum class HopSent { answered, unreachable, lost };
inline constexpr std::array<std::string_view, 3> hop_sent_names{"answered", "unreachable", "lost"};
// Requests to the hop listener, by whether they carried a valid signature.
enum class HopReceived { trusted, untrusted };
inline constexpr std::array<std::string_view, 2> hop_received_names{"trusted", "untrusted"};

// What the durable store was asked to do.
enum class StoreOperation {
  bind_device,
  create_pairing,
  register_client,
  find_client,
  authorize,
  exchange_code,
  save_answers,
  add_usage,
  count_clients,
  readiness_probe,
  introspect,
  saved_answers,
  load_records,
  claim_device,
  release_device,
  find_holder,
  heartbeat
};
inline constexpr std::array<std::string_view, 17> store_operation_names{
    "bind_device",     "create_pairing", "register_client", "find_client",   "authorize",
    "exchange_code",   "save_answers",   "add_usage",       "count_clients", "readiness_probe",
    "introspect",      "saved_answers",  "load_records",    "claim_device",  "release_device",
    "find_holder",     "heartbeat"};

// Counters indexed by an enumeration whose names are given alongside.
template <std::size_t Size>
class CountersBy {
 public:
  template <typename Key>
  void add(Key key) noexcept {
    counters_[static_cast<std::size_t>(key)].add();
  }
  std::uint64_t value(std::size_t index) const noexcept { return counters_[index].value(); }

 private:
  std::array<Counter, Size> counters_;
};

// The relay's own counts, kept from the hot path and read by the admin listener's /metrics. Every
// label has a fixed, small set of values: never a device id, account, client id, token or address.
struct RelayMetrics {
  std::array<CountersBy<method_group_names.size()>, call_outcome_names.size()> mcp_calls;
  std::array<CountersBy<method_group_names.size()>, call_outcome_names.size()> modern_mcp_calls;
  Histogram forward_duration{latency_bounds()};
  Counter auth_challenges;
  CountersBy<window_kind_names.size()> rate_limited;
  Counter links_opened;
  CountersBy<link_end_names.size()> links_closed;
  Gauge pending_requests;
  Counter pairing_codes_issued;
  Counter pairing_codes_redeemed;
  CountersBy<registration_result_names.size()> registrations;
  CountersBy<authorization_result_names.size()> authorizations;
  CountersBy<exchange_result_names.size()> token_exchanges;

  // Operations of a store that waits for its disk, by whether they succeeded, and how long they took.
  struct StoreOperations {
    std::array<CountersBy<2>, store_operation_names.size()> results;  // succeeded, failed
    std::array<Histogram, store_operation_names.size()> durations;
  };
  StoreOperations store;

  CountersBy<hop_sent_names.size()> hops_sent;
  Histogram hop_duration{latency_bounds()};
  CountersBy<hop_received_names.size()> hops_received;

  void count_call(CallOutcome outcome, std::string_view method, CallEra era = CallEra::legacy) noexcept {
    (era == CallEra::legacy ? mcp_calls : modern_mcp_calls)[static_cast<std::size_t>(outcome)].add(method_group(method));
  }

  // Writes every family above into the page.
  void write(Exposition& page) const;
};

}  // namespace korvane
