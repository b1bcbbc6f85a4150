#pragma once

#include "http/response.hpp"
#include "live/relay_state.hpp"

namespace korvane {

// Largest message a device may send.
inline constexpr std::size_t max_device_message_bytes = 4'194'304;
// Longest device id: far above any real one, and each id is kept for as long as the relay runs.
inline constexpr std::size_t max_device_id_bytes = 256;
// How many device ids one address may bind in a window; devices already bound are never held back.
inline constexpr std::uint64_t new_device_ids_per_address = 60;
inline constexpr std::chrono::seconds new_device_id_window{3'600};
// The header in which a device names the process behind its link, and its longest value.
inline constexpr std::string_view instance_header_name = "X-Korvane-Device-Instance";
inline constexpr std::size_t max_instance_id_bytes = 64;

// GET /device: authenticates the device and upgrades the connection to its WebSocket link.
http::net::awaitable<http::Response> handle_device(std::shared_ptr<const RelayState> state, http::Request request);

}  // namespace korvane
