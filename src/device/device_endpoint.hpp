#pragma once

#include "http/response.hpp"
#include "store/relay_state.hpp"

namespace korvane {

// Largest message a device may send.
inline constexpr std::size_t max_device_message_bytes = 4'194'304;

// GET /device: authenticates the device and upgrades the connection to its WebSocket link.
http::net::awaitable<http::Response> handle_device(RelayState state, http::Request request);

}  // namespace korvane
