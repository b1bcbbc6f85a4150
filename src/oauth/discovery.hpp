#pragma once

#include "http/response.hpp"
#include "live/relay_state.hpp"

namespace korvane {

// The protected-resource metadata, served at both of its well-known paths.
http::net::awaitable<http::Response> handle_protected_resource_metadata(std::shared_ptr<const RelayState> state);
http::net::awaitable<http::Response> handle_authorization_server_metadata(std::shared_ptr<const RelayState> state);

}  // namespace korvane
