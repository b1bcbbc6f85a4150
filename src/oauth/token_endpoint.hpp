#pragma once

#include "http/response.hpp"
#include "live/relay_state.hpp"

namespace korvane {

// POST /token: the authorization-code grant with PKCE S256.
http::net::awaitable<http::Response> handle_token(std::shared_ptr<const RelayState> state, http::Request request);

}  // namespace korvane
