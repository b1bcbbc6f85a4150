#pragma once

#include "http/types.hpp"
#include "records/records.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::chrono::seconds rate_window{60};
inline constexpr std::chrono::seconds burst_window{10};
inline constexpr std::uint64_t requests_per_account_minute = 60;
inline constexpr std::uint64_t requests_per_device_minute = 60;
inline constexpr std::uint64_t requests_per_device_burst = 20;

// What the session check found, or that it was not made because the call was refused before it.
enum class SessionVerdict {
  not_checked,
  admitted,  // "initialize": a new session may open
  full,      // "initialize": the account has all its sessions open
  missing,   // any other method without an Mcp-Session-Id
  unknown,   // an id this relay did not make for this connection and the device's current link
  valid,
};

// What is known about an allowed JSON-RPC message from an authenticated client when its fate is
// decided.
struct CallFacts {
  const Grant& grant;
  std::string_view method;
  bool has_id = false;
  bool live_only = false;      // a connection that reaches only the Live service
  bool linked = false;        // the device has a live link
  bool within_rate = false;   // the account, device and burst windows allowed the call
  SessionVerdict session = SessionVerdict::not_checked;
  std::optional<std::string_view> tool;  // the tool a "tools/call" names
};

enum class CallAction {
  accept,               // 202 with no body: a notification that goes no further
  refuse_text,          // a plain-text refusal of the HTTP request
  refuse_jsonrpc,       // the relay's JSON-RPC error
  answer_live_only,           // the answer for a connection of the Live service
  answer_offline,       // the relay answers for the device
  forward_notification,
  forward_request,
};

struct CallPlan {
  CallAction action = CallAction::accept;
  // A refusal's HTTP status; for a JSON-RPC error also its code, message and "data"."status".
  http::Status status = http::Status::ok;
  std::int64_t code = 0;
  std::string message;
  std::string_view reason;
  // A refusal that usage counts; a plain-text refusal's Retry-After.
  bool counted = false;
  std::optional<std::chrono::seconds> retry_after;
};

// The pure decision of the MCP pipeline: refuse, accept, answer offline or forward.
CallPlan plan_call(const CallFacts& facts);

}  // namespace korvane
