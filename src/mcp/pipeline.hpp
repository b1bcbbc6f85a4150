#pragma once

#include "http/response.hpp"
#include "oauth/records.hpp"
#include "relay/state.hpp"

#include <boost/json/value.hpp>

#include <optional>

namespace korvane {

// Largest MCP message the relay handles.
inline constexpr std::size_t max_mcp_message_bytes = 1'048'576;
inline constexpr std::uint64_t requests_per_account_minute = 60;
inline constexpr std::uint64_t requests_per_device_minute = 60;
inline constexpr std::uint64_t requests_per_device_burst = 20;
inline constexpr std::chrono::seconds rate_window{60};
inline constexpr std::chrono::seconds burst_window{10};

// POST /mcp: one JSON-RPC message from a hosted client, answered by the device, by the relay
// for a device that is away, or refused.
http::net::awaitable<http::Response> handle_post(RelayState state, http::Request request);

// The account, device and burst windows, each counted only while the ones before allowed.
bool within_rate(const RelayState& state, const Grant& grant, const std::string& limit_key);

// The client's "notifications/cancelled" rewritten to name the relay id of its waiting request,
// or nothing when no request of this connection matches.
std::optional<boost::json::value> map_cancellation(const RelayState& state, const Grant& grant,
                                                   const boost::json::value& message);

}  // namespace korvane
