#pragma once

#include "http/response.hpp"
#include "live/relay_state.hpp"

namespace korvane {

inline constexpr std::size_t max_redirect_uris = 10;
inline constexpr std::size_t client_name_characters = 100;
inline constexpr std::uint64_t registrations_per_address = 200;
inline constexpr std::chrono::seconds registration_window{3'600};

// POST /register: open dynamic registration of public clients.
http::net::awaitable<http::Response> handle_register(std::shared_ptr<const RelayState> state, http::Request request);

}  // namespace korvane
