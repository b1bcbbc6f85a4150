#pragma once

#include "http/response.hpp"
#include "live/relay_state.hpp"
#include "mcp/auth.hpp"
#include "mcp/call_plan.hpp"

#include <cstdint>

namespace korvane {

// Largest MCP message the relay handles.
inline constexpr std::size_t max_mcp_message_bytes = 1'048'576;

// POST /mcp: one JSON-RPC message from a hosted client, answered by the device, by the relay
// for a device that is away, or refused. A device linked to another relay of this address is
// asked through that relay.
http::net::awaitable<http::Response> handle_post(std::shared_ptr<const RelayState> state, http::Request request);

// POST /mcp from either kind of caller. A trusted hop is never passed on again: the relay that
// sent it found this one holding the device.
http::net::awaitable<http::Response> serve_post(std::shared_ptr<const RelayState> state, http::Request request,
                                                Caller caller);

}  // namespace korvane
